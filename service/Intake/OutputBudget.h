#pragma once
// The output queued for all client connections together, bounded as each
// connection's own is. A thousand clients that pipeline requests and never
// read would each stay under their own cap and still hold gigabytes between
// them; past this bound the connections that take nothing are closed, the
// heaviest first, and while the total stays over it no connection with
// output still waiting is read (its own replies would only add to it).
//
// A connection counts as taking nothing once, for StallMs while its output
// waits, its socket has taken none of its queued bytes and the client's
// kernel has acknowledged none: what the peer itself does, not what the
// gateway queued (the kernel's send buffer, megabytes, can keep a slow
// reader's queue still for seconds). A client that reads, however slowly,
// keeps its connection.
//
// Connections charge what their queue holds (the buffer's capacity) from any
// thread under their own lock; the total is atomic, so charging takes no lock
// of the budget's. The budget's own lock (over its member list) is never
// held while a connection's lock is taken.

#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "service/Loop/BoundedLog.h"

namespace kelv {

class TWSocketClient;

// Room for a thousand honest clients with a quarter of a mebibyte each in
// flight (the low-water mark at which a connection is read again), a few
// percent of a broker's front-end server; about 256 clients that read
// nothing fill it at their own high-water mark.
inline constexpr size_t kOutputBudgetBytes = size_t{256} << 20;
// A peer whose window stays shut this long is not reading; a reading one on a
// slow line takes some bytes every round trip.
inline constexpr int64_t kOutputStallMs = 2000;
// Queue buffers freed by the hundred (a crowd that leaves or is closed) stay
// the process's in the allocator's arenas; after this much is given back the
// free pages go to the system, at most once a span, on the loop.
inline constexpr size_t kTrimAfterBytes = size_t{64} << 20;
inline constexpr int64_t kTrimSpanMs = 10000;

class TOutputBudget : public std::enable_shared_from_this<TOutputBudget> {
 public:
  explicit TOutputBudget(asio::io_context& context, size_t limit = kOutputBudgetBytes,
                         int64_t stallMs = kOutputStallMs);
  TOutputBudget(const TOutputBudget&) = delete;
  TOutputBudget& operator=(const TOutputBudget&) = delete;

  const size_t Limit;
  const int64_t StallMs;

  // Any thread: a connection's held bytes went from Before to After.
  void Charge(size_t before, size_t after);
  bool Over() const { return total_.load(std::memory_order_relaxed) > Limit; }
  size_t Total() const { return total_.load(std::memory_order_relaxed); }
  // The highest total seen.
  size_t Peak() const { return peak_.load(std::memory_order_relaxed); }
  // Connections closed for the bound so far.
  int64_t ShedTotal() const { return log_.Total(); }

  // Loop thread: a new connection counts in the budget.
  void Join(const std::shared_ptr<TWSocketClient>& client);
  // Any thread (a connection's end).
  void Leave(TWSocketClient* client);

  // Any thread: the total passed the bound; a pass runs on the loop soon.
  void RequestShed();
  // Loop thread: closes the connections that take nothing, the heaviest
  // first, until the total is back under the bound; when it is not, tries
  // again a little later. Returns how many it closed.
  int Shed();

  // Loop thread: a line is due for N connections closed since the last one;
  // Heaviest is the pass's heaviest (nullptr for the tail of a burst) with
  // the bytes it held.
  std::function<void(TWSocketClient* heaviest, size_t held, int64_t n)> OnShedLine;

 private:
  void ArmRetry();
  void Trim();

  asio::io_context& context_;
  std::atomic<size_t> total_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<bool> shedPosted_{false};
  std::atomic<size_t> released_{0};  // given back since the last trim
  std::atomic<bool> trimPosted_{false};
  // Loop thread only.
  bool retryArmed_ = false;
  bool lineHeld_ = false;
  bool trimmed_ = false;
  int64_t lastTrimMs_ = 0;
  TBoundedLog log_;

  std::mutex lock_;  // over members_
  std::unordered_map<TWSocketClient*, std::weak_ptr<TWSocketClient>> members_;
};

}  // namespace kelv
