#pragma once
// The asynchronous upper link's part of the service start and stop, through
// the window that owns the link. The start calls StartAsyncUpperLink once its
// worker runs (the link connects with State.ActiveUpper); the stop calls
// StopAsyncUpperLink before the worker ends, so that no link thread is left
// using what the stop frees.

#include "service/State/ServiceState.h"

namespace kelv {

inline void StartAsyncUpperLink(TServiceState& state) {
  if (state.Steps != nullptr) state.Steps->StartUpperLink();
}

inline void StopAsyncUpperLink(TServiceState& state) {
  if (state.Steps != nullptr) state.Steps->StopUpperLink();
}

}  // namespace kelv
