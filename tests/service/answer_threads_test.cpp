// The answer threads: every connection's jobs go to the thread of its slot,
// so an answer that takes long to finish holds back no connection of another
// thread, and one connection's batches are finished in the order they were
// handed over, on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "service/AsyncUpper/AnswerThreads.h"
#include "service/State/Records.h"
#include "tests/common/TestLoop.h"

namespace kelv {
namespace {

// The threads over a finish step that records what it did and, for the first
// job of one connection, waits at a gate until the test opens it.
struct Rig {
  struct Done {
    ConnId conn;
    uint16_t number;
    std::thread::id thread;
  };

  ~Rig() {
    Open();
    threads.Stop();
  }
  void Open() {
    if (!opened) open.set_value();
    opened = true;
  }
  TAnswerJob Job(ConnId conn, uint16_t number) {
    TAnswerJob j;
    j.Conn = conn;
    j.Target = &target;
    j.SubId = number;
    return j;
  }
  void Post(std::vector<TAnswerJob> jobs) { threads.Post(jobs); }
  bool Sent(ConnId conn) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(sent.begin(), sent.end(), conn) != sent.end();
  }
  std::vector<Done> DoneOf(ConnId conn) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Done> mine;
    for (const Done& d : done)
      if (d.conn == conn) mine.push_back(d);
    return mine;
  }

  ConnId held = 0;  // whose first job waits at the gate; 0: none
  std::atomic<bool> holding{false};
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  bool opened = false;
  TProcessData target;
  std::mutex mu;
  std::vector<Done> done;
  std::vector<ConnId> sent;
  TAnswerThreads threads{[this](TAnswerJob& j) {
                           if (held != 0 && j.Conn == held && j.SubId == 1) {
                             holding = true;
                             gate.wait();
                           }
                           std::lock_guard<std::mutex> g(mu);
                           done.push_back({j.Conn, j.SubId, std::this_thread::get_id()});
                         },
                         [this](ConnId id) {
                           std::lock_guard<std::mutex> g(mu);
                           sent.push_back(id);
                         }};
};

TEST(AnswerThreads, AConnectionHeldInItsFinishDoesNotHoldBackOneOfAnotherThread) {
  struct Case {
    int threads;
    int32_t slotA, slotB;
  };
  const Case cases[] = {{2, 0, 1}, {2, 7, 10}, {3, 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, slots " << c.slotA << " and " << c.slotB);
    Rig rig;
    rig.threads.SetCount(c.threads);
    const ConnId a = MakeConnId(c.slotA, 1), b = MakeConnId(c.slotB, 1);
    rig.held = a;
    // One batch, the held connection's job first.
    rig.Post({rig.Job(a, 1), rig.Job(b, 1)});
    const bool bDone = test::WaitFor([&] { return rig.holding && rig.Sent(b); });
    const bool aStillHeld = rig.DoneOf(a).empty() && !rig.Sent(a);
    rig.Open();
    EXPECT_TRUE(bDone);
    EXPECT_TRUE(aStillHeld);
    EXPECT_EQ(rig.DoneOf(b).size(), 1u);
    rig.threads.Stop();
    EXPECT_EQ(rig.DoneOf(a).size(), 1u);
    EXPECT_TRUE(rig.Sent(a));
  }
}

TEST(AnswerThreads, AConnectionsBatchesRunOnOneThreadInTheOrderPosted) {
  // 0: the work is done on the poster's own thread.
  for (const int count : {0, 1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << count << " threads");
    Rig rig;
    rig.threads.SetCount(count);
    const ConnId conn = MakeConnId(5, 9), other = MakeConnId(6, 3);
    const int batches = 4, perBatch = 3;
    // With threads, the first job waits at the gate while the later batches
    // queue up behind it.
    if (count > 0) rig.held = conn;
    uint16_t number = 0;
    for (int b = 0; b < batches; ++b) {
      std::vector<TAnswerJob> jobs;
      for (int i = 0; i < perBatch; ++i) {
        jobs.push_back(rig.Job(conn, ++number));
        if (i == 0) jobs.push_back(rig.Job(other, static_cast<uint16_t>(b + 1)));
      }
      rig.Post(std::move(jobs));
      if (b == 0 && count > 0) {
        EXPECT_TRUE(test::WaitFor([&] { return rig.holding.load(); }));
      }
    }
    rig.Open();
    rig.threads.Stop();
    const auto mine = rig.DoneOf(conn);
    ASSERT_EQ(mine.size(), static_cast<size_t>(batches * perBatch));
    for (size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i].number, i + 1);
      EXPECT_EQ(mine[i].thread, mine[0].thread) << i;
    }
    if (count == 0)
      EXPECT_EQ(mine[0].thread, std::this_thread::get_id());
    else
      EXPECT_NE(mine[0].thread, std::this_thread::get_id());
    const auto others = rig.DoneOf(other);
    ASSERT_EQ(others.size(), static_cast<size_t>(batches));
    for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(others[i].number, i + 1);
    EXPECT_TRUE(rig.Sent(conn));
    EXPECT_TRUE(rig.Sent(other));
  }
}

}  // namespace
}  // namespace kelv
