/*
 * Counts the slots whose socket pointer is not null and stores the total in the shared atomic
 * counter.
 */
#include "service/SystemTimer/ClientCount.h"

#include <mutex>

#include "service/State/ServiceState.h"

namespace kelv {

int32_t CountClients(const std::deque<TClientConn>& conns) {
  int32_t n = 0;
  for (const TClientConn& c : conns)
    if (c.ClientSocket != nullptr) ++n;
  return n;
}

int32_t RefreshClientCount(TServiceState& state) {
  // The mutex is recursive because the system tick already holds it when it calls here.
  std::lock_guard<std::recursive_mutex> lock(state.ServiceLock);
  const int32_t n = CountClients(state.ConnList);
  state.ClientCount.store(n);
  return n;
}

}  // namespace kelv
