#include "service/Broadcast/Registrations.h"

#include "messaging/NewFunction.h"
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
                                       bool loggedIn, size_t cap) {
  const std::string portText = std::to_string(port);
  TBroadcastClient* match = nullptr;
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    if (SameClient(*it, reg.Id, address, portText)) {
      match = &*it;
      match->Sender = nullptr;
      break;
    }
  }
  if (reg.Leave) return TRegistrationOutcome::Left;
  if (reg.Id <= 0) return TRegistrationOutcome::RefusedId;
  if (!loggedIn) return TRegistrationOutcome::RefusedLogin;

  TBroadcastClient* chosen = match;
  if (chosen == nullptr) {
    for (TBroadcastClient& c : clients) {
      if (c.Sender == nullptr) {
        chosen = &c;
        break;
      }
    }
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
    if (clients.size() >= cap) return TRegistrationOutcome::RefusedFull;
    clients.push_back(filled);
  }
  return TRegistrationOutcome::Registered;
}

bool RelaysTo(const TBroadcastClient& client, const TRelayTarget& target) {
  if (client.Sender == nullptr || client.Kind > 1) return false;
  if (target.All) return true;
  return target.Id > 0 && client.ClientId == target.Id;
}

std::vector<size_t> RelayRecipients(const std::deque<TBroadcastClient>& clients, const TRelayTarget& target) {
  std::vector<size_t> out;
  for (size_t i = clients.size(); i-- > 0;)
    if (RelaysTo(clients[i], target)) out.push_back(i);
  return out;
}

uint16_t ClientPortOf(const TBroadcastClient& client) {
  const std::string text = TrimText(FixedText(client.ClientPort));
  int32_t port = 0;
  if (text.empty() || text.size() > 5 || !detail::ParseDecimalInt32(text, port) || port < 0 || port > 65535)
    return kDefaultClientPort;
  return static_cast<uint16_t>(port);
}

void ForgetSender(std::deque<TBroadcastClient>& clients, const IDatagramSender* sender) {
  for (TBroadcastClient& c : clients)
    if (c.Sender != nullptr && (sender == nullptr || c.Sender == sender)) c.Sender = nullptr;
}

}  // namespace kelv
