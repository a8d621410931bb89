// Download slots through the whole gateway under clients that ask for a
// large file on many connections and never read: another client still gets
// its file, or the clear busy reply while every slot is taken, never an
// empty file; the holders' jobs end after their idle time and their
// connections are closed and logged, and the slots serve others again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QElapsedTimer>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Gbk.h"
#include "tests/common/GatewayProcesses.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"
#include "tests/tools/downloads_fixture_test.h"
#include "tools/gwclient/ClientFrame.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;
// The idle time the test configures, in seconds: long enough for the test to
// see the slots full, short enough not to wait a minute.
constexpr int kIdleSeconds = 10;
// What the gateway allows one connection and one address, as its README says.
constexpr int kJobsPerConnection = 8;
constexpr int kJobsPerAddress = 64;
constexpr int kJobsInAll = 1024;

using test::PollUntil;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A 9003 request for Path (GBK) with Tag in its message field.
std::string DownloadRequest(const std::string& path, const std::string& tag) {
  const std::string body = "||||" + path + "|";
  gwclient::HeadFields f;
  f.funcId = "9003";
  f.message = tag;
  f.length = body.size();
  return *gwclient::BuildHead(f) + body;
}

// A TCP connection from a chosen loopback address; -1 when it cannot be made.
// A small receive buffer makes the gateway's output to it back up at once.
int ConnectFrom(const std::string& source, uint16_t port, bool smallBuffer = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int small = 4096;
  if (smallBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_aton(source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_aton("127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The header of the first reply on Fd (waiting at most a few seconds); empty
// when none came.
std::string FirstReplyHead(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[80];
  while (head.size() < 80) {
    const ssize_t n = ::recv(fd, buf, 80 - head.size(), 0);
    if (n <= 0) return {};
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

class DownloadSlotsE2E : public DownloadsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDeployment());
    fs::create_directories(dir_ / "Download");
    fs::create_directories(dir_ / "out");
    test::WriteFile(dir_ / "Download" / "big.bin", big_);
    test::WriteFile(dir_ / "Download" / "a.exe", small_);
    // One listener with room for the holders; downloads allowed at every hour.
    ASSERT_NO_FATAL_FAILURE(StartAll("slots.ini", {"下载原始文件=1", "客户端最大连接数=1000"},
                                     {"下载空闲超时秒数=" + std::to_string(kIdleSeconds)}));
  }

  void TearDown() override {
    for (int fd : holders_) ::close(fd);
    DownloadsFixture::TearDown();
  }

  std::string DayLog() { return test::GatewayDayLog(dir_.path(), today_); }

  // Connections from Source, each asking for the large file Jobs times at
  // once and then reading nothing.
  void Hold(const std::string& source, int connections, int jobs) {
    for (int c = 0; c < connections; ++c) {
      const int fd = ConnectFrom(source, listenPort_, true);
      ASSERT_GE(fd, 0) << source << " connection " << c << ": " << std::strerror(errno);
      std::string requests;
      for (int j = 0; j < jobs; ++j) requests += DownloadRequest("big.bin", "hold" + std::to_string(j));
      ASSERT_TRUE(SendAll(fd, requests));
      holders_.push_back(fd);
    }
  }

  // One request from Source that reads its first reply: true once it is the
  // busy reply, which it is only while no slot is left to that address.
  bool ProbeIsBusy(const std::string& source) {
    const int fd = ConnectFrom(source, listenPort_);
    if (fd < 0) return false;
    const bool sent = SendAll(fd, DownloadRequest("big.bin", "probe"));
    const std::string head = sent ? FirstReplyHead(fd) : std::string();
    ::close(fd);
    return head.size() == 80 && head[25] == '1' && head.find(Utf8ToGbk("下载任务已满，请稍后再试")) == 36;
  }

  // The victim: gwclient downloads both files on one connection.
  ClientRun Download() {
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    QProcess p;
    return RunClient(p, {"download", "--port", QString::number(listenPort_), "--deploy",
                         QString::fromStdString(deploy_), "--timeout", "30", "--out",
                         QString::fromStdString((dir_ / "out").string()), "--file", "a.exe", "--file", "big.bin"});
  }

  // A victim's run is one of two things: both files whole, or the busy
  // reply. Gives true for the files.
  bool GotFilesOrBusy(const ClientRun& r) {
    if (r.exit == 4) {
      EXPECT_NE(r.out.find("REFUSED 下载任务已满，请稍后再试"), std::string::npos) << r.out << r.err;
      return false;
    }
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(test::ReadFile(dir_ / "out" / "a.exe"), small_);
    EXPECT_EQ(test::ReadFile(dir_ / "out" / "big.bin"), big_);
    return r.exit == 0;
  }

  std::vector<int> holders_;
  const std::string big_ = Pattern(4096 * 300, 3);
  const std::string small_ = Pattern(10000, 1);
};

TEST_F(DownloadSlotsE2E, ManyConnectionsOfOneAddressLeaveTheOthersTheirDownloads) {
  // 128 connections x 8 jobs of the large file from one address, never read.
  ASSERT_NO_FATAL_FAILURE(Hold("127.0.0.2", 128, kJobsPerConnection));
  // The address has its share once one more request of its own is refused.
  ASSERT_TRUE(PollUntil([&] { return ProbeIsBusy("127.0.0.2"); })) << GbkToUtf8(DayLog());
  // Another client gets its files whole, at once.
  QElapsedTimer took;
  took.start();
  const ClientRun r = Download();
  const qint64 victimMs = took.elapsed();
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(test::ReadFile(dir_ / "out" / "a.exe"), small_);
  EXPECT_EQ(test::ReadFile(dir_ / "out" / "big.bin"), big_);
  // The holder's jobs end with their connections once their idle time is
  // over: those that got a job, at least the address's share over 8.
  const std::string closed = Utf8ToGbk("客户端长时间不接收下载数据，连接已关闭");
  ASSERT_TRUE(PollUntil([&] { return Count(DayLog(), closed) >= kJobsPerAddress / kJobsPerConnection; }))
      << GbkToUtf8(DayLog());
  std::printf("[ figures  ] 128 connections x 8 jobs from one address: another client's 2 files (%zu bytes) in %lld ms;"
              " %zu holder connections closed after %d s idle\n",
              small_.size() + big_.size(), static_cast<long long>(victimMs), Count(DayLog(), closed), kIdleSeconds);
  // The holder's hundreds of refusals are one log line (two should the run
  // pass the minute after the first).
  const size_t lines = Count(DayLog(), Utf8ToGbk("下载任务已满，拒绝下载请求"));
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << GbkToUtf8(DayLog());
  EXPECT_EQ(gateway_.state(), QProcess::Running);
}

TEST_F(DownloadSlotsE2E, WhileEverySlotIsHeldOthersGetTheBusyReplyThenTheirFilesOnceTheHoldersTimeOut) {
  // Sixteen addresses with their whole share each take every slot.
  const int addresses = kJobsInAll / kJobsPerAddress;
  const int perAddress = kJobsPerAddress / kJobsPerConnection;
  for (int a = 0; a < addresses; ++a)
    ASSERT_NO_FATAL_FAILURE(Hold("127.0.1." + std::to_string(a + 1), perAddress, kJobsPerConnection));
  ASSERT_TRUE(PollUntil([&] { return ProbeIsBusy("127.0.2.1"); })) << GbkToUtf8(DayLog());

  // Until the holders' idle time is over the victim gets the busy reply (or,
  // once it is over, its files); never an empty file.
  const std::string closed = Utf8ToGbk("客户端长时间不接收下载数据，连接已关闭");
  int busy = 0;
  bool got = false;
  for (int attempt = 0; attempt < 60 && !got; ++attempt) {
    const ClientRun r = Download();
    got = GotFilesOrBusy(r);
    if (!got) ++busy;
    if (::testing::Test::HasFailure()) break;
    if (!got) QThread::msleep(500);
  }
  EXPECT_TRUE(got) << GbkToUtf8(DayLog());
  EXPECT_GE(busy, 1);
  std::printf("[ figures  ] all 1024 slots held from 16 addresses: %d busy replies to another client, then its files\n",
              busy);
  // Every holder's connection was closed for it, each with its own line.
  ASSERT_TRUE(PollUntil([&] { return Count(DayLog(), closed) == holders_.size(); }))
      << Count(DayLog(), closed) << " of " << holders_.size();
  for (int fd : holders_) {
    // What was sent before the close is still there; the close follows it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
  }
  EXPECT_EQ(gateway_.state(), QProcess::Running);
}

}  // namespace
}  // namespace kelv
