#pragma once
// An outside event that repeats (an accept that finds no descriptor, a
// request the upper system left unanswered, a connection refused for want of
// a slot) is logged at a bounded rate: the first at once, then at most one
// line a span, carrying how many came since the last line. Any thread.

#include <cstdint>
#include <mutex>

namespace kelv {

class TBoundedLog {
 public:
  explicit TBoundedLog(int64_t spanMs = 10000) : spanMs_(spanMs) {}

  // Counts n events at monotonic time nowMs. Returns how many events the line
  // to write now covers (these and the ones held back), 0 when no line is due.
  int64_t Note(int64_t nowMs, int64_t n = 1);
  // The events held back, once a span has passed since the last line; 0
  // otherwise. Called from a timer, so the tail of a burst is not kept quiet.
  int64_t Due(int64_t nowMs);
  // Every event counted so far.
  int64_t Total() const;

 private:
  int64_t TakeLocked(int64_t nowMs);

  mutable std::mutex lock_;
  const int64_t spanMs_;
  bool written_ = false;
  int64_t lastMs_ = 0;
  int64_t held_ = 0;
  int64_t total_ = 0;
};

}  // namespace kelv
