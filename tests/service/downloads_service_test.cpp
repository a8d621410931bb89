// The downloads inside the service state: 9002 and 9003 through the intake,
// blocks through the send timer's tick to the connection's socket, counters,
// the configuration's settings, a closed or reused slot, and the twins of
// the start.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/Gbk.h"
#include "service/Downloads/ServiceDownloads.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/Intake.h"
#include "service/State/ServiceState.h"
#include "tests/common/FakeSocket.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/service/downloads_fakes_test.h"

namespace kelv {
namespace {

struct Socket : test::FakeSocket {
  Socket() : test::FakeSocket("7000", "127.0.0.1") {}
};

// Puts the function code at offset 21 and the body's length at 26, right-aligned in five
// characters, so an empty body gives four blanks and "0". Both replacements keep the width, so the
// head stays 80 bytes and the body follows directly.
std::string Request(const std::string& funcId, const std::string& body, const std::string& tag = "mmmm") {
  std::string h(test::RequestHead('0', tag).View());
  h.replace(21, 4, funcId);
  h.replace(26, 5, PadLeftWith(std::to_string(body.size()), " ", 5));
  return h + body;
}

class DownloadService : public ::testing::Test {
 protected:
  void SetUp() override {
    state.FormCreate();
    auto l = std::make_unique<TListenerConfig>();
    std::memcpy(l->ListenPort, "7000", 4);
    state.Listeners.push_back(std::move(l));
    // The date matters to the tests below: on a weekday the list and the blocks would depend on
    // the allowed hours.
    clock.Set(2024, 3, 17, 10, 0, 0);  // a Sunday: downloads allowed by default
    slot = intake.ClientConnect(&sock);
    ASSERT_EQ(slot, 0);
    test::WriteFile(std::filesystem::path(state.AppDir) / "Download" / "a.exe", test::Pattern(5000));
  }
  void Feed(TClientSocket& s, const std::string& bytes) {
    intake.HandleRead(intake.FindSlot(&s), bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  // The send timer passes over the jobs once in kTicksPerBlock ticks, so this is one block for
  // each running job.
  void BlockTick() {
    for (int i = 0; i < kTicksPerBlock; ++i) DownloadSendTick(state);
  }

  // The order of these members counts: state holds on to view and intake works on state, so each
  // is built after what it uses and destroyed before it. The folder comes first and goes last.
  test::InTempFolder folder;
  test::ScopedClock clock;
  test::RecordingView view;
  TServiceState state{view};
  TIntake intake{state};
  Socket sock;
  int32_t slot = -1;
};

// Until the downloads are set up, 9002 is answered with status '1', the byte right after the
// function code, and 9003 gets no reply even after a block's worth of ticks.
TEST_F(DownloadService, BeforeTheFirstStartTheIntakesOwnStepsAnswer) {
  Feed(sock, Request("9002", ""));
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0][25], '1');
  Feed(sock, Request("9003", test::RequestBody("a.exe")));
  BlockTick();
  EXPECT_EQ(sock.sent.size(), 1u);
  EXPECT_FALSE(state.Downloads);
}

TEST_F(DownloadService, ListAndBlocksThroughTheIntakeAndTheSendTimer) {
  DownloadsOf(state);
  Feed(sock, Request("9002", ""));
  ASSERT_EQ(sock.sent.size(), 1u);
  const std::string list = sock.sent[0].substr(80);
  // Only name and size are compared, because the time is the real one at which SetUp wrote the
  // file.
  EXPECT_EQ(list.rfind("a.exe|5000|", 0), 0u) << list;
  EXPECT_EQ(sock.sent[0][25], '0');

  const int32_t received = state.ReceivedCount;
  const int32_t processed = state.ProcessedCount;
  const std::string req = Request("9003", test::RequestBody("a.exe"));
  Feed(sock, req);
  EXPECT_EQ(sock.sent.size(), 1u);
  // One tick short of a block nothing may go out; the next tick sends the first one.
  for (int i = 0; i < kTicksPerBlock - 1; ++i) DownloadSendTick(state);
  EXPECT_EQ(sock.sent.size(), 1u);
  DownloadSendTick(state);
  ASSERT_EQ(sock.sent.size(), 2u);
  BlockTick();
  ASSERT_EQ(sock.sent.size(), 3u);
  BlockTick();
  EXPECT_EQ(sock.sent.size(), 3u);
  const TClientHead head = TClientHead::From(req.data());
  // 5000 bytes make blocks of 4096 and 904. Status '1' says more follows, a blank marks the last
  // one, and the third round sends nothing.
  EXPECT_EQ(sock.sent[1], test::ExpectedBlockHead(head, '1', 4096) + test::Pattern(5000).substr(0, 4096));
  EXPECT_EQ(sock.sent[2], test::ExpectedBlockHead(head, ' ', 904) + test::Pattern(5000).substr(4096));
  // The request counts once as received; each block once more, and as processed.
  EXPECT_EQ(state.ReceivedCount, received + 1 + 2);
  EXPECT_EQ(state.ProcessedCount, processed + 2);
  EXPECT_EQ(state.ProcessCounts.Find("9003")->Count, 1);
}

// Both settings are changed after the downloads were set up, so they have to be read at each
// request.
TEST_F(DownloadService, SettingsComeFromTheConfiguration) {
  DownloadsOf(state);
  state.Settings.DownloadWeekendFree = false;
  Feed(sock, Request("9002", ""));
  ASSERT_EQ(sock.sent.size(), 1u);
  EXPECT_EQ(sock.sent[0][25], '1');
  // Nine characters of two GBK bytes each make the 18 compared.
  EXPECT_EQ(sock.sent[0].substr(36, 18), Gbk("此时间段不允许下载"));
  state.ListPlainFiles = false;
  state.Settings.DownloadWeekendFree = true;
  Feed(sock, Request("9002", ""));
  ASSERT_EQ(sock.sent.size(), 2u);
  // No start has run, so a.exe has no twin and the list of twins is empty: a head with status '0'
  // and no body.
  EXPECT_EQ(sock.sent[1], Request("9002", "").substr(0, 25) + "0    0    1" + Request("9002", "").substr(36));
}

TEST_F(DownloadService, AClosedConnectionsJobNeverReachesTheNextClientOfItsSlot) {
  test::WriteFile(std::filesystem::path(state.AppDir) / "Download" / "big.bin", test::Pattern(4096 * 20));
  DownloadsOf(state);
  Feed(sock, Request("9003", test::RequestBody("big.bin"), "old!"));
  BlockTick();
  ASSERT_EQ(sock.sent.size(), 1u);
  intake.ClientDisconnect(&sock);
  Socket next;
  // The new client must get the same slot, or the test would prove nothing about a job left on it.
  ASSERT_EQ(intake.ClientConnect(&next), slot);
  Feed(next, Request("9003", test::RequestBody("a.exe"), "new!"));
  for (int i = 0; i < 5; ++i) BlockTick();
  EXPECT_EQ(sock.sent.size(), 1u);
  ASSERT_EQ(next.sent.size(), 2u);
  for (const std::string& r : next.sent) EXPECT_EQ(r.substr(36, 4), "new!");
  // After six rounds a 20-block file would still have 14 to go, so a count of 0 means the old job
  // was dropped, not finished.
  EXPECT_EQ(state.Downloads->Downloads.JobCount(), 0u);
}

TEST_F(DownloadService, TheStartMakesTheTwinsAndTheJobsOutliveAStop) {
  test::WriteFile(std::filesystem::path(state.AppDir) / "Download" / "big.bin", test::Pattern(4096 * 20));
  StartDownloads(state);
  // The twins are made in the background; without waiting, the check for the file could come too
  // early.
  state.Downloads->Downloads.WaitZzipTwins();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(state.AppDir) / "Download" / "a.exe.Zzip"));
  Feed(sock, Request("9003", test::RequestBody("big.bin")));
  EXPECT_EQ(state.DownloadJobs.size(), 1u);
  // A second start makes the twins again and keeps the job list.
  StartDownloads(state);
  state.Downloads->Downloads.WaitZzipTwins();
  EXPECT_EQ(state.DownloadJobs.size(), 1u);
  // The job taken before the second start still sends its block to the same socket.
  BlockTick();
  EXPECT_EQ(sock.sent.size(), 1u);
}

}  // namespace
}  // namespace kelv
