// One hostile peer against the broadcast relay, through the whole gateway:
// a flood of oversized and forged datagrams from another address costs the
// log a line while the upper system's reports still reach their client;
// and with 4096 registrations (256 accounts from as many addresses, 16
// each) a burst of notices to all of them does not hold a client's request
// for more than a few times its quiet answer time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Gbk.h"
#include "platform/HexText.h"
#include "tests/common/GatewayConfig.h"
#include "tests/common/GatewayProcesses.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {


using test::BuiltProgram;
using test::PollUntil;

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find('\n', from)) != std::string::npos; from = at + 1) out.push_back(s.substr(from, at - from));
  return out;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using Program = test::ChildProgram;

// A UDP socket bound to one loopback address.
class Udp {
 public:
  explicit Udp(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_aton(address, &a.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Udp() { ::close(fd_); }
  bool Bound() const { return bound_; }
  bool SendTo(uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_aton("127.0.0.1", &to.sin_addr);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A type "8" notice: to every registered client.
std::string Notice(const std::string& text) {
  char len[8];
  std::snprintf(len, sizeof len, "%05zu", text.size());
  return "8" + std::string(len) + text;
}

int64_t Median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class BroadcastFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    deploy_ = (dir_ / "Deployment.conf").string();
    ASSERT_NO_FATAL_FAILURE(test::MakeDeployment(deploy_));
  }

  // accounts: extra accounts first..first+accounts-1 for upper-sim, beside its sample ones.
  void StartUpperSim(long first = 0, long accounts = 0) {
    QStringList args{"--deploy", QString::fromStdString(deploy_), "--port", "0", "--log",
                     QString::fromStdString((dir_ / "upper-sim.log").string()), "--request-log", "off"};
    if (accounts > 0) {
      std::string text = test::ReadFile(std::string(KELV_SOURCE_DIR) + "/tools/upper-sim/sample-accounts.txt");
      for (long i = 0; i < accounts; ++i) {
        const std::string a = std::to_string(first + i);
        text += "\naccount " + a + " password=654321 name=F" + a +
                " rights=12345678M branch=0 tabconfirm=1 message=0 remark=x last_date=20250102 last_ip=10.0.0.8\n"
                "exchange " + a + " type=F1 name=SHFE futures_account=SH" + a + "\n";
      }
      const std::string file = (dir_ / "accounts.txt").string();
      test::WriteFile(file, text);
      args << "--accounts" << QString::fromStdString(file);
    }
    sim_.Start(BuiltProgram("tools/upper-sim/upper-sim"), args);
    ASSERT_TRUE(sim_.WaitRest("READY")) << sim_.Out() << sim_.Err();
    const auto port = sim_.WaitRest("PORT=");
    ASSERT_TRUE(port) << sim_.Out() << sim_.Err();
    upperPort_ = static_cast<uint16_t>(std::stoi(*port));
  }

  void WriteConfig() {
    listenPort_ = listenHold_.Port();
    sendPort_ = sendHold_.Port();
    receivePort_ = receiveHold_.Port();
    test::WriteGatewayIni(dir_.path(), {.file = "flood.ini",
                                        .listener = "回报",
                                        .receivePort = receivePort_,
                                        .listenPort = listenPort_,
                                        .sendPort = sendPort_,
                                        .upperPort = upperPort_,
                                        .misc = {"客户端最大连接数=1000", "记录处理请求错误日志=0"},
                                        .system = {"启用查询历史数据时间限制=0"},
                                        .loginControl = true});
  }

  std::string DayLog() { return test::GatewayDayLog(dir_.path(), today_); }
  template <typename F>
  bool WaitFor(F&& f, int rounds = kRounds) {
    return PollUntil(std::forward<F>(f), rounds);
  }

  void StartGatewayAndService() {
    ASSERT_NO_FATAL_FAILURE(test::StartGateway(gateway_, dir_.path(), today_, kRounds));
    ASSERT_NO_FATAL_FAILURE(
        test::StartServiceListening(dir_.path(), today_, listenPort_, receiveHold_, sendHold_, kRounds));
    ASSERT_TRUE(test::UpperLoggedIn(dir_ / "upper-sim.log", kRounds));
  }

  // The bound of this test's waits, in rounds of 50 ms.
  static constexpr int kRounds = 1200;

  test::TempDir dir_;
  const std::string today_ = test::TodayText();
  test::HeldTcpPort listenHold_;
  test::ReservedUdpPort receiveHold_, sendHold_;
  std::string deploy_;
  Program sim_, gateway_;
  uint16_t upperPort_ = 0, listenPort_ = 0, sendPort_ = 0, receivePort_ = 0;
};

TEST_F(BroadcastFlood, OversizedAndForgedFloodsCostAFewLinesAndLoseNoReport) {
  ASSERT_NO_FATAL_FAILURE(StartUpperSim());
  ASSERT_NO_FATAL_FAILURE(WriteConfig());
  ASSERT_NO_FATAL_FAILURE(StartGatewayAndService());

  Program client;
  client.Start(BuiltProgram("tools/gwclient/gwclient"),
               {"reports", "--port", QString::number(listenPort_), "--send-port", QString::number(sendPort_),
                "--account", "880012", "--password", "123456", "--seconds", "300"});
  ASSERT_TRUE(client.WaitRest("REGISTERED")) << client.Out() << client.Err();
  Udp upper("127.0.0.1");
  ASSERT_TRUE(upper.Bound());
  // Registered once a notice comes through.
  auto reportsWith = [&](const std::string& tag) {
    client.Pump(20);
    int n = 0;
    for (const std::string& l : client.LinesWith("REPORT "))
      if (l.find(HexText(tag)) != std::string::npos) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] {
    upper.SendTo(receivePort_, Notice("ready"));
    return reportsWith("ready") > 0;
  }, 200)) << client.Out() << GbkToUtf8(DayLog());
  const size_t linesBefore = Lines(DayLog()).size();

  // The flood, from another address, at the receive port and at the
  // registration port: oversized datagrams, and small forged reports.
  std::atomic<bool> stop{false};
  std::atomic<long> flooded{0};
  std::thread flooder([&] {
    Udp hostile("127.0.0.2");
    if (!hostile.Bound()) return;
    const std::string big(1500, 'x');
    const std::string forged = Notice("forged");
    for (long i = 0; !stop; ++i) {
      hostile.SendTo(receivePort_, big);
      hostile.SendTo(sendPort_, big);
      hostile.SendTo(receivePort_, forged);
      flooded += 3;
      // About 30 000 datagrams a second: a flood, and one a loaded two-core
      // machine carries beside a gateway built with the sanitizers.
      if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Meanwhile the upper system's reports come in bursts.
  constexpr int kBursts = 6, kPerBurst = 40;
  for (int b = 0; b < kBursts; ++b) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < kPerBurst; ++i) upper.SendTo(receivePort_, Notice("genuine-" + std::to_string(b * kPerBurst + i) + "."));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  flooder.join();
  ASSERT_GT(flooded.load(), 30000);

  int got = 0;
  ASSERT_TRUE(WaitFor([&] {
    got = reportsWith("genuine-");
    return got >= kBursts * kPerBurst;
  }, 400)) << "genuine reports relayed: " << got << " of " << kBursts * kPerBurst;
  for (int i = 0; i < kBursts * kPerBurst; ++i)
    EXPECT_EQ(reportsWith("genuine-" + std::to_string(i) + "."), 1) << i;
  EXPECT_EQ(reportsWith("forged"), 0);

  // One line for the forged source, whatever port it flooded; no socket
  // error for any of it.
  const std::string log = DayLog();
  const size_t linesAfter = Lines(log).size();
  EXPECT_LE(linesAfter - linesBefore, 2u) << GbkToUtf8(log);
  EXPECT_EQ(CountOf(log, Utf8ToGbk("，来源：127.0.0.2")), 1) << GbkToUtf8(log);
  EXPECT_EQ(CountOf(log, Utf8ToGbk("丢弃非上级系统发来的广播，来源：127.0.0.2")), 1) << GbkToUtf8(log);
  EXPECT_EQ(CountOf(log, Utf8ToGbk("发送广播错误")), 0);
  EXPECT_EQ(CountOf(log, Utf8ToGbk("Message too long")), 0);
}

TEST_F(BroadcastFlood, AFanOutToFourThousandRecordsLeavesRequestsAtTheirPace) {
  constexpr long kFirst = 91000001, kAccounts = 256, kPer = 16, kRecords = kAccounts * kPer;
  ASSERT_NO_FATAL_FAILURE(StartUpperSim(kFirst, kAccounts));
  ASSERT_NO_FATAL_FAILURE(WriteConfig());
  ASSERT_NO_FATAL_FAILURE(StartGatewayAndService());

  Program fleet;
  fleet.Start(BuiltProgram("tools/gwclient/gwclient"),
              {"fleet", "--port", QString::number(listenPort_), "--send-port", QString::number(sendPort_),
               "--first-account", QString::number(kFirst), "--accounts", QString::number(kAccounts), "--password",
               "654321", "--per", QString::number(kPer), "--from", "127.3.0.0", "--seconds", "600"});
  ASSERT_EQ(fleet.WaitRest("REGISTERED ", 0, 6000), std::to_string(kRecords)) << fleet.Out() << fleet.Err()
                                                                            << GbkToUtf8(DayLog());

  Udp upper("127.0.0.1");
  ASSERT_TRUE(upper.Bound());
  size_t counts = 0;
  auto seen = [&]() -> long {
    if (!fleet.Write("count")) return -1;
    const auto line = fleet.WaitRest("SEEN ", counts++);
    return line ? std::stol(*line) : -1;
  };
  // Every registration taken once one notice reaches them all; a
  // registration datagram the gateway had no room for is sent again.
  long before = seen();
  bool all = false;
  std::string tries;
  size_t registers = 1;
  for (int attempt = 0; attempt < 40 && !all; ++attempt) {
    if (attempt > 0) {
      ASSERT_TRUE(fleet.Write("register"));
      ASSERT_TRUE(fleet.WaitRest("REGISTERED ", registers++));
    }
    upper.SendTo(receivePort_, Notice("sync-" + std::to_string(attempt)));
    long now = before;
    WaitFor([&] { return (now = seen()) - before >= kRecords; }, 40);
    all = now - before == kRecords;
    tries += " " + std::to_string(now - before);
    before = now;
  }
  ASSERT_TRUE(all) << "relayed per notice:" << tries << "\n" << GbkToUtf8(DayLog());

  size_t probes = 0;
  auto probe = [&]() -> int64_t {
    if (!fleet.Write("probe")) return -1;
    const auto line = fleet.WaitRest("PROBE ", probes++);
    return line ? std::stoll(*line) : -1;
  };
  std::vector<int64_t> quiet, busy;
  for (int i = 0; i < 7; ++i) quiet.push_back(probe());
  ASSERT_GT(*std::min_element(quiet.begin(), quiet.end()), 0) << fleet.Out() << fleet.Err();

  const long start = seen();
  constexpr int kNotices = 100;
  for (int i = 0; i < kNotices; ++i) upper.SendTo(receivePort_, Notice("burst-" + std::to_string(i)));
  // Let the relay's first tick begin before the probes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 7; ++i) busy.push_back(probe());
  const long during = seen();
  ASSERT_GT(*std::min_element(busy.begin(), busy.end()), 0) << fleet.Out() << fleet.Err();
  // The probes were answered while the notices were still going out.
  EXPECT_LT(during - start, kNotices * kRecords);

  long total = 0;
  ASSERT_TRUE(WaitFor([&] { return (total = seen()) - start >= kNotices * kRecords; }, 2400))
      << "relayed " << total - start << " of " << kNotices * kRecords;
  EXPECT_EQ(total - start, kNotices * kRecords);

  const int64_t q = Median(quiet), b = Median(busy);
  std::printf("5999 probe median: quiet %lld us, during the fan-out %lld us\n", static_cast<long long>(q),
              static_cast<long long>(b));
  // Generous: a request may wait one slice of the fan-out, never the whole of it.
  EXPECT_LE(b, 25 * std::max<int64_t>(q, 200)) << "quiet " << q << " us, busy " << b << " us";
  fleet.Write("quit");
  EXPECT_TRUE(fleet.WaitRest("DONE "));
}

}  // namespace
}  // namespace kelv
