#pragma once
// Watches a descriptor that someone else owns for bytes to read, on the
// service loop, and calls back while it is readable and the watch enabled
// (level-triggered, as a socket notifier is: bytes left unread call again).
// The watch may be disabled or destroyed from inside its own callback.
// Service loop thread only.

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>

namespace kelv {

class TFdWatch {
 public:
  TFdWatch(asio::io_context& context, int fd, std::function<void()> onReadable);
  // Stops watching; the descriptor stays open.
  ~TFdWatch();
  TFdWatch(const TFdWatch&) = delete;
  TFdWatch& operator=(const TFdWatch&) = delete;

  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }

 private:
  void Arm();
  void Fire();
  bool StillReadable() const;

  asio::posix::stream_descriptor descriptor_;
  int fd_;
  std::function<void()> onReadable_;
  bool enabled_ = true;
  bool waiting_ = false;
  bool posted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelv
