#pragma once
// The asynchronous upper link's part of the service start and stop. The
// start calls StartAsyncUpperLink once its worker runs (the link connects
// with State.ActiveUpper, read through a snapshot); the stop calls
// StopAsyncUpperLink before the worker ends, so that no link thread is left
// using what the stop frees. Both do nothing until the link is wired in.

namespace kelv {

class TServiceState;

// Connects the link with ActiveUpper. An error it raises is logged by the
// caller as "上级连接--" + LinkName + "失败！..." and the start goes on.
inline void StartAsyncUpperLink(TServiceState& /*state*/) {}

// Drops the connection and ends the link's use of the service state.
inline void StopAsyncUpperLink(TServiceState& /*state*/) {}

}  // namespace kelv
