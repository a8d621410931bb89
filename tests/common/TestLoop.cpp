/*
 * Drives an asio context on the calling thread in slices of a few milliseconds, so that a test can
 * look at its condition in between. The waits and PumpFor both go through Slice, which also lets
 * Qt handle its events when ProcessQtEvents is set.
 */
#include "tests/common/TestLoop.h"

#include <chrono>
#include <thread>

namespace kelv::test {

void (*ProcessQtEvents)() = nullptr;

asio::io_context& TestLoop() {
  static asio::io_context context;
  return context;
}

namespace {

void Slice(asio::io_context& context, int ms) {
  // With nothing to wait on, run_for returns at once: the slice sleeps.
  const auto start = std::chrono::steady_clock::now();
  context.run_for(std::chrono::milliseconds(ms));
  // A context that ran out of work stays stopped, and without the restart later slices would run
  // no handler.
  if (context.stopped()) context.restart();
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (ProcessQtEvents) ProcessQtEvents();
}

}  // namespace

bool WaitFor(const std::function<bool()>& cond, int ms, const std::function<void()>& pump) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (cond()) return true;
    // The condition may have come true since the check above, so it gets a last look.
    if (std::chrono::steady_clock::now() >= end) return cond();
    pump();
  }
}

bool WaitFor(asio::io_context& context, const std::function<bool()>& cond, int ms) {
  return WaitFor(cond, ms, [&context] { Slice(context, 2); });
}

void PumpFor(asio::io_context& context, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Even with ms at 0 one slice runs.
  do {
    Slice(context, 1);
  } while (std::chrono::steady_clock::now() < end);
}

}  // namespace kelv::test
