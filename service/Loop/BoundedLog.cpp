/*
 * Note and Due share one held count under the lock; whichever finds the span over takes all of it
 * through TakeLocked, so no event is reported twice.
 */
#include "service/Loop/BoundedLog.h"

namespace kelv {

int64_t TBoundedLog::TakeLocked(int64_t nowMs) {
  written_ = true;
  lastMs_ = nowMs;
  const int64_t n = held_;
  held_ = 0;
  return n;
}

int64_t TBoundedLog::Note(int64_t nowMs, int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> g(lock_);
  total_ += n;
  held_ += n;
  // With a span of 10000, single events at 0, 4000 and 12000 return 1, 0 and 2.
  if (written_ && nowMs - lastMs_ < spanMs_) return 0;
  return TakeLocked(nowMs);
}

int64_t TBoundedLog::Due(int64_t nowMs) {
  std::lock_guard<std::mutex> g(lock_);
  if (held_ == 0 || (written_ && nowMs - lastMs_ < spanMs_)) return 0;
  return TakeLocked(nowMs);
}

int64_t TBoundedLog::Total() const {
  std::lock_guard<std::mutex> g(lock_);
  return total_;
}

}  // namespace kelv
