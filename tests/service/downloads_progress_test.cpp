// A download's pace follows what its client acknowledges: blocks wait while
// the kernel holds too much for the connection or has not sent it all, a client that acknowledges
// anything within its idle time is served however slowly, one that
// acknowledges nothing is closed; and the jobs a connection asks for past
// those it may run wait their turn instead of being refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/service/downloads_fakes_test.h"

namespace kelv {
namespace {

ConnId Conn(uint32_t n) { return static_cast<ConnId>(((n + 200) << 20) | 1u); }

class DownloadProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallTestDeployment();
    rig.Put("big", test::Pattern(4096 * 200));
    clock.Set(2024, 3, 18, 10, 0, 0);
  }
  void TearDown() override { SetDeployment(nullptr); }

  void Open(ConnId id, const std::string& address) {
    rig.host.open.insert(id);
    rig.host.addresses[id] = address;
  }
  // A connection from Address that asks for the big file.
  void OpenAsking(ConnId id, const std::string& address) {
    Open(id, address);
    Ask(id, "big");
  }
  void Ask(ConnId id, const std::string& file, const std::string& tag = "mmmm") {
    rig.downloads->AddDownloadJob(id, "7000", test::RequestHead('0', tag), test::RequestBody(file));
  }
  // Id's client kernel, whose room the test tells: a buffer of Room bytes.
  void KnowRoom(ConnId id, uint64_t room) {
    TSendProgress& p = rig.host.progress[id];
    p.Window = room;
    p.WindowKnown = true;
  }
  // Every block sent to Id since the last call reaches its client's kernel
  // and is acknowledged at once, and stays there unread: the room announced
  // shrinks by each. The bytes delivered.
  uint64_t DeliverUnread(ConnId id) {
    uint64_t bytes = 0;
    TSendProgress& p = rig.host.progress[id];
    for (size_t& at = delivered[id]; at < rig.host.sent[id].size(); ++at) {
      const uint64_t n = rig.host.sent[id][at].size();
      p.Acked += n;
      p.Window -= n;
      bytes += n;
    }
    return bytes;
  }

  test::ScopedClock clock;
  test::DownloadsRig rig;
  std::map<ConnId, size_t> delivered;
};

TEST_F(DownloadProgress, BlocksWaitWhileTheKernelHoldsMoreThanTheBound) {
  struct Case {
    uint64_t held, unsent;
    bool busy;  // the gateway's own queue past its mark
    bool sends;
  };
  const Case cases[] = {
      {0, 0, false, true},
      {kDownloadHeldBound, 0, false, true},
      {kDownloadHeldBound + 1, 0, false, false},
      {50u << 20, 0, false, false},
      {4176, 1, false, false},
      {0, 0, true, false},
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    const ConnId id = Conn(n++);
    Open(id, "10.1.0.1");
    Ask(id, "big");
    rig.host.progress[id] = TSendProgress{1000, c.held, c.unsent};
    if (c.busy) rig.host.busy.insert(id);
    rig.downloads->SendDownloadBlocks();
    EXPECT_EQ(rig.host.sent[id].size(), c.sends ? 1u : 0u);
    rig.downloads->DropJobsOf(id);
  }
}

// Two clients whose kernels hold more than the bound the whole time: one
// acknowledges a few bytes just within each idle time, the other nothing.
TEST_F(DownloadProgress, AClientIsIdleOnlyWhenItAcknowledgesNothing) {
  rig.host.settings.JobIdleSeconds = 2;
  const ConnId trickle = Conn(1), stalled = Conn(2);
  OpenAsking(trickle, "10.2.0.1");
  OpenAsking(stalled, "10.2.0.2");
  rig.host.progress[trickle] = TSendProgress{500, kDownloadHeldBound + 4096};
  rig.host.progress[stalled] = TSendProgress{500, kDownloadHeldBound + 4096};
  // One pass every 20 ms for 30 s; the trickle acknowledges 8 bytes every 1.98 s.
  int64_t stalledClosedAt = -1;
  for (int64_t ms = 20; ms <= 30000; ms += 20) {
    clock.AdvanceMs(20);
    if (ms % 1980 == 0) rig.host.progress[trickle].Acked += 8;
    rig.downloads->SendDownloadBlocks();
    if (stalledClosedAt < 0 && !rig.host.closed.empty()) stalledClosedAt = ms;
  }
  EXPECT_EQ(rig.host.closed, std::vector<ConnId>{stalled});
  // Counted from its last progress: the first pass saw what it had acknowledged.
  EXPECT_EQ(stalledClosedAt, 20 + 2000);
  EXPECT_EQ(rig.downloads->JobCount(), 1u);
  EXPECT_TRUE(rig.host.sent[trickle].empty());

  // Once the trickle stops too, it goes at its idle time from its last byte.
  const int64_t lastByte = 30000 - 30000 % 1980;
  for (int64_t ms = 30020; rig.host.closed.size() < 2 && ms <= 40000; ms += 20) {
    clock.AdvanceMs(20);
    rig.downloads->SendDownloadBlocks();
    if (rig.host.closed.size() == 2) {
      EXPECT_EQ(ms, lastByte + 2000);
    }
  }
  EXPECT_EQ(rig.host.closed, (std::vector<ConnId>{stalled, trickle}));
}

// Without a word from the kernel (a connection that is no socket), blocks
// taken are the only progress, as before.
TEST_F(DownloadProgress, WithoutTheKernelsCountsABlockTakenIsTheProgress) {
  rig.host.settings.JobIdleSeconds = 2;
  const ConnId id = Conn(3);
  Open(id, "10.3.0.1");
  Ask(id, "big");
  rig.host.busy.insert(id);
  clock.AdvanceMs(1999);
  rig.downloads->SendDownloadBlocks();
  EXPECT_TRUE(rig.host.closed.empty());
  clock.AdvanceMs(1);
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.closed, std::vector<ConnId>{id});
}

TEST_F(DownloadProgress, JobsPastTheRunningOnesWaitTheirTurnInTheOrderAsked) {
  const ConnId id = Conn(4);
  Open(id, "10.4.0.1");
  const size_t files = kMaxJobsPerClient + 3;
  for (size_t i = 0; i < files; ++i) {
    // Files of one, two, ... blocks, so the running ones end one by one.
    rig.Put("f" + std::to_string(i), test::Pattern(4096 * i + 100, static_cast<unsigned>(i + 5)));
    Ask(id, "f" + std::to_string(i), "job" + std::to_string(i));
  }
  EXPECT_EQ(rig.downloads->JobCount(), files);
  rig.downloads->SendDownloadBlocks();
  // One block for each running job, none for the waiting ones, no refusal.
  std::vector<std::string> tags;
  for (const std::string& r : rig.host.sent[id]) tags.push_back(r.substr(36, 4));
  ASSERT_EQ(tags.size(), kMaxJobsPerClient);
  for (size_t i = 0; i < kMaxJobsPerClient; ++i) EXPECT_EQ(tags[kMaxJobsPerClient - 1 - i], "job" + std::to_string(i));

  // Never more than the running jobs send in one pass.
  for (int pass = 0; pass < 40 && rig.downloads->JobCount() > 0; ++pass) {
    const size_t before = rig.host.sent[id].size();
    rig.downloads->SendDownloadBlocks();
    EXPECT_LE(rig.host.sent[id].size() - before, kMaxJobsPerClient);
  }
  EXPECT_EQ(rig.downloads->JobCount(), 0u);
  // Every file whole, its blocks in order.
  std::map<std::string, std::string> got;
  for (const std::string& r : rig.host.sent[id]) {
    ASSERT_NE(r[TClientHead::Status], '1') << "refused";
    got[r.substr(36, 5)] += r.substr(80);
  }
  for (size_t i = 0; i < files; ++i) {
    const std::string tag = ("job" + std::to_string(i) + "mm").substr(0, 5);
    EXPECT_EQ(got[tag], test::Pattern(4096 * i + 100, static_cast<unsigned>(i + 5))) << tag;
  }
}

TEST_F(DownloadProgress, WaitingJobsGoWithTheirConnection) {
  const ConnId id = Conn(5), other = Conn(6);
  Open(id, "10.5.0.1");
  Open(other, "10.5.0.1");
  for (size_t i = 0; i < kMaxJobsPerClient + kMaxWaitingJobsPerClient; ++i) Ask(id, "big");
  Ask(other, "big");
  EXPECT_EQ(rig.downloads->JobCount(), kMaxJobsPerClient + kMaxWaitingJobsPerClient + 1);
  // Closed while its jobs run and wait: none of them is left, none sends.
  rig.host.open.erase(id);
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.downloads->JobCount(), 1u);
  EXPECT_TRUE(rig.host.sent[id].empty());
  // Its address's share is free again for the other connection's waiting jobs.
  for (size_t i = 1; i < kMaxJobsPerClient + kMaxWaitingJobsPerClient; ++i) Ask(other, "big");
  EXPECT_EQ(rig.downloads->JobCount(), kMaxJobsPerClient + kMaxWaitingJobsPerClient);
  EXPECT_TRUE(rig.host.log.empty());
}

// Where the kernel tells the client's room, the room it makes is its
// progress. A tiny model of each client's kernel: a buffer of 100 000 bytes,
// every block delivered and acknowledged at once, room announced as the
// buffer frees. The slow client frees what it holds in one lump every 15 s,
// as a kernel frees the buffer it joined the blocks into once all of it was
// read; the stalled one never reads. The idle time is 20 s.
TEST_F(DownloadProgress, WithTheClientsRoomKnownOnlyAClientThatMakesNoneIsIdle) {
  rig.host.settings.JobIdleSeconds = 20;
  const ConnId slow = Conn(7), stalled = Conn(8);
  OpenAsking(slow, "10.7.0.1");
  OpenAsking(stalled, "10.7.0.2");
  EXPECT_TRUE(rig.host.asked.empty());
  std::map<ConnId, uint64_t> unread;
  for (const ConnId id : {slow, stalled}) KnowRoom(id, 100000);
  int64_t stalledClosedAt = -1, stalledLastBlockAt = -1, slowLastBlockAt = -1;
  uint64_t maxUnreadSlow = 0;
  for (int64_t ms = 20; ms <= 120000; ms += 20) {
    clock.AdvanceMs(20);
    if (ms % 15000 == 0) {
      rig.host.progress[slow].Window += unread[slow];
      unread[slow] = 0;
    }
    rig.downloads->SendDownloadBlocks();
    for (const ConnId id : {slow, stalled}) {
      const uint64_t n = DeliverUnread(id);
      unread[id] += n;
      if (id == stalled && n > 0) stalledLastBlockAt = ms;
      if (id == slow && n > 0) slowLastBlockAt = ms;
    }
    maxUnreadSlow = std::max(maxUnreadSlow, unread[slow]);
    if (stalledClosedAt < 0 && !rig.host.closed.empty()) stalledClosedAt = ms;
  }
  // Each connection's kernel was told to ask for its client's room.
  EXPECT_EQ(rig.host.asked[slow], kWindowProbeSeconds);
  EXPECT_EQ(rig.host.asked[stalled], 0);
  EXPECT_EQ(rig.host.closed, std::vector<ConnId>{stalled});
  // Its few blocks went at once, one a pass, then only the blocks that
  // asked for its room, which do not restart the idle clock: it went 20 s
  // after the last of the few.
  const size_t floorBlocks = kPaceUnreadFloor / (kDownloadBlock + 80);
  EXPECT_EQ(stalledClosedAt, static_cast<int64_t>(20 * floorBlocks) + 20000);
  EXPECT_GT(stalledLastBlockAt, 10000);
  // Asked after 40 ms, then once in two thirds of the idle time.
  EXPECT_EQ(rig.host.sent[stalled].size(), floorBlocks + 2);
  // The slow one took a lump every 15 s and is still served; it was never
  // sent more than its buffer holds (the model's window would run out).
  EXPECT_EQ(rig.downloads->JobCount(), 1u);
  EXPECT_LT(maxUnreadSlow, 100000u);
  EXPECT_GT(slowLastBlockAt, 105000);
  // Its last job gone, its kernel asks no more.
  rig.downloads->DropJobsOf(slow);
  EXPECT_EQ(rig.host.asked[slow], 0);
}

// The blocks a client may hold unread are its connection's, not each job's:
// with three downloads on one connection, a client that reads nothing gets
// the few blocks of one (and the one that asks for its room), and a later
// download on the connection has its kernel ask for the room again.
TEST_F(DownloadProgress, AConnectionsJobsShareTheBlocksItsClientMayHold) {
  rig.host.settings.JobIdleSeconds = 20;
  const ConnId id = Conn(9);
  Open(id, "10.9.0.1");
  for (const char* tag : {"aaaa", "bbbb", "cccc"}) Ask(id, "big", tag);
  KnowRoom(id, 100000);
  uint64_t unread = 0;
  // Until just before the second block that asks for its room.
  for (int64_t ms = 20; ms <= 1000; ms += 20) {
    clock.AdvanceMs(20);
    rig.downloads->SendDownloadBlocks();
    unread += DeliverUnread(id);
  }
  EXPECT_EQ(rig.downloads->JobCount(), 3u);
  EXPECT_GT(unread, 0u);
  EXPECT_LE(unread, kPaceUnreadFloor + kDownloadBlock + 80);
  EXPECT_EQ(rig.host.asked[id], kWindowProbeSeconds);
  // When its jobs end, its kernel asks no more; a download asked for on the
  // connection afterwards starts afresh.
  rig.downloads->DropJobsOf(id);
  EXPECT_EQ(rig.host.asked[id], 0);
  Ask(id, "big");
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.asked[id], kWindowProbeSeconds);
}


// A kernel that paces what it is given (a distant client's connection) still
// holds the first block of a pass unsent when the next job looks: every
// running job of the connection gets its block in the pass, and the next
// pass waits only for what was left unsent before it.
TEST_F(DownloadProgress, TheBlocksOfOnePassWaitOnlyForWhatTheKernelHeldBeforeIt) {
  const ConnId id = Conn(10);
  Open(id, "10.10.0.1");
  for (size_t i = 0; i < kMaxJobsPerClient; ++i) Ask(id, "big", "job" + std::to_string(i));
  rig.host.progress[id] = TSendProgress{};
  // Each block stays unsent until the test lets the kernel send it.
  auto keepUnsent = [&](ConnId conn) {
    rig.host.onSend = [&, conn] {
      TSendProgress& p = rig.host.progress[conn];
      p.Held += kDownloadBlock + 80;
      p.Unsent += kDownloadBlock + 80;
    };
  };
  keepUnsent(id);
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.sent[id].size(), kMaxJobsPerClient);
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.sent[id].size(), kMaxJobsPerClient);
  // Sent (not yet acknowledged): the next pass goes.
  rig.host.progress[id].Unsent = 0;
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.sent[id].size(), 2 * kMaxJobsPerClient);

  // Where the client's room is known, the bytes of the pass still unsent
  // count as held by the client: a new connection gets its few blocks, not
  // one for every job.
  const ConnId known = Conn(11);
  Open(known, "10.10.0.2");
  for (size_t i = 0; i < kMaxJobsPerClient; ++i) Ask(known, "big", "kno" + std::to_string(i));
  KnowRoom(known, 100000);
  keepUnsent(known);
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.sent[known].size(), kPaceUnreadFloor / (kDownloadBlock + 80));
  rig.host.progress[known].Unsent = 0;
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.sent[known].size(), kPaceUnreadFloor / (kDownloadBlock + 80));
}

// A job that waited its turn while its connection's other jobs ran starts
// with its own idle clock: its connection is not closed as idle because the
// job was asked for long ago, though the client took every block since.
TEST_F(DownloadProgress, AJobThatWaitedItsTurnStartsWithAFreshIdleClock) {
  rig.host.settings.JobIdleSeconds = 2;
  const ConnId id = Conn(12);
  Open(id, "10.12.0.1");
  // Eight files of 150 blocks run for 3 s, longer than the idle time, while
  // the ninth waits.
  rig.Put("long", test::Pattern(4096 * 150));
  for (size_t i = 0; i < kMaxJobsPerClient; ++i) Ask(id, "long", "run" + std::to_string(i));
  Ask(id, "big", "last");
  int passes = 0;
  while (rig.downloads->JobCount() > 1 && passes++ < 1000) {
    clock.AdvanceMs(20);
    rig.downloads->SendDownloadBlocks();
  }
  ASSERT_EQ(rig.downloads->JobCount(), 1u);
  ASSERT_GT(passes * 20, 2000);
  // The ninth has started; its first pass finds the connection's output
  // full for a moment.
  rig.host.busy.insert(id);
  clock.AdvanceMs(20);
  rig.downloads->SendDownloadBlocks();
  EXPECT_TRUE(rig.host.closed.empty());
  rig.host.busy.erase(id);
  const size_t before = rig.host.sent[id].size();
  clock.AdvanceMs(20);
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.sent[id].size(), before + 1);
  EXPECT_EQ(rig.host.sent[id].back().substr(36, 4), "last");
}

}  // namespace
}  // namespace kelv
