/*
 * Turns asio's one-shot readiness wait into repeated callbacks: Arm posts a call when poll already
 * finds the descriptor readable, or else starts a wait, and Fire runs the callback and arms again.
 * The posted_ and waiting_ flags keep at most one of each outstanding. Handlers hold a weak
 * pointer to alive_, so one that runs after destruction touches no member.
 */
#include "service/Loop/FdWatch.h"

#include <poll.h>

#include <asio/post.hpp>

namespace kelv {

TFdWatch::TFdWatch(asio::io_context& context, int fd, std::function<void()> onReadable)
    : descriptor_(context), fd_(fd), onReadable_(std::move(onReadable)) {
  asio::error_code ec;
  descriptor_.assign(fd, ec);
  if (ec) {
    enabled_ = false;
    return;
  }
  Arm();
}

TFdWatch::~TFdWatch() {
  *alive_ = false;
  asio::error_code ec;
  descriptor_.cancel(ec);
  // Released because the stream descriptor's destructor would otherwise close an fd it does not
  // own.
  if (descriptor_.is_open()) descriptor_.release();
}

void TFdWatch::SetEnabled(bool on) {
  if (enabled_ == on) return;
  enabled_ = on;
  if (on) Arm();
}

bool TFdWatch::StillReadable() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

void TFdWatch::Arm() {
  if (!enabled_ || !descriptor_.is_open()) return;
  // Readiness is reported once per change; what is already waiting is
  // handed on without a wait.
  if (StillReadable()) {
    if (posted_) return;
    posted_ = true;
    std::weak_ptr<bool> alive = alive_;
    // Posted, not called directly, so bytes left unread do not recurse through Fire.
    asio::post(descriptor_.get_executor(), [this, alive] {
      auto live = alive.lock();
      if (!live || !*live) return;
      posted_ = false;
      Fire();
    });
    return;
  }
  if (waiting_) return;
  waiting_ = true;
  std::weak_ptr<bool> alive = alive_;
  descriptor_.async_wait(asio::posix::descriptor_base::wait_read, [this, alive](const asio::error_code& ec) {
    auto live = alive.lock();
    if (!live || !*live) return;
    waiting_ = false;
    if (ec) return;
    Fire();
  });
}

void TFdWatch::Fire() {
  if (!enabled_) return;
  std::weak_ptr<bool> alive = alive_;
  onReadable_();
  auto live = alive.lock();
  if (!live || !*live) return;
  Arm();
}

}  // namespace kelv
