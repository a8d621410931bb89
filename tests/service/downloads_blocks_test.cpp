// Block downloads over a host double: block sizes, flags and lengths under
// the three ciphers, several jobs on one connection, clients that go, output
// that is busy, the caps, read errors and files replaced mid-download.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "messaging/NewDesunit.h"
#include "messaging/Qdes.h"
#include "service/Intake/BodyCipher.h"
#include "tests/service/downloads_fakes_test.h"

namespace kelv {
namespace {

// An id keeps the slot in its upper part and, in the low 20 bits, a number that tells successive
// connections of that slot apart. The successor built further down, (5, 10), shares one half with
// each of these two ids and still equals neither.
constexpr ConnId kClient = (5u << 20) | 9u;
constexpr ConnId kOther = (6u << 20) | 10u;

// Nothing runs by itself here: a test queues jobs with AddDownloadJob and then steps them by
// calling SendDownloadBlocks, so the state between two ticks can be changed and checked. What the
// downloads send or ask ends up in rig.host, and the job list itself is open to the tests as
// rig.jobs.
class DownloadBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallTestDeployment();
    // The host double reports a client as open only if its id is in this set; without it the first
    // tick would drop the job and send nothing.
    rig.host.open = {kClient, kOther};
  }
  void TearDown() override { SetDeployment(nullptr); }

  // Block ticks until the job list is empty (at most Limit), gathering the
  // replies of Client.
  std::vector<std::string> Drain(ConnId client = kClient, int limit = 100) {
    // The limit ends the loop for a job that never finishes, so such a test fails on its own
    // checks and does not hang.
    for (int i = 0; i < limit && rig.downloads->JobCount() > 0; ++i) rig.downloads->SendDownloadBlocks();
    // This is everything recorded since sent was last cleared, including blocks that went out
    // before Drain was called.
    return rig.host.sent[client];
  }

  test::DownloadsRig rig;
};

TEST_F(DownloadBlocks, SizesFlagsAndLengthsUnderEachCipher) {
  struct Case {
    size_t size;
    std::vector<size_t> blocks;  // file bytes per block
  };
  // A block shorter than 4096 bytes ends a download. A file of exactly 8192 bytes therefore needs
  // a third, empty block, and an empty file still gets one reply.
  const Case cases[] = {
      {10000, {4096, 4096, 1808}},
      {8192, {4096, 4096, 0}},
      {0, {0}},
      {4096 + 1001, {4096, 1001}},
      {1, {1}},
  };
  for (char cipher : {'0', '1', '2'}) {
    for (const Case& c : cases) {
      const std::string name = "f" + std::to_string(c.size) + ".bin";
      const std::string content = test::Pattern(c.size, static_cast<unsigned>(c.size));
      rig.Put(name, content);
      rig.host.sent.clear();
      // Clearing sent does not reset this counter, so each case compares the difference.
      const int before = rig.host.blocks;
      const TClientHead head = test::RequestHead(cipher);
      rig.downloads->AddDownloadJob(kClient, "7000", head, test::RequestBody(name));
      const auto replies = Drain();
      const std::string what = std::string("cipher ") + cipher + ", " + std::to_string(c.size) + " bytes";
      ASSERT_EQ(replies.size(), c.blocks.size()) << what;
      EXPECT_EQ(rig.host.blocks - before, static_cast<int>(c.blocks.size())) << what;
      size_t at = 0;
      for (size_t i = 0; i < replies.size(); ++i) {
        const size_t n = c.blocks[i];
        // DES fills the last 8-byte group with blanks; the two-pass cipher keeps the length.
        const size_t m = cipher == '1' ? (n + 7) / 8 * 8 : n;
        // The flag follows from the block being full, not from what is left of the file: the
        // second block of the 8192-byte file still says '1', and the empty one after it ends the
        // download.
        const char more = n == 4096 ? '1' : ' ';
        ASSERT_EQ(replies[i].size(), 80 + m) << what << ", block " << i;
        // The length field carries m, the bytes that follow the header, not the file bytes n.
        // Under cipher '1' the 1001-byte block is announced as 1008.
        EXPECT_EQ(replies[i].substr(0, 80), test::ExpectedBlockHead(head, more, m)) << what << ", block " << i;
        const std::string plain = CipherBody(cipher, replies[i].substr(80), false);
        EXPECT_EQ(plain.substr(0, n), content.substr(at, n)) << what << ", block " << i;
        // Under cipher '1' the 1001-byte block deciphers to 1008 bytes, the last 7 of them blanks.
        // Where m equals n both sides are empty strings.
        EXPECT_EQ(plain.substr(n), std::string(m - n, ' ')) << what << ", block " << i;
        at += n;
      }
      // This also guards the table above: the listed blocks must add up to the file size, as 4096
      // + 4096 + 1808 = 10000.
      EXPECT_EQ(at, c.size) << what;
    }
  }
}

TEST_F(DownloadBlocks, DesLastBlockLengthsFromTheCases) {
  // 1808 file bytes are a multiple of 8 and stay 1808; 1001 become 1008.
  rig.Put("a", test::Pattern(4096 + 1808));
  rig.Put("b", test::Pattern(4096 + 1001));
  // The first pair spells out its type so that the list's element type can be deduced; the second
  // is converted to it.
  for (const auto& [file, length] : {std::pair<std::string, std::string>{"a", " 1808"}, {"b", " 1008"}}) {
    rig.host.sent.clear();
    rig.downloads->AddDownloadJob(kClient, "7000", test::RequestHead('1'), test::RequestBody(file));
    const auto replies = Drain();
    ASSERT_EQ(replies.size(), 2u) << file;
    // The expected lengths are written out here, independent of the rounding formula in the test
    // above. The field is five characters wide, right-aligned and filled with blanks.
    EXPECT_EQ(replies[1].substr(26, 5), length) << file;
    EXPECT_EQ(replies[1][16], ' ') << file;
  }
}

TEST_F(DownloadBlocks, ThreeJobsOnOneConnectionEachSendOneBlockPerTick) {
  rig.Put("one", test::Pattern(4096 * 3, 1));
  rig.Put("two", test::Pattern(4096 + 10, 2));
  rig.Put("three", test::Pattern(4096 * 2 + 1, 3));
  const std::vector<std::string> names = {"one", "two", "three"};
  for (const std::string& n : names)
    rig.downloads->AddDownloadJob(kClient, "7000", test::RequestHead('0', n), test::RequestBody(n));

  // Newest first in every tick; a finished job drops out of the next ones.
  const std::vector<std::vector<std::string>> ticks = {
      {"three", "two", "one"}, {"three", "two", "one"}, {"three", "one"}, {"one"}};
  // Each reply repeats the header of its own request, so the tag at offset 36 tells which job a
  // block belongs to. "one" needs four ticks because its three full blocks are followed by an
  // empty one, which adds nothing to the collected bytes.
  std::map<std::string, std::string> got;
  for (size_t t = 0; t < ticks.size(); ++t) {
    rig.host.sent.clear();
    rig.downloads->SendDownloadBlocks();
    const auto& replies = rig.host.sent[kClient];
    ASSERT_EQ(replies.size(), ticks[t].size()) << "tick " << t;
    for (size_t i = 0; i < replies.size(); ++i) {
      const std::string tag = replies[i].substr(36, ticks[t][i].size());
      EXPECT_EQ(tag, ticks[t][i]) << "tick " << t;
      got[tag] += replies[i].substr(80);
    }
  }
  EXPECT_EQ(rig.downloads->JobCount(), 0u);
  EXPECT_EQ(got["one"], test::Pattern(4096 * 3, 1));
  EXPECT_EQ(got["two"], test::Pattern(4096 + 10, 2));
  EXPECT_EQ(got["three"], test::Pattern(4096 * 2 + 1, 3));
}

TEST_F(DownloadBlocks, AJobWhoseClientWentIsDroppedWithoutAReply) {
  rig.Put("big", test::Pattern(4096 * 10));
  rig.downloads->AddDownloadJob(kClient, "7000", test::RequestHead(), test::RequestBody("big"));
  rig.downloads->AddDownloadJob(kOther, "7000", test::RequestHead(), test::RequestBody("big"));
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.sent[kClient].size(), 1u);

  // The slot went to another connection: ConnId differs, so nothing goes there.
  rig.host.open.erase(kClient);
  const ConnId successor = (5u << 20) | 10u;
  rig.host.open.insert(successor);
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.sent[kClient].size(), 1u);
  EXPECT_TRUE(rig.host.sent[successor].empty());
  EXPECT_EQ(rig.host.sent[kOther].size(), 2u);
  EXPECT_EQ(rig.downloads->JobCount(), 1u);
  // The double notes the id on entry to SendToClient, so even a send that failed would show up
  // here.
  for (ConnId id : rig.host.order) EXPECT_NE(id, successor);
}

TEST_F(DownloadBlocks, AJobOfAListenerPortNoLongerServedIsDropped) {
  rig.Put("big", test::Pattern(4096 * 4));
  // The blanks around the port must be gone by the time the host is asked, since the double
  // compares the port exactly.
  rig.downloads->AddDownloadJob(kClient, " 7000 ", test::RequestHead(), test::RequestBody("big"));
  rig.downloads->SendDownloadBlocks();
  ASSERT_EQ(rig.host.sent[kClient].size(), 1u);
  EXPECT_EQ(rig.host.askedPorts.back(), "7000");
  // The connection stays in the open set; only the port no longer matches, and that alone must end
  // the job.
  rig.host.port = "7001";
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.sent[kClient].size(), 1u);
  EXPECT_EQ(rig.downloads->JobCount(), 0u);
}

TEST_F(DownloadBlocks, ACloseEndsTheJobsOfThatConnectionOnly) {
  rig.Put("big", test::Pattern(4096 * 4));
  for (int i = 0; i < 3; ++i)
    rig.downloads->AddDownloadJob(kClient, "7000", test::RequestHead(), test::RequestBody("big"));
  rig.downloads->AddDownloadJob(kOther, "7000", test::RequestHead(), test::RequestBody("big"));
  rig.downloads->DropJobsOf(kClient);
  EXPECT_EQ(rig.downloads->JobCount(), 1u);
  EXPECT_EQ(rig.jobs.size(), 1u);
  rig.downloads->SendDownloadBlocks();
  // No tick ran before the drop, so an empty list shows that dropping jobs sends the client
  // nothing, not even a last block.
  EXPECT_TRUE(rig.host.sent[kClient].empty());
  EXPECT_EQ(rig.host.sent[kOther].size(), 1u);
}

TEST_F(DownloadBlocks, BusyOutputHoldsTheJobWhereItIs) {
  const std::string content = test::Pattern(4096 * 2 + 5);
  rig.Put("f", content);
  rig.downloads->AddDownloadJob(kClient, "7000", test::RequestHead(), test::RequestBody("f"));
  rig.downloads->SendDownloadBlocks();
  rig.host.busy.insert(kClient);
  // A busy tick must neither send nor move the read position; a block read and then discarded
  // would leave a gap in the content compared below.
  for (int i = 0; i < 5; ++i) rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.host.sent[kClient].size(), 1u);
  EXPECT_EQ(rig.downloads->JobCount(), 1u);
  rig.host.busy.clear();
  const auto replies = Drain();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].substr(80) + replies[1].substr(80) + replies[2].substr(80), content);
}

TEST_F(DownloadBlocks, AFailedSendEndsTheJob) {
  rig.Put("f", test::Pattern(4096 * 3));
  rig.downloads->AddDownloadJob(kClient, "7000", test::RequestHead(), test::RequestBody("f"));
  rig.host.refuseSend.insert(kClient);
  rig.downloads->SendDownloadBlocks();
  EXPECT_EQ(rig.downloads->JobCount(), 0u);
  // Only a send that succeeded may be counted, and this one was refused.
  EXPECT_EQ(rig.host.blocks, 0);
}

TEST_F(DownloadBlocks, RequestsPastTheCapsGetTheBusyReplyAtOnce) {
  rig.Put("f", test::Pattern(4096 * 3));
  const TClientHead head = test::RequestHead('2');
  // Those past the running ones wait; past the waiting ones, the busy reply.
  const size_t held = kMaxJobsPerClient + kMaxWaitingJobsPerClient;
  for (size_t i = 0; i < held; ++i) rig.downloads->AddDownloadJob(kClient, "7000", head, test::RequestBody("f"));
  // Accepting a job sends nothing, whether it will run or wait; its first block comes with a tick.
  EXPECT_TRUE(rig.host.sent[kClient].empty());
  rig.downloads->AddDownloadJob(kClient, "7000", head, test::RequestBody("f"));
  ASSERT_EQ(rig.host.sent[kClient].size(), 1u);
  EXPECT_EQ(rig.host.sent[kClient][0], test::ExpectedBusyReply(head));
  // The busy reply goes through the same count as a block, though no tick has run yet.
  EXPECT_EQ(rig.host.blocks, 1);
  EXPECT_EQ(rig.downloads->JobCount(), held);
  // Another connection still gets its job.
  rig.downloads->AddDownloadJob(kOther, "7000", head, test::RequestBody("f"));
  EXPECT_EQ(rig.downloads->JobCount(), held + 1);
  // Finished jobs make room again.
  rig.downloads->DropJobsOf(kOther);
  // The waiting jobs move up as running ones finish, so this empties the whole list, not just the
  // first few.
  Drain();
  rig.downloads->AddDownloadJob(kClient, "7000", head, test::RequestBody("f"));
  EXPECT_EQ(rig.downloads->JobCount(), 1u);
}

TEST_F(DownloadBlocks, AllConnectionsTogetherAreCapped) {
  // Jobs for a file that is not there count as well, and hold no descriptor.
  const size_t clients = kMaxDownloadJobs / kMaxJobsPerClient;
  for (size_t c = 0; c < clients; ++c)
    for (size_t i = 0; i < kMaxJobsPerClient; ++i)
      rig.downloads->AddDownloadJob(static_cast<ConnId>(((c + 100) << 20) | 1u), "7000", test::RequestHead(),
                                    test::RequestBody("missing"));
  EXPECT_EQ(rig.downloads->JobCount(), kMaxDownloadJobs);
  EXPECT_TRUE(rig.host.sent[kClient].empty());
  rig.downloads->AddDownloadJob(kClient, "7000", test::RequestHead(), test::RequestBody("missing"));
  EXPECT_EQ(rig.downloads->JobCount(), kMaxDownloadJobs);
  ASSERT_EQ(rig.host.sent[kClient].size(), 1u);
  EXPECT_EQ(rig.host.sent[kClient][0], test::ExpectedBusyReply(test::RequestHead()));
}

TEST_F(DownloadBlocks, AReadErrorEndsTheJobWithTheEmptyLastBlock) {
  rig.Put("f", test::Pattern(4096 * 3));
  rig.downloads->AddDownloadJob(kClient, "7000", test::RequestHead(), test::RequestBody("f"));
  rig.downloads->SendDownloadBlocks();
  ASSERT_EQ(rig.host.sent[kClient].size(), 1u);
  // The job's file now fails every read.
  ASSERT_EQ(rig.jobs.size(), 1u);
  // A descriptor opened for writing only is valid, yet every read on it fails. That gives a real
  // read error on a job that still looks open.
  rig.jobs[0]->File.Reset(::open(rig.File("f").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(rig.jobs[0]->File.Open());
  rig.downloads->SendDownloadBlocks();
  ASSERT_EQ(rig.host.sent[kClient].size(), 2u);
  // The client gets the same closing block as after a file of whole blocks, so it is not left
  // waiting for more.
  EXPECT_EQ(rig.host.sent[kClient][1], test::ExpectedBlockHead(test::RequestHead(), ' ', 0));
  EXPECT_EQ(rig.downloads->JobCount(), 0u);
}

TEST_F(DownloadBlocks, AFileReplacedOrRemovedMidDownloadIsSentAsItWas) {
  const std::string old = test::Pattern(4096 * 3 + 7, 1);
  rig.Put("f", old);
  rig.Put("g", old);
  rig.downloads->AddDownloadJob(kClient, "7000", test::RequestHead('0', "f"), test::RequestBody("f"));
  rig.downloads->AddDownloadJob(kOther, "7000", test::RequestHead('0', "g"), test::RequestBody("g"));
  rig.downloads->SendDownloadBlocks();
  rig.Put("f.new", test::Pattern(4096 * 5, 2));
  // The rename puts a different file under the name, while writing into the old one would change
  // what the job is reading. The open descriptor keeps the old content alive, also for the removed
  // "g"; opening by name for each block would mix both patterns or find nothing.
  std::filesystem::rename(rig.File("f.new"), rig.File("f"));
  std::filesystem::remove(rig.File("g"));
  // The loop runs until no job of either connection is left, so the blocks of kOther are complete
  // too, although only those of kClient are returned.
  Drain();
  std::string f, g;
  for (const auto& r : rig.host.sent[kClient]) f += r.substr(80);
  for (const auto& r : rig.host.sent[kOther]) g += r.substr(80);
  EXPECT_EQ(f, old);
  EXPECT_EQ(g, old);
}

TEST_F(DownloadBlocks, BlocksGoOnEveryFourthTickOfTheSendTimer) {
  rig.Put("f", test::Pattern(4096 * 4));
  rig.downloads->AddDownloadJob(kClient, "7000", test::RequestHead(), test::RequestBody("f"));
  std::vector<size_t> counts;
  for (int tick = 1; tick <= 12; ++tick) {
    rig.downloads->SendTimerTick();
    counts.push_back(rig.host.sent[kClient].size());
  }
  // Blocks go out on ticks 4, 8 and 12. The file needs five blocks, four full and one empty, so
  // the job cannot end within these twelve ticks.
  EXPECT_EQ(counts, (std::vector<size_t>{0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3}));
}

}  // namespace
}  // namespace kelv
