/*
 * Reads and builds the relay's datagrams, keeping nothing between calls. SplitBroadcastDatagram
 * cuts a report datagram into messages by their length digits, and RelayTargetOf reads from one
 * such message whom it is for. ParseRegistration does the same service for what local clients
 * send, and SubscriptionDatagram builds what goes to the upper system.
 */
#include "service/Broadcast/Datagram.h"

#include "messaging/BroadcastRecords.h"
#include "messaging/NewFunction.h"

namespace kelv {

namespace {

constexpr size_t kLead = 6;  // type byte and five length digits

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Field n of s split at every sep byte (no GBK rule: the upper system's
// separators are plain bytes).
std::string_view ByteField(std::string_view s, int n, char sep) {
  size_t start = 0;
  for (int i = 0; i < n; ++i) {
    const size_t p = s.find(sep, start);
    // Too few separators give an empty field, which ReadDecimalId is then left to judge.
    if (p == std::string_view::npos) return {};
    start = p + 1;
  }
  const size_t end = s.find(sep, start);
  return s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

int32_t ReadLengthDigits(std::string_view five) {
  five = SkipBlanks(five);
  if (five.empty()) return 0;
  int32_t n = 0;
  for (char c : five) {
    if (c < '0' || c > '9') return 0;
    // With the five bytes its caller passes, the value ends at 99999 at most and cannot overflow;
    // "   12" gives 12.
    n = n * 10 + (c - '0');
  }
  return n;
}

bool ReadDecimalId(std::string_view text, int32_t& out) {
  return detail::ParseDecimalInt32(SkipBlanks(text), out);
}

TDatagramMessages SplitBroadcastDatagram(std::string_view text, bool backEnd25Mode) {
  TDatagramMessages out;
  std::string_view rest = text;
  // Owns the bytes that pass and message view when the text is scrambled. The next pass overwrites
  // it, by which time the message has been copied into out.
  std::string unscrambled;
  while (rest.size() >= kLead) {
    std::string_view pass = rest;
    if (rest.front() == '2') {
      unscrambled = UnscrambleBroadcast(rest.substr(1));
      pass = unscrambled;
    }
    if (TrimBlanks(pass).empty() || pass.size() < kLead) break;
    const size_t n = static_cast<size_t>(ReadLengthDigits(pass.substr(1, 5)));
    // The subtraction cannot wrap, as pass holds at least six bytes here. "100003abc" has n = 3
    // and 9 - 6 = 3, so it is whole; one byte less ends the split.
    if (pass.size() - kLead < n) break;
    const std::string_view message = pass.substr(0, n + kLead);
    if (IsRelayedType(message.front())) {
      if (message.front() == '3' && backEnd25Mode) {
        std::string converted = ConvertReportStatus(message);
        if (converted.empty())
          ++out.Emptied;
        else
          out.Messages.push_back(std::move(converted));
      } else {
        out.Messages.emplace_back(message);
      }
    }
    // Skipped types are stepped over too. The step is measured in pass but taken from rest, so it
    // is capped at what rest holds: remove_prefix past the end is undefined.
    rest.remove_prefix(n + kLead < rest.size() ? n + kLead : rest.size());
  }
  return out;
}

std::string_view SubscriptionText(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

TRelayTarget RelayTargetOf(std::string_view message) {
  TRelayTarget t;
  if (message.empty()) return t;
  std::string_view field;
  switch (message.front()) {
    case '8':
      t.All = true;
      return t;
    case '1':
      // For "100000a|b|77&c|9" the part before "&" is "100000a|b|77", and its field 2 gives
      // account 77.
      field = ByteField(message.substr(0, message.find('&')), 2, '|');
      break;
    case '3':
      field = ByteField(message.substr(0, message.find('&')), 10, ',');
      break;
    default:
      return t;
  }
  int32_t id = 0;
  if (ReadDecimalId(field, id)) t.Id = id;
  return t;
}

std::string SubscriptionDatagram(bool login) {
  std::string d("\x01,32767|");
  d += login ? "Login" : "KeepConnect";
  d += "||3|";
  return d;
}

std::optional<TRegistration> ParseRegistration(std::string_view datagram) {
  if (datagram.empty()) return std::nullopt;
  const unsigned char kind = static_cast<unsigned char>(datagram.front());
  if (kind < 1 || kind > 3) return std::nullopt;
  const std::string_view text = SubscriptionText(datagram.substr(1));
  TRegistration r;
  r.Kind = kind - 1;
  // A bad id does not void the datagram: it becomes -1, which ApplyRegistration refuses unless the
  // client is leaving.
  if (!ReadDecimalId(GetField(text, 0, '|'), r.Id)) r.Id = -1;
  const std::string command = GetField(text, 1, '|');
  r.Leave = command == "LoginOut" || command == "LogOut";
  return r;
}

}  // namespace kelv
