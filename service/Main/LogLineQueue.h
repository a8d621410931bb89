#pragma once
// The lines on their way to the window's log view. Lines come from any
// thread; the window thread takes them in batches. The window shows the last
// lines only, so the queue keeps at most its cap: past it the oldest lines go
// and the next batch starts with one line saying how many went. The day log
// file is written apart and keeps every line.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/State/MainView.h"

namespace kelv {

// Lines kept for the window at most (it shows the last hundred).
inline constexpr size_t kMaxWindowLogLines = 500;

class TLogLineQueue {
 public:
  using TLine = std::pair<std::string, LogKindColour>;

  explicit TLogLineQueue(size_t cap = kMaxWindowLogLines) : cap_(cap == 0 ? 1 : cap) {}

  // Adds a line; true when the queue was empty before (a take is then due).
  bool Push(std::string line, LogKindColour colour);
  // Everything waiting, in order, led by the line on the lines dropped since
  // the last take (written with the time of that take).
  std::vector<TLine> Take();

  size_t Size() const;
  int64_t DroppedInAll() const;

 private:
  mutable std::mutex lock_;
  const size_t cap_;
  std::deque<TLine> lines_;
  int64_t dropped_ = 0;
  int64_t droppedInAll_ = 0;
};

}  // namespace kelv
