#pragma once
// The registration table of local clients and the choice of the clients a
// message is relayed to, as plain functions over the table's records.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/State/BroadcastClient.h"
#include "service/Broadcast/Datagram.h"

namespace kelv {

// The table grows past its first 1024 records up to this many; a new
// registration beyond it is refused.
inline constexpr size_t kMaxBroadcastClients = 4096;
// Records one account may hold, and one client address (all accounts
// together), so that one logged-in client cannot take the table from the
// others. An address is given more than an account: a branch office reaches
// the gateway through one address with many clients.
inline constexpr size_t kMaxRegistrationsPerAccount = 16;
inline constexpr size_t kMaxRegistrationsPerAddress = 64;
// Where a relay goes when a record's port text is not a number.
inline constexpr uint16_t kDefaultClientPort = 2845;

enum class TRegistrationOutcome {
  Ignored,         // the first byte is not 1, 2 or 3
  Left,            // "LoginOut"/"LogOut": the client's own record, if any, is free
  Registered,      // a record was filled (a refresh of the client's own, or a new one)
  RefusedId,       // id 0 or below (or not a number): nothing is registered
  RefusedLogin,    // the account is not logged in from that address
  RefusedFull,     // no free record and the table is at its cap
  RefusedAccount,  // the account holds its share of the records
  RefusedAddress,  // the address holds its share of the records
};

// Applies one registration from address:port received on sender. The
// client's own record (same id, address and port, searched from the last)
// is freed first; then a leave stops, a refused registration stops, and
// otherwise the record is filled: the client's own, else the first free
// one, else a new one at the end while the table is below cap. A new record
// (not the client's own) is refused while its account holds perAccount
// records or its address perAddress.
// loggedIn: whether the account (reg.Id) is logged in from address; read
// only for a registration with an id above 0.
TRegistrationOutcome ApplyRegistration(std::deque<TBroadcastClient>& clients, const TRegistration& reg,
                                       const std::string& address, uint16_t port, IDatagramSender* sender,
                                       bool loggedIn, size_t cap = kMaxBroadcastClients,
                                       size_t perAccount = kMaxRegistrationsPerAccount,
                                       size_t perAddress = kMaxRegistrationsPerAddress);

// The log line of a refused registration from "address:port"; nullopt for
// an outcome that refuses nothing.
std::optional<std::string> RegistrationRefusalText(TRegistrationOutcome outcome, int32_t id,
                                                   const std::string& from);

// Refusals of one logged-in account at a cap reach the log once a minute at
// most: the first at once, later ones counted and told with the account's
// next line. The accounts kept are bounded; past the bound the others share
// one line.
inline constexpr int64_t kRefusalLogSpanMs = 60000;
inline constexpr size_t kMaxRefusalAccounts = 1024;

class TRegistrationRefusals {
 public:
  // A refusal for Account at NowMs (monotonic). True when its line is due
  // now; Count is then the refusals the line stands for, this one included.
  bool Note(int32_t account, int64_t nowMs, int64_t& count);
  size_t Tracked() const { return accounts_.size(); }

 private:
  struct TEntry {
    int64_t LastMs = 0;
    int64_t Pending = 0;
  };
  std::unordered_map<int32_t, TEntry> accounts_;
};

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
