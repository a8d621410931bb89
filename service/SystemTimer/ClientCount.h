#pragma once
// ClientCount: the live client connections of every listener. The 5999 answer
// and the worker's connection limit read it, so it is counted again at every
// accept and close as well as by the system timer.

#include <cstdint>
#include <deque>

#include "service/State/Records.h"

namespace kelv {

class TServiceState;

// The slots that hold a connection, whichever listener accepted it.
int32_t CountClients(const std::deque<TClientConn>& conns);

// ClientCount := CountClients of the state's slots; gives the new value.
// Service thread, under ServiceLock (taken here too).
int32_t RefreshClientCount(TServiceState& state);

}  // namespace kelv
