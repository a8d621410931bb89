/*
 * Stateless conversions used while an upper request is chosen and filled in. PrepareRequest.cpp
 * reads the function id through TryIntegerText, Dispatch.cpp compares request dates with
 * DateAsInt, and ValueSource.cpp turns request fields into upper codes and numbers. TrimControl
 * returns a view into its argument, so the result lasts only as long as that text.
 */
#include "messaging/TradeFunc/Conversions.h"

#include "messaging/NewFunction.h"
#include "messaging/Packet.h"
#include "platform/Clock.h"

namespace kelv {

// Order and repeats are kept, and '3' widens to two codes: "137" becomes "345C", while "2" becomes
// an empty text.
std::string MapEntrustStatus(std::string_view Filter) {
  std::string out;
  for (char c : Filter) {
    switch (c) {
      case '1': out += "3"; break;
      case '3': out += "45"; break;
      case '4': out += "6"; break;
      case '5': out += "0"; break;
      case '6': out += "1"; break;
      case '7': out += "C"; break;
      case 'A': out += "2"; break;
      case 'B': out += "7"; break;
      case 'C': out += "8"; break;
      case 'E': out += "D"; break;
      case 'F': out += "9"; break;
      default: break;
    }
  }
  return out;
}

std::string MapCombineType(std::string_view Code) {
  const char c = Code.empty() ? ' ' : Code.front();
  switch (c) {
    case '1': return "5";
    case '2': return "6";
    case '3': return "7";
    case '4': return "8";
    case '5': return "9";
    case '6': return "A";
    default: return "0";
  }
}

int32_t DateAsInt() { return TodayAsInt(); }

int32_t TimeAsInt() {
  // One clock reading supplies all three parts, so they belong to the same moment.
  const LocalTime now = Now();
  return now.hour * 10000 + now.minute * 100 + now.second;
}

namespace {

bool AllZeros(std::string_view s) {
  // No digits is not a zero; this makes "", "-" and "0x" fail in TryIntegerText.
  if (s.empty()) return false;
  for (char c : s) {
    if (c != '0') return false;
  }
  return true;
}

}  // namespace

bool TryIntegerText(std::string_view Text, int32_t& Value) {
  // Value is overwritten even on failure, when it is left at 0.
  Value = Packet::IntegerText(Text);
  if (Value != 0) return true;
  // IntegerText gives 0 for text it refuses too; only the spellings of zero
  // are integers.
  std::string_view t = Text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return AllZeros(t.substr(2));
  if (!t.empty() && (t[0] == '$' || t[0] == 'x' || t[0] == 'X')) return AllZeros(t.substr(1));
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  return AllZeros(t);
}

std::string_view TrimControl(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= 0x20) Text.remove_prefix(1);
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= 0x20) Text.remove_suffix(1);
  return Text;
}

}  // namespace kelv
