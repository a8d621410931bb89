#pragma once
// A repeating timer of the service loop, started and stopped as the
// service's timers are: a tick that runs late is not made up for by a burst
// of ticks. Service loop thread only.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kelv {

class TLoopTimer {
 public:
  TLoopTimer(asio::io_context& context, int intervalMs, std::function<void()> tick);
  ~TLoopTimer();
  TLoopTimer(const TLoopTimer&) = delete;
  TLoopTimer& operator=(const TLoopTimer&) = delete;

  void Start();
  void Stop();
  bool IsActive() const { return active_; }
  int Interval() const { return intervalMs_; }

 private:
  void Arm();

  asio::steady_timer timer_;
  int intervalMs_;
  std::function<void()> tick_;
  std::chrono::steady_clock::time_point next_;
  bool active_ = false;
  // Moves on at every start and stop, so a wait cancelled too late to be
  // told runs nothing.
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelv
