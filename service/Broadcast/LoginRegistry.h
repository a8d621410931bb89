#pragma once
// The accounts logged in on each client connection, over the connection
// slots of the service state: the worker records a successful 5100 from its
// thread; the relay asks, on the connections' loop, whether an account is
// logged in from an address on a connection that is still open. A record
// whose slot no longer holds its connection counts for nothing and is
// dropped when met.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/Broadcast/LoginHook.h"
#include "service/Broadcast/Relay.h"

namespace kelv {

class TServiceState;

// Accounts kept per connection; a client that logs in more keeps its latest.
inline constexpr size_t kMaxLoginsPerConnection = 16;

class TLoginRegistry : public ILoginRecorder, public ILoginQuery {
 public:
  // Installs itself as the worker's recorder for its life.
  explicit TLoginRegistry(TServiceState& state);
  ~TLoginRegistry() override;
  TLoginRegistry(const TLoginRegistry&) = delete;
  TLoginRegistry& operator=(const TLoginRegistry&) = delete;

  void RecordLogin(int32_t slot, ConnId connId, int32_t account) override;
  // Reads the connection slots: call it on the loop that owns them.
  bool IsLoggedIn(int32_t account, const std::string& address) override;

 private:
  struct Entry {
    ConnId Id = 0;
    std::vector<int32_t> Accounts;
  };
  void EraseSlot(int32_t slot);
  bool Live(int32_t slot, ConnId id, const std::string& address) const;

  TServiceState& state_;
  std::mutex lock_;
  std::unordered_map<int32_t, Entry> slots_;
  std::unordered_multimap<int32_t, int32_t> byAccount_;  // account to slot
};

}  // namespace kelv
