/*
 * Remembers which accounts each client connection logged in, so that a broadcast registration can
 * be checked against them. slots_ maps a slot to its connection and accounts, byAccount_ leads
 * from an account back to its slots, and both change together under lock_. Connections that closed
 * are not reported here; their records go when a lookup or a new login meets them.
 */
#include "service/Broadcast/LoginRegistry.h"

#include <algorithm>

#include "service/Intake/ClientSocket.h"
#include "service/State/ServiceState.h"

namespace kelv {

TLoginRegistry::TLoginRegistry(TServiceState& state) : state_(state) { SetLoginRecorder(this); }

// Runs before the members are destroyed, so no worker can still be inside RecordLogin when the
// lock and the maps go.
TLoginRegistry::~TLoginRegistry() { SetLoginRecorder(nullptr); }

// The caller holds lock_. Other slots may have the same account, so only the pairs naming this
// slot are removed.
void TLoginRegistry::EraseSlot(int32_t slot) {
  auto it = slots_.find(slot);
  if (it == slots_.end()) return;
  for (int32_t account : it->second.Accounts) {
    auto range = byAccount_.equal_range(account);
    for (auto a = range.first; a != range.second;) {
      if (a->second == slot)
        a = byAccount_.erase(a);
      else
        ++a;
    }
  }
  slots_.erase(it);
}

void TLoginRegistry::RecordLogin(int32_t slot, ConnId connId, int32_t account) {
  if (slot < 0 || slot >= kMaxConnSlots || connId == 0 || account <= 0) return;
  std::lock_guard<std::mutex> g(lock_);
  auto it = slots_.find(slot);
  // The slot now serves another connection, which must not inherit the accounts of the one before.
  if (it != slots_.end() && it->second.Id != connId) {
    EraseSlot(slot);
    it = slots_.end();
  }
  if (it == slots_.end()) it = slots_.emplace(slot, Entry{connId, {}}).first;
  std::vector<int32_t>& accounts = it->second.Accounts;
  // A repeated login keeps its old place, so the account dropped at the limit is the one first
  // recorded, not the one least recently used.
  if (std::find(accounts.begin(), accounts.end(), account) != accounts.end()) return;
  if (accounts.size() >= kMaxLoginsPerConnection) {
    const int32_t oldest = accounts.front();
    accounts.erase(accounts.begin());
    auto range = byAccount_.equal_range(oldest);
    for (auto a = range.first; a != range.second; ++a) {
      if (a->second == slot) {
        byAccount_.erase(a);
        break;
      }
    }
  }
  accounts.push_back(account);
  byAccount_.emplace(account, slot);
}

bool TLoginRegistry::Live(int32_t slot, ConnId id, const std::string& address) const {
  if (slot < 0 || static_cast<size_t>(slot) >= state_.ConnList.size()) return false;
  const TClientConn& conn = state_.ConnList[static_cast<size_t>(slot)];
  if (conn.ClientSocket == nullptr || conn.ConnId != id) return false;
  std::string peer;
  return conn.ClientSocket->PeerAddress(peer) && peer == address;
}

bool TLoginRegistry::IsLoggedIn(int32_t account, const std::string& address) {
  if (account <= 0) return false;
  std::lock_guard<std::mutex> g(lock_);
  // Collected first and erased after the walk, because EraseSlot removes from byAccount_ and could
  // invalidate the iterator in use.
  std::vector<int32_t> dead;
  bool found = false;
  auto range = byAccount_.equal_range(account);
  for (auto a = range.first; a != range.second && !found; ++a) {
    const int32_t slot = a->second;
    const auto it = slots_.find(slot);
    if (it == slots_.end()) continue;
    const TClientConn* conn = static_cast<size_t>(slot) < state_.ConnList.size()
                                  ? &state_.ConnList[static_cast<size_t>(slot)]
                                  : nullptr;
    if (conn == nullptr || conn->ClientSocket == nullptr || conn->ConnId != it->second.Id) {
      dead.push_back(slot);
      continue;
    }
    // A live connection from another address only fails to match; its record is kept.
    found = Live(slot, it->second.Id, address);
  }
  for (int32_t slot : dead) EraseSlot(slot);
  return found;
}

}  // namespace kelv
