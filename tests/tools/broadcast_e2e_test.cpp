// Trade reports through the whole gateway: upper-sim reports an order's fill
// by UDP (to the gateway's receive port, or after the gateway's "Login" in
// subscription mode); kelvanor relays it to the gwclient that logged the
// account in and registered for it, and to nobody else. A datagram forged
// from another address is dropped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QThread>
#include <ctime>
#include <memory>
#include <string>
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

using Program = test::ChildProgram;

// The relayed bytes of every report a gwclient printed (hex).
std::vector<std::string> ReportHexes(Program& client) {
  std::vector<std::string> out;
  for (const std::string& l : client.LinesWith("REPORT ")) out.push_back(l.substr(0, l.find(' ')));
  return out;
}

bool IsNotice(const std::string& hex) { return hex.rfind("38", 0) == 0; }  // type "8"

struct Mode {
  const char* name;
  bool udp;
  std::vector<const char*> simSwitches;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class BroadcastE2E : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    deploy_ = (dir_ / "Deployment.conf").string();
    ASSERT_NO_FATAL_FAILURE(test::MakeDeployment(deploy_));
  }

  void StartUpperSim() {
    QStringList args{"--deploy", QString::fromStdString(deploy_), "--port", "0", "--log",
                     QString::fromStdString((dir_ / "upper-sim.log").string())};
    if (GetParam().udp) {
      receivePort_ = receiveHold_.Port();
      args << "--broadcast-to" << QString::fromStdString("127.0.0.1:" + std::to_string(receivePort_));
    } else {
      args << "--broadcast-listen" << "0";
    }
    for (const char* s : GetParam().simSwitches) args << s;
    sim_.Start(BuiltProgram("tools/upper-sim/upper-sim"), args);
    ASSERT_FALSE(sim_.WaitLine("READY").empty()) << sim_.Out() << sim_.Err();
    upperPort_ = static_cast<uint16_t>(std::stoi(sim_.WaitLine("PORT=").substr(5)));
    if (!GetParam().udp) receivePort_ = static_cast<uint16_t>(std::stoi(sim_.WaitLine("BROADCAST_PORT=").substr(15)));
    ASSERT_GT(receivePort_, 0);
  }

  void WriteConfig() {
    listenPort_ = listenHold_.Port();
    sendPort_ = sendHold_.Port();
    test::WriteGatewayIni(dir_.path(), {.file = "broadcast.ini",
                                        .listener = "回报",
                                        .receivePort = receivePort_,
                                        .listenPort = listenPort_,
                                        .sendPort = sendPort_,
                                        .upperPort = upperPort_,
                                        .udpReports = GetParam().udp,
                                        .misc = {"客户端最大连接数=500", "记录处理请求错误日志=0"},
                                        .system = {"启用查询历史数据时间限制=0"},
                                        .loginControl = true});
  }

  std::string DayLog() { return test::GatewayDayLog(dir_.path(), today_); }
  bool DayLogHas(const std::string& utf8) { return test::GatewayDayLogHas(dir_.path(), today_, utf8); }

  void StartGatewayAndService() {
    ASSERT_NO_FATAL_FAILURE(test::StartGateway(gateway_, dir_.path(), today_));
    receiveHold_.Release();
    sendHold_.Release();
    // In subscription mode the gateway binds a port of its own choosing (3400
    // and the clock's milliseconds), which a program beside this test may have
    // at that moment: such a start fails, and the next one picks another.
    const std::string listening = "开始本地侦听，端口：" + std::to_string(listenPort_);
    const std::string inUse = "启动服务错误：Address already in use";
    auto count = [&](const std::string& utf8) {
      const std::string log = DayLog(), text = Utf8ToGbk(utf8);
      int n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n;
    };
    for (int attempt = 0;; ++attempt) {
      const int failed = count(inUse);
      std::string err;
      ASSERT_EQ(test::StartThroughWatchdog(dir_.str(), &err), 0) << err;
      ASSERT_TRUE(PollUntil([&] { return DayLogHas(listening) || count(inUse) > failed; })) << GbkToUtf8(DayLog());
      if (DayLogHas(listening)) break;
      ASSERT_TRUE(!GetParam().udp && attempt < 3) << GbkToUtf8(DayLog());
      // The failed start stops the service again before another may begin.
      ASSERT_TRUE(PollUntil([&] {
        const std::string log = DayLog();
        const size_t at = log.rfind(Utf8ToGbk(inUse));
        return at != std::string::npos && log.find(Utf8ToGbk("停止服务"), at) != std::string::npos;
      }));
    }
    ASSERT_TRUE(test::UpperLoggedIn(dir_ / "upper-sim.log"));
    if (!GetParam().udp) {
      // The gateway's "Login" reached the broadcast source, from the port its reports go to.
      const std::string sub = sim_.WaitLine("SUBSCRIBED 127.0.0.1:");
      ASSERT_FALSE(sub.empty()) << sim_.Out() << GbkToUtf8(DayLog());
      gatewayReceivePort_ = static_cast<uint16_t>(std::stoi(sub.substr(sub.rfind(':') + 1)));
    } else {
      gatewayReceivePort_ = receivePort_;
    }
  }

  // A gwclient waiting for reports, started once its previous step is done.
  void StartClient(Program& client, const std::string& account, const std::string& password,
                   const std::vector<std::string>& more = {}) {
    QStringList args{"reports", "--port", QString::number(listenPort_), "--send-port", QString::number(sendPort_),
                     "--account", QString::fromStdString(account), "--password", QString::fromStdString(password),
                     "--seconds", "120"};
    for (const auto& m : more) args << QString::fromStdString(m);
    client.Start(BuiltProgram("tools/gwclient/gwclient"), args);
    ASSERT_FALSE(client.WaitLine("LOGGED-IN").empty()) << client.Out() << client.Err();
  }

  bool SimControl(const std::string& line) {
    if (!sim_.Write(line)) return false;
    return !sim_.WaitLine("CONTROL ok " + line).empty();
  }

  // A notice to every registered client, repeated until `to` printed it.
  bool Notice(const std::string& text, Program& to) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string tag = text + "-" + std::to_string(attempt);
      if (!SimControl("broadcast notice " + tag)) return false;
      const std::string hex = HexText(tag);
      for (int i = 0; i < 40; ++i) {
        to.Pump(50);
        for (const std::string& r : ReportHexes(to))
          if (r.size() >= hex.size() && r.compare(r.size() - hex.size(), hex.size(), hex) == 0) return true;
      }
    }
    return false;
  }

  // A report for 880012 sent from 127.0.0.2 to the gateway's receiving socket.
  void SendForged() {
    const std::string body = ",9,9," + today_ + ",10:00:00,F1,SH00880012,rb2505,1,3500.00,880012,2,1,0,0,,,,,,8,FORGED,";
    char len[8];
    std::snprintf(len, sizeof len, "%05zu", body.size());
    const std::string forged = "3" + std::string(len) + body;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_aton("127.0.0.2", &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(gatewayReceivePort_);
    ::inet_aton("127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(forged.size()));
    ::close(fd);
    forgedHex_ = HexText(forged);
  }

  // An order through a gwclient of its own: buy 2 rb2505 at 3600, above the
  // contract's 3500, so it fills at once.
  std::string PlaceFillingOrder() {
    QProcess c;
    c.start(QString::fromStdString(BuiltProgram("tools/gwclient/gwclient")),
            {"--port", QString::number(listenPort_), "--func", "5202", "--body",
             "0|x|880012|123456|1|SH00880012|rb2505|1|1|3600|2||1|", "--timeout", "20"});
    if (!c.waitForFinished(60000)) return {};
    const std::string out = c.readAllStandardOutput().toStdString();
    const std::vector<std::string> lines = Lines(out);
    if (c.exitCode() != 0 || lines.size() < 2 || lines[0].find(" Status=0 ") == std::string::npos) return {};
    std::string no = lines[1].substr(0, lines[1].find('|'));
    no.erase(0, no.find_first_not_of(' '));
    return no;
  }

  test::TempDir dir_;
  const std::string today_ = test::TodayText();
  // The gateway's listening port is held until it listens there; the UDP
  // ports it binds are kept for the test and let go just before.
  test::HeldTcpPort listenHold_;
  test::ReservedUdpPort receiveHold_, sendHold_;
  std::string deploy_, forgedHex_;
  Program sim_, gateway_;
  uint16_t upperPort_ = 0, listenPort_ = 0, sendPort_ = 0, receivePort_ = 0, gatewayReceivePort_ = 0;
};

TEST_P(BroadcastE2E, AFillReachesOnlyTheClientRegisteredForItsAccount) {
  ASSERT_NO_FATAL_FAILURE(StartUpperSim());
  ASSERT_NO_FATAL_FAILURE(WriteConfig());
  ASSERT_NO_FATAL_FAILURE(StartGatewayAndService());

  // 880013 logged in, claiming 880012's reports: refused.
  Program claimer, unregistered, other, owner;
  ASSERT_NO_FATAL_FAILURE(StartClient(claimer, "880013", "abc888", {"--id", "880012"}));
  ASSERT_FALSE(claimer.WaitLine("REGISTERED").empty());
  // 880012 logged in without registering.
  ASSERT_NO_FATAL_FAILURE(StartClient(unregistered, "880012", "123456", {"--no-register"}));
  // 880013 registered for its own reports.
  ASSERT_NO_FATAL_FAILURE(StartClient(other, "880013", "abc888"));
  ASSERT_FALSE(other.WaitLine("REGISTERED").empty());
  ASSERT_NO_FATAL_FAILURE(StartClient(owner, "880012", "123456"));
  ASSERT_FALSE(owner.WaitLine("REGISTERED").empty());
  // A notice goes to every registered client: once the owner and the other
  // account have it, the gateway has taken all four registrations.
  ASSERT_TRUE(Notice("sync", owner)) << owner.Out() << GbkToUtf8(DayLog());
  ASSERT_TRUE(Notice("sync-other", other)) << other.Out();

  ASSERT_NO_FATAL_FAILURE(SendForged());
  const size_t before = sim_.LinesWith("BROADCAST ").size();
  const std::string orderNo = PlaceFillingOrder();
  ASSERT_FALSE(orderNo.empty());

  // upper-sim reports the new order and its fill.
  std::vector<std::string> reports;
  ASSERT_TRUE(PollUntil([&] {
    sim_.Pump(20);
    reports.clear();
    const auto all = sim_.LinesWith("BROADCAST ");
    for (size_t i = before; i < all.size(); ++i)
      if (!IsNotice(all[i])) reports.push_back(all[i]);
    return reports.size() >= 2;
  })) << sim_.Out();
  ASSERT_EQ(reports.size(), 2u) << sim_.Out();
  EXPECT_EQ(reports[0].substr(0, 2), "31");  // type "1": the order
  EXPECT_EQ(reports[1].substr(0, 2), "33");  // type "3": its fill
  const std::string orderField = HexText("|" + orderNo + "|");
  EXPECT_NE(reports[0].find(orderField), std::string::npos);
  EXPECT_NE(reports[1].find(HexText("," + orderNo + ",")), std::string::npos);
  EXPECT_NE(reports[1].find(HexText(",880012,")), std::string::npos);

  // Everything the relay had for the clients is through once a last notice is.
  ASSERT_TRUE(Notice("end", owner));
  ASSERT_TRUE(Notice("end-other", other));
  for (Program* p : {&claimer, &unregistered}) p->Pump(50);

  std::vector<std::string> ownerReports;
  for (const std::string& r : ReportHexes(owner))
    if (!IsNotice(r)) ownerReports.push_back(r);
  EXPECT_EQ(ownerReports, reports) << owner.Out();
  for (const std::string& r : ReportHexes(other)) EXPECT_TRUE(IsNotice(r)) << r;
  EXPECT_TRUE(ReportHexes(claimer).empty()) << claimer.Out();
  EXPECT_TRUE(ReportHexes(unregistered).empty()) << unregistered.Out();
  for (Program* p : {&owner, &other, &claimer, &unregistered})
    for (const std::string& r : ReportHexes(*p)) EXPECT_NE(r, forgedHex_);

  EXPECT_TRUE(DayLogHas("丢弃非上级系统发来的广播，来源：127.0.0.2")) << GbkToUtf8(DayLog());
  EXPECT_TRUE(DayLogHas("拒绝广播登记：帐号880012未在该地址登录")) << GbkToUtf8(DayLog());

  for (Program* p : {&owner, &other, &claimer, &unregistered}) {
    EXPECT_EQ(p->Terminate(), 0) << p->Err();
    EXPECT_FALSE(p->WaitLine("DONE ").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BroadcastE2E,
                         ::testing::Values(Mode{"Udp", true, {}},
                                           Mode{"SubscriptionScrambledMalformed", false,
                                                {"--broadcast-scramble", "--broadcast-malformed"}}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelv
