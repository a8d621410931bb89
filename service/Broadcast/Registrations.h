#pragma once
// The registration table of local clients and the choice of the clients a
// message is relayed to, as plain functions over the table's records.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "service/State/BroadcastClient.h"
#include "service/Broadcast/Datagram.h"

namespace kelv {

// The table grows past its first 1024 records up to this many; a new
// registration beyond it is refused.
inline constexpr size_t kMaxBroadcastClients = 4096;
// Where a relay goes when a record's port text is not a number.
inline constexpr uint16_t kDefaultClientPort = 2845;

enum class TRegistrationOutcome {
  Ignored,         // the first byte is not 1, 2 or 3
  Left,            // "LoginOut"/"LogOut": the client's own record, if any, is free
  Registered,      // a record was filled (a refresh of the client's own, or a new one)
  RefusedId,       // id 0 or below (or not a number): nothing is registered
  RefusedLogin,    // the account is not logged in from that address
  RefusedFull,     // no free record and the table is at its cap
};

// Applies one registration from address:port received on sender. The
// client's own record (same id, address and port, searched from the last)
// is freed first; then a leave stops, a refused registration stops, and
// otherwise the record is filled: the client's own, else the first free
// one, else a new one at the end while the table is below cap.
// loggedIn: whether the account (reg.Id) is logged in from address; read
// only for a registration with an id above 0.
TRegistrationOutcome ApplyRegistration(std::deque<TBroadcastClient>& clients, const TRegistration& reg,
                                       const std::string& address, uint16_t port, IDatagramSender* sender,
                                       bool loggedIn, size_t cap = kMaxBroadcastClients);

// Whether a message with this target goes to the record: a sender, kind 0
// or 1, and either a type "8" message or an id above 0 equal to the record's.
bool RelaysTo(const TBroadcastClient& client, const TRelayTarget& target);

// The indexes of the records a message goes to, from the last to the first.
std::vector<size_t> RelayRecipients(const std::deque<TBroadcastClient>& clients, const TRelayTarget& target);

// The port text of a record, 2845 when it is not a number.
uint16_t ClientPortOf(const TBroadcastClient& client);

// Frees every record whose sender is gone; nullptr frees all that have one.
void ForgetSender(std::deque<TBroadcastClient>& clients, const IDatagramSender* sender);

}  // namespace kelv
