/*
 * Keeps the table of local clients that receive relayed reports and decides who enters it.
 * ApplyRegistration adds, refreshes or ends a record, and RelayRecipients picks the records a
 * message goes to. A record without a sender is free: it receives nothing and may be filled by
 * another client. Refusals are turned into log text here and thinned out per account by
 * TRegistrationRefusals.
 */
#include "service/Broadcast/Registrations.h"

#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "service/Config/Settings.h"

namespace kelv {

namespace {

bool SameClient(const TBroadcastClient& c, int32_t id, const std::string& address, const std::string& port) {
  return c.ClientId == id && TrimText(FixedText(c.ClientAddress)) == address &&
         TrimText(FixedText(c.ClientPort)) == port;
}

}  // namespace

TRegistrationOutcome ApplyRegistration(std::deque<TBroadcastClient>& clients, const TRegistration& reg,
                                       const std::string& address, uint16_t port, IDatagramSender* sender,
                                       bool loggedIn, size_t cap, size_t perAccount, size_t perAddress) {
  const std::string portText = std::to_string(port);
  TBroadcastClient* match = nullptr;
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    if (SameClient(*it, reg.Id, address, portText)) {
      match = &*it;
      // The old record is switched off before any check, so a client whose refresh is refused
      // stops receiving too.
      match->Sender = nullptr;
      break;
    }
  }
  // Tested before the id and the login, so leaving works after a logout; leaving without a record
  // also counts as Left.
  if (reg.Leave) return TRegistrationOutcome::Left;
  if (reg.Id <= 0) return TRegistrationOutcome::RefusedId;
  if (!loggedIn) return TRegistrationOutcome::RefusedLogin;

  TBroadcastClient* chosen = match;
  if (chosen == nullptr) {
    // A refresh of the client's own record takes nothing new; a new record
    // must fit its account's and its address's share.
    size_t ofAccount = 0, ofAddress = 0;
    for (TBroadcastClient& c : clients) {
      if (c.Sender == nullptr) {
        // The first free record is remembered for reuse and left out of both shares, which count
        // only clients still being served.
        if (chosen == nullptr) chosen = &c;
        continue;
      }
      if (c.ClientId == reg.Id) ++ofAccount;
      if (TrimText(FixedText(c.ClientAddress)) == address) ++ofAddress;
    }
    if (ofAccount >= perAccount) return TRegistrationOutcome::RefusedAccount;
    if (ofAddress >= perAddress) return TRegistrationOutcome::RefusedAddress;
  }
  TBroadcastClient filled;
  filled.Kind = reg.Kind;
  SetFixed(filled.ClientAddress, address);
  SetFixed(filled.ClientPort, portText);
  filled.ClientId = reg.Id;
  filled.Sender = sender;
  if (chosen != nullptr) {
    *chosen = filled;
  } else {
    // The cap is tested only when the table would grow. With cap 100 and 100 records, one of them
    // free, a newcomer still gets in.
    if (clients.size() >= cap) return TRegistrationOutcome::RefusedFull;
    clients.push_back(filled);
  }
  return TRegistrationOutcome::Registered;
}

std::optional<std::string> RegistrationRefusalText(TRegistrationOutcome outcome, int32_t id,
                                                   const std::string& from) {
  switch (outcome) {
    case TRegistrationOutcome::RefusedId:
      return Gbk("拒绝广播登记：帐号无效，来源：") + from;
    case TRegistrationOutcome::RefusedLogin:
      return Gbk("拒绝广播登记：帐号") + std::to_string(id) + Gbk("未在该地址登录，来源：") + from;
    case TRegistrationOutcome::RefusedFull:
      return Gbk("广播登记已满，拒绝登记，来源：") + from;
    case TRegistrationOutcome::RefusedAccount:
      return Gbk("拒绝广播登记：帐号") + std::to_string(id) + Gbk("的登记数已达上限，来源：") + from;
    case TRegistrationOutcome::RefusedAddress:
      return Gbk("拒绝广播登记：该地址的登记数已达上限，帐号") + std::to_string(id) + Gbk("，来源：") + from;
    // Registered and Left have no refusal to tell.
    default:
      return std::nullopt;
  }
}

// Tells whether a refusal should be logged now, and sets count only when it returns true. The
// first refusal of an account gives 1; two more within the span return false, and the next one
// after it gives 3.
bool TRegistrationRefusals::Note(int32_t account, int64_t nowMs, int64_t& count) {
  if (account < 0) account = 0;
  auto it = accounts_.find(account);
  if (it == accounts_.end() && accounts_.size() >= kMaxRefusalAccounts) {
    // Accounts whose last line is a span old would be written at once anyway.
    std::erase_if(accounts_, [&](const auto& e) { return nowMs - e.second.LastMs >= kRefusalLogSpanMs; });
    if (accounts_.size() >= kMaxRefusalAccounts) {
      // Still full: the account shares the line of the accounts not kept.
      account = 0;
      it = accounts_.find(0);
      if (it == accounts_.end()) {
        // The shared entry needs a place of its own, so the entry with the oldest line gives way
        // and the map stays within its limit.
        auto oldest = accounts_.begin();
        for (auto e = accounts_.begin(); e != accounts_.end(); ++e)
          if (e->second.LastMs < oldest->second.LastMs) oldest = e;
        accounts_.erase(oldest);
      }
    }
  }
  if (it == accounts_.end()) {
    accounts_.emplace(account, TEntry{nowMs, 0});
    count = 1;
    return true;
  }
  TEntry& e = it->second;
  ++e.Pending;
  if (nowMs - e.LastMs < kRefusalLogSpanMs) return false;
  count = e.Pending;
  e.Pending = 0;
  e.LastMs = nowMs;
  return true;
}

bool RelaysTo(const TBroadcastClient& client, const TRelayTarget& target) {
  // A client that registered with first byte 3 has Kind 2 and gets nothing, not even a message
  // meant for all.
  if (client.Sender == nullptr || client.Kind > 1) return false;
  if (target.All) return true;
  return target.Id > 0 && client.ClientId == target.Id;
}

std::vector<size_t> RelayRecipients(const std::deque<TBroadcastClient>& clients, const TRelayTarget& target) {
  std::vector<size_t> out;
  // Goes from the last record to the first. The test comes before the decrement, so the unsigned
  // index ends cleanly after 0: three records are visited as 2, 1, 0.
  for (size_t i = clients.size(); i-- > 0;)
    if (RelaysTo(clients[i], target)) out.push_back(i);
  return out;
}

uint16_t ClientPortOf(const TBroadcastClient& client) {
  const std::string text = TrimText(FixedText(client.ClientPort));
  int32_t port = 0;
  // The length test keeps out padded numbers as well: "008080" has six characters and gives the
  // default port, as do "70000" and an empty text.
  if (text.empty() || text.size() > 5 || !detail::ParseDecimalInt32(text, port) || port < 0 || port > 65535)
    return kDefaultClientPort;
  return static_cast<uint16_t>(port);
}

// Records are emptied in place, not erased, so the indices of the others do not shift.
void ForgetSender(std::deque<TBroadcastClient>& clients, const IDatagramSender* sender) {
  for (TBroadcastClient& c : clients)
    if (c.Sender != nullptr && (sender == nullptr || c.Sender == sender)) c.Sender = nullptr;
}

}  // namespace kelv
