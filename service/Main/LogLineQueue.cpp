/*
 * Holds log lines under one lock between the threads that write them and the one that shows them,
 * counting those pushed out when the cap is reached.
 */
#include "service/Main/LogLineQueue.h"

#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "service/State/LogWriters.h"

namespace kelv {

bool TLogLineQueue::Push(std::string line, LogKindColour colour) {
  std::lock_guard<std::mutex> g(lock_);
  const bool wasEmpty = lines_.empty() && dropped_ == 0;
  if (lines_.size() >= cap_) {
    lines_.pop_front();
    ++dropped_;
    ++droppedInAll_;
  }
  lines_.emplace_back(std::move(line), colour);
  return wasEmpty;
}

std::vector<TLogLineQueue::TLine> TLogLineQueue::Take() {
  std::vector<TLine> out;
  int64_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    dropped = dropped_;
    dropped_ = 0;
    out.reserve(lines_.size() + 1);
    // Keeps the front place for the notice, which is written after the lock is released so that
    // writers need not wait for its text. With a cap of 500, 503 pushes give a batch of 501: the
    // notice naming 3, then 500 lines.
    if (dropped > 0) out.emplace_back();
    for (TLine& l : lines_) out.push_back(std::move(l));
    lines_.clear();
  }
  if (dropped > 0)
    out.front() = {WindowLogLine(2,
                                 Gbk("日志行过多，窗口略去了较早的") + std::to_string(dropped) +
                                     Gbk("行（日志文件中完整保留）"),
                                 CurrentClock().Now()),
                   LogKindColourOf(2)};
  return out;
}

size_t TLogLineQueue::Size() const {
  std::lock_guard<std::mutex> g(lock_);
  return lines_.size();
}

int64_t TLogLineQueue::DroppedInAll() const {
  std::lock_guard<std::mutex> g(lock_);
  return droppedInAll_;
}

}  // namespace kelv
