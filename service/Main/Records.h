#pragma once
// Records of the service state whose content belongs to the units that use
// them (client intake, broadcast relay, downloads, configuration, worker).
// The window makes their storage once at start; those units add the fields.

#include <deque>
#include <memory>
#include <mutex>

class QTcpSocket;

namespace kelv {

// One client connection slot; free while it has no ClientSocket.
struct TClientConn {
  QTcpSocket* ClientSocket = nullptr;
};

// One local broadcast registration; free while it has no sender.
struct TBroadcastClient {
  bool HasSender = false;
};

// One local listener of the configuration.
struct TListenerConfig {};

// One file being sent to a client in blocks.
struct TDownloadJob {};

// One login-type request waiting for the worker.
struct TLoginRequest {};

// The worker's queue: its own lock, as the worker takes from it on its thread.
struct TLoginQueue {
  std::mutex Lock;
  std::deque<std::unique_ptr<TLoginRequest>> Items;
};

// Slots are allocated once; a deque keeps every slot at its address when the
// list grows past its first size, so a slot held elsewhere stays valid.
inline constexpr int kConnSlots = 1024;
inline constexpr int kBroadcastSlots = 1024;

}  // namespace kelv
