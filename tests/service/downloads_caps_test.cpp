// The download slots under a client that asks for more than its share: the
// caps per connection (past the jobs that may wait), per address and in all
// answer with the busy reply
// (never the empty block of an empty file), refusals are logged at a bounded
// rate, and a job whose client takes nothing ends after its idle time with
// its connection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/Gbk.h"
#include "tests/service/downloads_fakes_test.h"

namespace kelv {
namespace {

ConnId Conn(uint32_t n) { return static_cast<ConnId>(((n + 100) << 20) | 1u); }

TEST(DownloadCaps, WhichCapRefusesTheNextJob) {
  struct Case {
    size_t mine, fromAddress, all;
    TJobCap want;
  };
  constexpr size_t held = kMaxJobsPerClient + kMaxWaitingJobsPerClient;
  const Case cases[] = {
      {0, 0, 0, TJobCap::None},
      {kMaxJobsPerClient - 1, kMaxJobsPerAddress - 1, kMaxDownloadJobs - 1, TJobCap::None},
      {kMaxJobsPerClient, kMaxJobsPerClient, kMaxJobsPerClient, TJobCap::None},
      {held - 1, held - 1, 100, TJobCap::None},
      {held, held, held, TJobCap::Connection},
      {held + 3, held + 3, 100, TJobCap::Connection},
      {0, kMaxJobsPerAddress, kMaxJobsPerAddress, TJobCap::Address},
      {held, kMaxJobsPerAddress, 500, TJobCap::Address},
      {0, 0, kMaxDownloadJobs, TJobCap::All},
      {held, kMaxJobsPerAddress, kMaxDownloadJobs, TJobCap::All},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JobCapReached(c.mine, c.fromAddress, c.all), c.want)
        << c.mine << " mine, " << c.fromAddress << " from the address, " << c.all << " in all";
  // Within its cap a connection runs its first jobs; the rest wait.
  for (const size_t mine : {size_t{0}, kMaxJobsPerClient - 1, kMaxJobsPerClient, held - 1})
    EXPECT_EQ(JobWaits(mine), mine >= kMaxJobsPerClient) << mine;
}

TEST(DownloadCaps, WhenAJobHasWaitedItsIdleTimeOut) {
  struct Case {
    int64_t last, now, idle;
    bool want;
  };
  const Case cases[] = {
      {1000, 1000, 60000, false},   {1000, 60999, 60000, false}, {1000, 61000, 60000, true},
      {1000, 500000, 60000, true},  {0, 4999, 5000, false},      {0, 5000, 5000, true},
      {1000, 9999999, 0, false},    {1000, 9999999, -1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JobIdleExpired(c.last, c.now, c.idle), c.want) << c.last << " " << c.now << " " << c.idle;
}

TEST(DownloadCaps, TheBusyReplyKeepsTheRequestsHeaderUnderEachCipher) {
  for (char cipher : {'0', '1', '2'}) {
    TClientHead head = test::RequestHead(cipher, "job7");
    head[TClientHead::Compressed] = '0';
    const std::string reply = DownloadBusyReply(head);
    ASSERT_EQ(reply.size(), TClientHead::kSize) << cipher;
    EXPECT_EQ(reply[TClientHead::Status], '1');
    EXPECT_EQ(reply[TClientHead::MoreData], ' ');
    EXPECT_EQ(reply.substr(TClientHead::Length, 5), "    0");
    EXPECT_EQ(reply.substr(TClientHead::Message, 24), Utf8ToGbk("下载任务已满，请稍后再试"));
    EXPECT_EQ(reply.substr(TClientHead::Message + 24, 8), std::string(8, '\0'));
    EXPECT_EQ(reply.substr(0, 5), head.View().substr(0, 5));
    EXPECT_EQ(reply.substr(7, 9), head.View().substr(7, 9));
    EXPECT_EQ(reply.substr(17, 8), head.View().substr(17, 8));
    EXPECT_EQ(reply.substr(68), head.View().substr(68));
    // Count too, as every block of the request keeps it.
    EXPECT_EQ(reply.substr(TClientHead::Count, TClientHead::CountLen), "    7");
    EXPECT_EQ(reply, test::ExpectedBusyReply(test::RequestHead(cipher, "job7")));
  }
}

class DownloadSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallTestDeployment();
    rig.Put("big", test::Pattern(4096 * 200));
    rig.Put("small", test::Pattern(5000, 2));
    clock.Set(2024, 3, 18, 10, 0, 0);
  }
  void TearDown() override { SetDeployment(nullptr); }

  void Open(ConnId id, const std::string& address) {
    rig.host.open.insert(id);
    rig.host.addresses[id] = address;
  }
  void Ask(ConnId id, const std::string& file, const std::string& tag = "mmmm") {
    rig.downloads->AddDownloadJob(id, "7000", test::RequestHead('0', tag), test::RequestBody(file));
  }
  // The replies of Id that are the busy reply.
  size_t BusyReplies(ConnId id) {
    size_t n = 0;
    for (const std::string& r : rig.host.sent[id])
      if (r.size() == 80 && r[TClientHead::Status] == '1') ++n;
    return n;
  }

  test::ScopedClock clock;
  test::DownloadsRig rig;
};

TEST_F(DownloadSlots, OneAddressTakesNoMoreThanItsShareWhateverItsConnections) {
  // A hostile address opens connection after connection, each asking for 8.
  const size_t connections = kMaxJobsPerAddress / kMaxJobsPerClient + 4;
  for (uint32_t c = 0; c < connections; ++c) {
    Open(Conn(c), "10.1.1.1");
    for (size_t i = 0; i < kMaxJobsPerClient; ++i) Ask(Conn(c), "big");
  }
  EXPECT_EQ(rig.downloads->JobCount(), kMaxJobsPerAddress);
  size_t busy = 0;
  for (uint32_t c = 0; c < connections; ++c) {
    busy += BusyReplies(Conn(c));
    // Nothing but busy replies so far: the blocks have not gone yet.
    EXPECT_EQ(BusyReplies(Conn(c)), rig.host.sent[Conn(c)].size());
  }
  EXPECT_EQ(busy, connections * kMaxJobsPerClient - kMaxJobsPerAddress);

  // Another address still gets its file, whole.
  const ConnId other = Conn(500);
  Open(other, "10.2.2.2");
  Ask(other, "small");
  EXPECT_EQ(rig.downloads->JobCount(), kMaxJobsPerAddress + 1);
  for (int i = 0; i < 5; ++i) rig.downloads->SendDownloadBlocks();
  ASSERT_EQ(rig.host.sent[other].size(), 2u);
  EXPECT_EQ(rig.host.sent[other][0].substr(80) + rig.host.sent[other][1].substr(80), test::Pattern(5000, 2));
}

TEST_F(DownloadSlots, WhenEverySlotIsTakenAnotherClientGetsTheBusyReplyNeverAnEmptyFile) {
  for (uint32_t c = 0; c < kMaxDownloadJobs / kMaxJobsPerClient; ++c) {
    Open(Conn(c), "10.3.0." + std::to_string(c / 8));
    for (size_t i = 0; i < kMaxJobsPerClient; ++i) Ask(Conn(c), "big");
  }
  ASSERT_EQ(rig.downloads->JobCount(), kMaxDownloadJobs);
  const ConnId late = Conn(900);
  Open(late, "10.9.9.9");
  Ask(late, "small");
  ASSERT_EQ(rig.host.sent[late].size(), 1u);
  EXPECT_EQ(rig.host.sent[late][0], test::ExpectedBusyReply(test::RequestHead()));
  // A refused path still gets the empty block once a slot is free.
  rig.downloads->DropJobsOf(Conn(0));
  Ask(late, "missing");
  rig.downloads->SendDownloadBlocks();
  ASSERT_EQ(rig.host.sent[late].size(), 2u);
  EXPECT_EQ(rig.host.sent[late][1], test::ExpectedBlockHead(test::RequestHead(), ' ', 0));
}

TEST_F(DownloadSlots, AConnectionThatGoesFreesItsShareOfTheAddressForAnotherOfThatAddress) {
  const uint32_t full = kMaxJobsPerAddress / kMaxJobsPerClient;
  for (uint32_t c = 0; c < full; ++c) {
    Open(Conn(c), "10.1.1.1");
    for (size_t i = 0; i < kMaxJobsPerClient; ++i) Ask(Conn(c), "big");
  }
  ASSERT_EQ(rig.downloads->JobCount(), kMaxJobsPerAddress);
  rig.downloads->DropJobsOf(Conn(3));
  EXPECT_EQ(rig.downloads->JobCount(), kMaxJobsPerAddress - kMaxJobsPerClient);

  // A new connection of the same address takes the freed share, all of it.
  const ConnId fresh = Conn(full), next = Conn(full + 1);
  Open(fresh, "10.1.1.1");
  for (size_t i = 0; i < kMaxJobsPerClient; ++i) Ask(fresh, "big");
  EXPECT_EQ(rig.downloads->JobCount(), kMaxJobsPerAddress);
  EXPECT_TRUE(rig.host.sent[fresh].empty());
  // The address is at its share again: the next, on another connection of
  // its own, is refused for the address.
  Open(next, "10.1.1.1");
  Ask(next, "small");
  EXPECT_EQ(rig.downloads->JobCount(), kMaxJobsPerAddress);
  ASSERT_EQ(rig.host.sent[next].size(), 1u);
  EXPECT_EQ(rig.host.sent[next][0], test::ExpectedBusyReply(test::RequestHead()));
  ASSERT_EQ(rig.host.log.size(), 1u);
  EXPECT_NE(rig.host.log[0].second.find(Gbk("（该地址的任务数已达上限）")), std::string::npos)
      << GbkToUtf8(rig.host.log[0].second);
}

TEST_F(DownloadSlots, JobsThatFinishFreeTheirConnectionsShare) {
  const ConnId client = Conn(40);
  Open(client, "10.1.2.3");
  const size_t held = kMaxJobsPerClient + kMaxWaitingJobsPerClient;
  for (size_t i = 0; i < held; ++i) Ask(client, "small");
  Ask(client, "small");
  ASSERT_EQ(BusyReplies(client), 1u);
  // Each job sends its blocks until its file is done; the waiting ones then.
  for (int round = 0; round < 20 && rig.downloads->JobCount() > 0; ++round) rig.downloads->SendDownloadBlocks();
  ASSERT_EQ(rig.downloads->JobCount(), 0u);
  const size_t replies = rig.host.sent[client].size();
  EXPECT_EQ(replies, 1 + 2 * held);

  Ask(client, "small");
  EXPECT_EQ(rig.downloads->JobCount(), 1u);
  for (int round = 0; round < 5 && rig.downloads->JobCount() > 0; ++round) rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(BusyReplies(client), 1u);
  ASSERT_EQ(rig.host.sent[client].size(), replies + 2);
  EXPECT_EQ(rig.host.sent[client][replies].substr(80) + rig.host.sent[client][replies + 1].substr(80),
            test::Pattern(5000, 2));
}

TEST_F(DownloadSlots, RefusalsAreLoggedAtTheFirstThenOnceAMinuteWithTheirNumber) {
  Open(Conn(1), "10.4.4.4");
  for (size_t i = 0; i < kMaxJobsPerClient + kMaxWaitingJobsPerClient + 100; ++i) Ask(Conn(1), "big");
  ASSERT_EQ(BusyReplies(Conn(1)), 100u);
  ASSERT_EQ(rig.host.log.size(), 1u);
  EXPECT_EQ(rig.host.log[0].first, 2);
  EXPECT_NE(rig.host.log[0].second.find(Gbk("下载任务已满")), std::string::npos);
  EXPECT_NE(rig.host.log[0].second.find("10.4.4.4"), std::string::npos);

  rig.downloads->SendDownloadBlocks();
  clock.AdvanceMs(kBusyLogSpanMs - 1);
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.log.size(), 1u);
  clock.AdvanceMs(1);
  rig.downloads->SendDownloadBlocks();
  ASSERT_EQ(rig.host.log.size(), 2u);
  EXPECT_NE(rig.host.log[1].second.find(Gbk("（同类共99次）")), std::string::npos) << GbkToUtf8(rig.host.log[1].second);
  // Nothing new, nothing more.
  clock.AdvanceMs(kBusyLogSpanMs * 3);
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.log.size(), 2u);
}

TEST_F(DownloadSlots, AJobWhoseClientTakesNothingEndsAfterItsIdleTimeWithItsConnection) {
  struct Case {
    int32_t idleSeconds;
  };
  for (const Case c : {Case{60}, Case{5}}) {
    SCOPED_TRACE(c.idleSeconds);
    rig.host.settings.JobIdleSeconds = c.idleSeconds;
    rig.host.closed.clear();
    const ConnId holder = Conn(10), reader = Conn(11);
    Open(holder, "10.5.5.5");
    Open(reader, "10.6.6.6");
    for (int i = 0; i < 3; ++i) Ask(holder, "big");
    Ask(reader, "big");
    rig.downloads->SendDownloadBlocks();
    // The holder's output stays past its mark; the reader takes a block each
    // second, so its job never waits long.
    rig.host.busy.insert(holder);
    const int64_t idleMs = int64_t{c.idleSeconds} * 1000;
    for (int64_t waited = 0; waited + 1000 < idleMs; waited += 1000) {
      clock.AdvanceMs(1000);
      rig.downloads->SendDownloadBlocks();
    }
    clock.AdvanceMs(999);
    rig.downloads->SendDownloadBlocks();
    EXPECT_TRUE(rig.host.closed.empty());
    EXPECT_EQ(rig.downloads->JobCount(), 4u);
    clock.AdvanceMs(1);
    rig.downloads->SendDownloadBlocks();
    EXPECT_EQ(rig.host.closed, std::vector<ConnId>{holder});
    EXPECT_EQ(rig.downloads->JobCount(), 1u);
    EXPECT_EQ(rig.jobs.size(), 1u);
    EXPECT_EQ(rig.jobs[0]->Client, reader);
    rig.host.busy.clear();
    rig.downloads->DropJobsOf(reader);
  }
}

TEST_F(DownloadSlots, AClientThatTakesItsBlocksSlowlyIsNotIdle) {
  const ConnId slow = Conn(20);
  Open(slow, "10.7.7.7");
  Ask(slow, "big");
  for (int round = 0; round < 10; ++round) {
    // Busy for most of a minute, then it takes what waits.
    rig.host.busy.insert(slow);
    clock.AdvanceMs(59000);
    rig.downloads->SendDownloadBlocks();
    rig.host.busy.clear();
    rig.downloads->SendDownloadBlocks();
  }
  EXPECT_TRUE(rig.host.closed.empty());
  EXPECT_EQ(rig.host.sent[slow].size(), 10u);
  EXPECT_EQ(rig.downloads->JobCount(), 1u);
}

// A client with several downloads whose output lets one block through a pass
// takes only its newest job's blocks; the older ones wait behind it, but the
// client is not idle while it takes blocks.
TEST_F(DownloadSlots, AJobWaitingBehindItsConnectionsOtherJobIsNotIdle) {
  rig.host.settings.JobIdleSeconds = 60;
  const ConnId client = Conn(21);
  Open(client, "10.7.7.8");
  Ask(client, "big");
  Ask(client, "big");
  rig.host.onSend = [&] { rig.host.busy.insert(client); };
  for (int second = 0; second < 120; ++second) {
    rig.host.busy.clear();
    clock.AdvanceMs(1000);
    rig.downloads->SendDownloadBlocks();
  }
  EXPECT_TRUE(rig.host.closed.empty());
  EXPECT_EQ(rig.downloads->JobCount(), 2u);
  EXPECT_EQ(rig.host.sent[client].size(), 120u);
  // Once it takes nothing at all, its idle time runs from its last block.
  rig.host.onSend = nullptr;
  rig.host.busy.insert(client);
  clock.AdvanceMs(59999);
  rig.downloads->SendDownloadBlocks();
  EXPECT_TRUE(rig.host.closed.empty());
  clock.AdvanceMs(1);
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.closed, std::vector<ConnId>{client});
}

TEST_F(DownloadSlots, AProcessOutOfDescriptorsAnswersBusyNotAnEmptyFile) {
  const ConnId client = Conn(30);
  Open(client, "10.8.8.8");
  // A refusal beforehand: its texts are ready before no file can be opened.
  Open(Conn(31), "10.8.8.9");
  const size_t held = kMaxJobsPerClient + kMaxWaitingJobsPerClient;
  for (size_t i = 0; i <= held; ++i) Ask(Conn(31), "big");
  ASSERT_EQ(BusyReplies(Conn(31)), 1u);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free descriptor becomes the limit: no open can succeed.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // The two descriptors the folder and then the file would get.
  const int folderFd = ::dup(0);
  const int fileFd = ::dup(0);
  ASSERT_GE(folderFd, 0);
  ASSERT_GT(fileFd, folderFd);
  ::close(folderFd);
  ::close(fileFd);
  // First no open can succeed; then the folder and the file open, but the
  // file's descriptor is the last under the limit, one the program keeps.
  for (const rlim_t limit : {static_cast<rlim_t>(lowest), static_cast<rlim_t>(fileFd + 1)}) {
    SCOPED_TRACE(limit);
    const size_t replies = rig.host.sent[client].size();
    // Whatever the program opens while it refuses takes the descriptors the
    // refused file gave back: they must stay its own after the refusal.
    std::vector<int> takenMeanwhile;
    if (limit > static_cast<rlim_t>(lowest))
      rig.host.onSend = [&] {
        for (int i = 0; i < 2; ++i)
          if (const int fd = ::dup(0); fd >= 0) takenMeanwhile.push_back(fd);
      };
    rlimit tight = before;
    tight.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    Ask(client, "small");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    rig.host.onSend = nullptr;
    ASSERT_EQ(rig.host.sent[client].size(), replies + 1);
    EXPECT_EQ(rig.host.sent[client].back(), test::ExpectedBusyReply(test::RequestHead()));
    EXPECT_EQ(rig.downloads->JobCount(), held);
    if (limit > static_cast<rlim_t>(lowest)) {
      EXPECT_NE(std::find(takenMeanwhile.begin(), takenMeanwhile.end(), fileFd), takenMeanwhile.end());
    }
    for (const int fd : takenMeanwhile) {
      EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed under its new owner";
      ::close(fd);
    }
  }
  // With descriptors again, the same request is served.
  Ask(client, "small");
  rig.host.open.erase(Conn(31));
  for (int i = 0; i < 3; ++i) rig.downloads->SendDownloadBlocks();
  ASSERT_EQ(rig.host.sent[client].size(), 4u);
  EXPECT_EQ(rig.host.sent[client][2].substr(80) + rig.host.sent[client][3].substr(80), test::Pattern(5000, 2));
}

}  // namespace
}  // namespace kelv
