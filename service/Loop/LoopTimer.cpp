/*
 * Repeats a one-shot asio wait: the handler moves next_ on by one interval, arms the following
 * wait and then calls tick_. Deadlines build on the previous deadline, not on the current time, so
 * small delays do not add up.
 */
#include "service/Loop/LoopTimer.h"

namespace kelv {

TLoopTimer::TLoopTimer(asio::io_context& context, int intervalMs, std::function<void()> tick)
    : timer_(context), intervalMs_(intervalMs), tick_(std::move(tick)) {}

TLoopTimer::~TLoopTimer() {
  *alive_ = false;
  timer_.cancel();
}

void TLoopTimer::Start() {
  if (active_) return;
  active_ = true;
  ++generation_;
  next_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs_);
  Arm();
}

void TLoopTimer::Stop() {
  if (!active_) return;
  active_ = false;
  ++generation_;
  timer_.cancel();
}

void TLoopTimer::Arm() {
  timer_.expires_at(next_);
  const uint64_t generation = generation_;
  std::weak_ptr<bool> alive = alive_;
  timer_.async_wait([this, generation, alive](const asio::error_code& ec) {
    auto live = alive.lock();
    if (ec || !live || !*live || !active_ || generation != generation_) return;
    const auto now = std::chrono::steady_clock::now();
    next_ += std::chrono::milliseconds(intervalMs_);
    // Late by more than a tick: the next one is a whole interval away.
    if (next_ <= now) next_ = now + std::chrono::milliseconds(intervalMs_);
    // Armed before the tick, so a Stop called inside tick_ cancels this new wait instead of being
    // undone by it.
    Arm();
    tick_();
  });
}

}  // namespace kelv
