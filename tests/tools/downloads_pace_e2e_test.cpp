// Downloads at a client's own pace, through the whole gateway on loopback:
// slow readers (a small receive buffer, and a WAN's segment size) finish
// megabytes while clients that take nothing, or one byte now and
// then, are closed at their idle time; ten files asked at once on one
// connection all arrive; and the busy reply keeps the request's header.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QProcess>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Gbk.h"
#include "tests/common/GatewayProcesses.h"
#include "tests/common/TestSupport.h"
#include "tests/tools/downloads_fixture_test.h"
#include "tools/gwclient/ClientFrame.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The idle time the test configures: short, so a client that takes nothing
// goes soon, and well below the time the slow readers take; and longer than
// the second a client that has read all it holds may wait for the gateway
// to learn so.
constexpr int kIdleSeconds = 2;
// A slow reader asks for the file this many times at once and pauses this
// long after each block: it takes about a quarter of what the gateway would
// send.
// Whatever it does not take piles up in the kernel's send buffer, megabytes
// on loopback; a gateway that judged progress by its own queue saw none for
// longer than the idle time once that buffer was full.
constexpr int kSlowJobs = 8;
constexpr int kPauseMs = 10;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A loopback connection to Port set up before it connects: a receive buffer
// of RcvBuf bytes (0: the system's) and a segment size of Mss (0: loopback's).
int Connect(uint16_t port, int rcvBuf, int mss) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvBuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
  if (mss > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_aton("127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool ReadExactly(int fd, std::string& into, size_t n) {
  into.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, into.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One reply: its 80 header bytes and its body; false once the connection ends.
bool ReadReply(int fd, std::string& head, std::string& body) {
  if (!ReadExactly(fd, head, 80)) return false;
  const size_t length = std::strtoul(head.substr(26, 5).c_str(), nullptr, 10);
  return ReadExactly(fd, body, length);
}

// Whether the connection still stands, read from the kernel without taking
// any of the bytes that wait.
bool StillOpen(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

std::string Request(const std::string& path, const std::string& tag, long count = 0) {
  const std::string body = "||||" + path + "|";
  gwclient::HeadFields f;
  f.funcId = "9003";
  f.message = tag;
  f.length = body.size();
  f.count = count;
  f.account = "ACC00042";
  return *gwclient::BuildHead(f) + body;
}

class DownloadPaceE2E : public DownloadsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDeployment());
    fs::create_directories(dir_ / "Download");
    fs::create_directories(dir_ / "out");
    test::WriteFile(dir_ / "Download" / "big.bin", big_);
    for (int i = 0; i < 10; ++i) test::WriteFile(dir_ / "Download" / Name(i), Small(i));
    ASSERT_NO_FATAL_FAILURE(
        StartAll("pace.ini", {"下载原始文件=1"}, {"下载空闲超时秒数=" + std::to_string(IdleSeconds())}));
  }
  virtual int IdleSeconds() const { return kIdleSeconds; }

  static std::string Name(int i) { return "f" + std::to_string(i) + ".dat"; }
  static std::string Small(int i) { return Pattern(4096 * (i + 3) + 77 * static_cast<size_t>(i), 10u + i); }

  std::string DayLog() { return test::GatewayDayLog(dir_.path(), today_); }

  std::string Copies() const {
    std::string all;
    for (int i = 0; i < kSlowJobs; ++i) all += big_;
    return all;
  }

  const std::string big_ = Pattern(512u << 10, 7);
};

// What one client saw: the file's bytes, whether its last block came, and
// when (ms from its request) the gateway closed it, -1 if it did not.
struct Seen {
  std::string bytes;
  bool whole = false;
  int64_t closedMs = -1;
  int64_t tookMs = 0;
};

// Asks for the file kSlowJobs times, then reads one block and pauses, until
// every last block came. Bytes: the jobs' bytes one after another.
void ReadSlowly(uint16_t port, int rcvBuf, int mss, const std::string& tag, Seen& seen) {
  const int fd = Connect(port, rcvBuf, mss);
  if (fd < 0) return;
  const Clock::time_point start = Clock::now();
  std::string requests;
  for (int i = 0; i < kSlowJobs; ++i) requests += Request("big.bin", tag + std::to_string(i));
  std::vector<std::string> jobs(kSlowJobs);
  int open = kSlowJobs;
  if (SendAll(fd, requests)) {
    std::string head, body;
    while (ReadReply(fd, head, body)) {
      const size_t job = static_cast<size_t>(head[36 + tag.size()] - '0');
      if (job >= jobs.size()) break;
      jobs[job] += body;
      if (head[16] != '1' && --open == 0) {
        seen.whole = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    }
  }
  seen.tookMs = MsSince(start);
  if (!seen.whole) seen.closedMs = seen.tookMs;
  for (const std::string& j : jobs) seen.bytes += j;
  ::close(fd);
}

// Takes one byte every EveryMs (never when 0) and watches for the close; a
// receive buffer of RcvBuf bytes (0: the system's).
void ReadNearlyNothing(uint16_t port, int everyMs, int rcvBuf, const std::atomic<bool>& stop, Seen& seen) {
  const int fd = Connect(port, rcvBuf, 0);
  if (fd < 0) return;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastByte = start;
  if (SendAll(fd, Request("big.bin", "stuck"))) {
    while (!stop && StillOpen(fd)) {
      if (everyMs > 0 && MsSince(lastByte) >= everyMs) {
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) == 1) seen.bytes += c;
        lastByte = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!StillOpen(fd)) seen.closedMs = MsSince(start);
  }
  ::close(fd);
}

TEST_F(DownloadPaceE2E, SlowReadersFinishWhileClientsThatTakeNothingAreClosedAtTheIdleTime) {
  Seen small, wan, nothing, byteNowAndThen;
  std::atomic<bool> stop{false};
  std::thread a(ReadSlowly, listenPort_, 4096, 0, "small", std::ref(small));
  std::thread b(ReadSlowly, listenPort_, 0, 1460, "wan", std::ref(wan));
  std::thread c(ReadNearlyNothing, listenPort_, 0, 4096, std::cref(stop), std::ref(nothing));
  std::thread d(ReadNearlyNothing, listenPort_, (kIdleSeconds + 1) * 1000, 4096, std::cref(stop), std::ref(byteNowAndThen));
  a.join();
  b.join();
  stop = true;
  c.join();
  d.join();

  std::printf("[ figures  ] idle time %d s, %d jobs, a block every %d ms: small receive buffer %zu bytes in %lld ms%s;"
              " 1460-byte segments %zu bytes in %lld ms%s; taking nothing closed after %lld ms;"
              " a byte every %d s closed after %lld ms\n",
              kIdleSeconds, kSlowJobs, kPauseMs, small.bytes.size(), static_cast<long long>(small.tookMs),
              small.whole ? " (whole)" : " (cut)", wan.bytes.size(), static_cast<long long>(wan.tookMs),
              wan.whole ? " (whole)" : " (cut)", static_cast<long long>(nothing.closedMs), kIdleSeconds + 1,
              static_cast<long long>(byteNowAndThen.closedMs));
  EXPECT_TRUE(small.whole) << "closed after " << small.bytes.size() << " bytes\n" << GbkToUtf8(DayLog());
  EXPECT_TRUE(small.bytes == Copies());
  EXPECT_TRUE(wan.whole) << "closed after " << wan.bytes.size() << " bytes\n" << GbkToUtf8(DayLog());
  EXPECT_TRUE(wan.bytes == Copies());
  // Those that take nothing went while the slow ones were still reading.
  EXPECT_GE(nothing.closedMs, 0);
  EXPECT_LT(nothing.closedMs, small.tookMs);
  EXPECT_GE(byteNowAndThen.closedMs, 0);
  EXPECT_LT(byteNowAndThen.closedMs, small.tookMs);
  const std::string closed = Utf8ToGbk("客户端长时间不接收下载数据，连接已关闭");
  size_t lines = 0;
  const std::string log = DayLog();
  for (size_t at = log.find(closed); at != std::string::npos; at = log.find(closed, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << GbkToUtf8(log);
}

// The system's own buffers on loopback: a client's kernel joins the blocks
// that arrive into buffers it frees only once its program has read the whole
// of one, so a client that reads slowly while holding a buffer's worth shows
// nothing for longer than the idle time. Held to a few blocks unread, and
// asked for its room every second, it shows each few blocks it reads.
class DownloadPaceSystemBuffersE2E : public DownloadPaceE2E {
 protected:
  int IdleSeconds() const override { return 20; }
};

// Reads one block reply every PauseMs for RunMs, noting the most its kernel
// held unread and its longest wait for a block; stops early if the gateway
// closes the connection. Segments of Mss bytes (0: loopback's).
struct Patient {
  size_t blocks = 0;
  int maxQueued = 0;
  bool closed = false;
  int64_t closedMs = -1;
  int64_t longestWaitMs = 0;
};
void ReadABlockEvery(uint16_t port, int pauseMs, int64_t runMs, const std::string& tag, Patient& seen, int mss) {
  const int fd = Connect(port, 0, mss);
  if (fd < 0) return;
  const Clock::time_point start = Clock::now();
  if (SendAll(fd, Request("big.bin", tag))) {
    std::string head, body;
    while (MsSince(start) < runMs) {
      int queued = 0;
      if (::ioctl(fd, FIONREAD, &queued) == 0) seen.maxQueued = std::max(seen.maxQueued, queued);
      const Clock::time_point asked = Clock::now();
      if (!ReadReply(fd, head, body)) {
        seen.closed = true;
        seen.closedMs = MsSince(start);
        break;
      }
      seen.longestWaitMs = std::max(seen.longestWaitMs, MsSince(asked));
      ++seen.blocks;
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }
  ::close(fd);
}

TEST_F(DownloadPaceSystemBuffersE2E, AReaderOfABlockEveryFewSecondsKeepsItsDownload) {
  // 1.6 KB/s: a block every 2.5 s, for half again the idle time; and a
  // client with the same buffers that reads nothing.
  Patient slow;
  Seen nothing;
  std::atomic<bool> stop{false};
  std::thread a(ReadABlockEvery, listenPort_, 2500, 30000, "patient", std::ref(slow), 0);
  std::thread c(ReadNearlyNothing, listenPort_, 0, 0, std::cref(stop), std::ref(nothing));
  a.join();
  stop = true;
  c.join();
  std::printf("[ figures  ] idle time 20 s, the system's buffers: a block every 2.5 s took %zu blocks in 30 s%s,"
              " holding at most %d bytes unread; taking nothing closed after %lld ms\n",
              slow.blocks, slow.closed ? " (closed)" : "", slow.maxQueued, static_cast<long long>(nothing.closedMs));
  EXPECT_FALSE(slow.closed) << GbkToUtf8(DayLog());
  EXPECT_GE(slow.blocks, 12u);
  // A few blocks unread at most, not the buffer's worth of blocks.
  EXPECT_LE(slow.maxQueued, 32 << 10);
  EXPECT_GE(nothing.closedMs, 19000);
  EXPECT_LT(nothing.closedMs, 30000);
}

// Readers at real scale, each on its own connection with the system's
// buffers: one with a WAN's 1460-byte segments, one on loopback's own. A
// client's kernel may lower the room it announces while its program reads,
// and then looks full though it has read everything: the gateway must still
// find out, and keep sending, however long the reader goes on. A reader of
// nothing beside them is closed at the idle time.
struct SteadyReader {
  int pauseMs;
  int mss;
  const char* what;
};
class DownloadPaceRealScaleE2E : public DownloadPaceE2E {
 protected:
  void Run(const std::vector<SteadyReader>& readers, int64_t runMs) {
    std::vector<Patient> seen(readers.size());
    std::vector<std::thread> threads;
    Seen nothing;
    std::atomic<bool> stop{false};
    for (size_t i = 0; i < readers.size(); ++i)
      threads.emplace_back(ReadABlockEvery, listenPort_, readers[i].pauseMs, runMs, "steady" + std::to_string(i),
                           std::ref(seen[i]), readers[i].mss);
    std::thread c(ReadNearlyNothing, listenPort_, 0, 0, std::cref(stop), std::ref(nothing));
    for (std::thread& t : threads) t.join();
    stop = true;
    c.join();
    const int64_t idleMs = int64_t{IdleSeconds()} * 1000;
    for (size_t i = 0; i < readers.size(); ++i) {
      SCOPED_TRACE(readers[i].what);
      std::printf("[ figures  ] idle time %d s: %s took %zu blocks in %lld s%s, waiting at most %lld ms for one,"
                  " holding at most %d bytes unread\n",
                  IdleSeconds(), readers[i].what, seen[i].blocks, static_cast<long long>(runMs / 1000),
                  seen[i].closed ? " (closed)" : "", static_cast<long long>(seen[i].longestWaitMs), seen[i].maxQueued);
      EXPECT_FALSE(seen[i].closed) << "at " << seen[i].closedMs << " ms\n" << GbkToUtf8(DayLog());
      // It read on to the end, never waiting anything like the idle time.
      EXPECT_GE(seen[i].blocks * static_cast<size_t>(readers[i].pauseMs), static_cast<size_t>(runMs) * 2 / 3);
      EXPECT_LT(seen[i].longestWaitMs, idleMs / 2);
    }
    std::printf("[ figures  ] idle time %d s: taking nothing closed after %lld ms\n", IdleSeconds(),
                static_cast<long long>(nothing.closedMs));
    EXPECT_GE(nothing.closedMs, idleMs - 1000);
    EXPECT_LT(nothing.closedMs, idleMs + idleMs / 2);
  }
};

class DownloadPaceDefaultIdleE2E : public DownloadPaceRealScaleE2E {
 protected:
  int IdleSeconds() const override { return 60; }
};

TEST_F(DownloadPaceDefaultIdleE2E, ReadersOfABlockASecondOverAWanAndEveryFiveOnLoopbackKeepTheirDownloads) {
  Run({{1000, 1460, "a block a second, 1460-byte segments"}, {5000, 0, "a block every 5 s, loopback"}}, 80000);
}

class DownloadPaceShortIdleE2E : public DownloadPaceRealScaleE2E {
 protected:
  int IdleSeconds() const override { return 15; }
};

TEST_F(DownloadPaceShortIdleE2E, ReadersOfABlockEveryTwoSecondsOverAWanAndOnLoopbackKeepTheirDownloads) {
  Run({{2000, 1460, "a block every 2 s, 1460-byte segments"}, {2000, 0, "a block every 2 s, loopback"}}, 45000);
}

TEST_F(DownloadPaceE2E, TenFilesAskedAtOnceOnOneConnectionAllArriveWhole) {
  QStringList args{"download", "--port", QString::number(listenPort_), "--deploy", QString::fromStdString(deploy_),
                   "--timeout", "30", "--out", QString::fromStdString((dir_ / "out").string())};
  for (int i = 0; i < 10; ++i) args << "--file" << QString::fromStdString(Name(i));
  QProcess p;
  const ClientRun r = RunClient(p, args);
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(test::ReadFile(dir_ / "out" / Name(i)) == Small(i)) << Name(i);
}

TEST_F(DownloadPaceE2E, TheBusyReplyKeepsTheRequestsHeader) {
  // As many jobs as a connection may hold, then one more: that one is refused.
  const int fd = Connect(listenPort_, 0, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string requests;
  for (int i = 0; i < 32; ++i) requests += Request("big.bin", "hold" + std::to_string(i), i);
  const std::string last = Request("big.bin", "over", 4242);
  ASSERT_TRUE(SendAll(fd, requests + last));
  std::string head, body;
  bool refused = false;
  while (!refused && ReadReply(fd, head, body)) refused = head[25] != '0';
  ::close(fd);
  ASSERT_TRUE(refused);
  // Every byte as a block keeps it, Count included; Status, no more data, no
  // length and the busy text in the message.
  std::string want = last.substr(0, 80);
  want[5] = '0';
  want[16] = ' ';
  want[25] = '1';
  want.replace(26, 5, "    0");
  std::string text = Utf8ToGbk("下载任务已满，请稍后再试");
  text.resize(32, '\0');
  want.replace(36, 32, text);
  EXPECT_EQ(head, want);
  EXPECT_EQ(head.substr(31, 5), " 4242");
  EXPECT_TRUE(body.empty());
}

}  // namespace
}  // namespace kelv
