#pragma once
// An event loop for tests of the service's sockets and timers: the test's own
// thread runs it, in slices, while it waits for what it expects.

#include <asio/io_context.hpp>

#include <functional>

namespace kelv::test {

// One loop per test program.
asio::io_context& TestLoop();

// A bound for a wait on another program or thread: generous, it only keeps a
// broken program from hanging the run.
inline constexpr int kWaitBoundMs = 30000;

// Runs Pump (one slice of what the test waits on) until Cond holds or Ms
// milliseconds have passed; true when Cond held.
bool WaitFor(const std::function<bool()>& cond, int ms, const std::function<void()>& pump);
// Runs Context's handlers (and the Qt events of a Qt test) until Cond holds
// or Ms milliseconds have passed; true when Cond held.
bool WaitFor(asio::io_context& context, const std::function<bool()>& cond, int ms);
inline bool WaitFor(const std::function<bool()>& cond, int ms = kWaitBoundMs) {
  return WaitFor(TestLoop(), cond, ms);
}
// Runs handlers for Ms milliseconds.
void PumpFor(asio::io_context& context, int ms);
inline void PumpFor(int ms) { PumpFor(TestLoop(), ms); }

// Set by the Qt test main: how a Qt test runs its window's events between
// slices of the loop.
extern void (*ProcessQtEvents)();

}  // namespace kelv::test
