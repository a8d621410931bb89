// The window's queue of log lines: bounded, oldest out first, and the lines
// it let go are told in one line at the head of the next batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/Gbk.h"
#include "service/Main/LogLineQueue.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

// The length check comes first because the unsigned subtraction would wrap for a string shorter
// than the tail.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(LogLineQueue, PastItsCapTheOldestGoAndOneLineSaysHowMany) {
  test::ScopedClock clock;
  struct Case {
    size_t cap;
    int pushed;
  } cases[] = {{5, 3}, {5, 5}, {5, 6}, {5, 1000}, {1, 3}};
  for (const Case& c : cases) {
    TLogLineQueue q(c.cap);
    for (int i = 0; i < c.pushed; ++i) q.Push("line " + std::to_string(i), LogKindColour::Black);
    EXPECT_LE(q.Size(), c.cap);
    const std::vector<TLogLineQueue::TLine> got = q.Take();
    const int kept = std::min<int>(c.pushed, static_cast<int>(c.cap));
    const int dropped = c.pushed - kept;
    ASSERT_EQ(got.size(), static_cast<size_t>(kept + (dropped > 0 ? 1 : 0))) << c.cap << "/" << c.pushed;
    size_t at = 0;
    if (dropped > 0) {
      // Only the ending is compared, which leaves open what stands before the note's text.
      EXPECT_TRUE(EndsWith(got[0].first, Gbk("日志行过多，窗口略去了较早的") + std::to_string(dropped) +
                                             Gbk("行（日志文件中完整保留）")))
          << GbkToUtf8(got[0].first);
      at = 1;
    }
    for (int i = dropped; i < c.pushed; ++i, ++at) EXPECT_EQ(got[at].first, "line " + std::to_string(i));
    // The total outlives the Take, while the count behind the note does not: the push below comes
    // back alone, with no second note.
    EXPECT_EQ(q.DroppedInAll(), dropped);
    // Taken is gone, and the count starts again.
    EXPECT_TRUE(q.Take().empty());
    q.Push("after", LogKindColour::Red);
    const auto next = q.Take();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].first, "after");
    EXPECT_EQ(next[0].second, LogKindColour::Red);
  }
}

// True comes only from the push that finds the queue empty. "c" pushes "a" out at a cap of 2 and
// still returns false, and the Take makes the next push return true again.
TEST(LogLineQueue, PushTellsWhenATakeIsDue) {
  TLogLineQueue q(2);
  EXPECT_TRUE(q.Push("a", LogKindColour::Black));
  EXPECT_FALSE(q.Push("b", LogKindColour::Black));
  EXPECT_FALSE(q.Push("c", LogKindColour::Black));
  EXPECT_EQ(q.Take().size(), 3u);  // the note and the two kept
  EXPECT_TRUE(q.Push("d", LogKindColour::Black));
}

TEST(LogLineQueue, WritersOnManyThreadsNeverPassTheCap) {
  TLogLineQueue q(100);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&q, t] {
      for (int i = 0; i < 5000; ++i) q.Push("w" + std::to_string(t) + "-" + std::to_string(i), LogKindColour::Unchanged);
    });
  size_t most = 0;
  int64_t taken = 0;
  for (int i = 0; i < 200; ++i) {
    most = std::max(most, q.Size());
    for (const auto& l : q.Take())
      if (l.first.rfind("w", 0) == 0) ++taken;
  }
  for (auto& w : writers) w.join();
  // Lines pushed after the loop's last Take are still queued; without this pass the sum below
  // would fall short.
  for (const auto& l : q.Take())
    if (l.first.rfind("w", 0) == 0) ++taken;
  EXPECT_LE(most, 100u);
  // Each line is either taken or counted as dropped, 20000 together. The notes stay out of the sum
  // because only lines starting with "w" are counted.
  EXPECT_EQ(taken + q.DroppedInAll(), 4 * 5000);
}

}  // namespace
}  // namespace kelv
