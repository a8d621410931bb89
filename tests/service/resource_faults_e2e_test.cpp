// The built gateway under an operator's bad day, with the fault outside the
// process: too low a descriptor limit for the connections that come, and a
// file-size limit its log grows past. It keeps serving and says why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QThread>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/GatewayProcesses.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"
#include "tests/common/WatchdogStart.h"

namespace kelv {
namespace {

using test::PollUntil;

// A limit the gateway is started under (both soft and hard, so that raising
// the soft one to the hard one cannot lift it).
struct ChildLimit {
  int resource = RLIMIT_NOFILE;
  rlim_t value = RLIM_INFINITY;
};

// The gateway with one listener against upper-sim, its service started by
// the watchdog's request.
class GatewayUnderLimits : public ::testing::Test {
 protected:
  void TearDown() override {
    if (gateway_.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(gateway_.processId()), SIGKILL);
      gateway_.waitForFinished(30000);
    }
    upper_.terminate();
    upper_.waitForFinished(30000);
  }

  void StartGateway(ChildLimit limit) {
    const std::string deploy = (dir_ / kDeploymentFileName).string();
    std::string error;
    ASSERT_TRUE(WriteRandomDeployment(deploy, &error)) << error;
    std::string syncPort;
    ASSERT_NO_FATAL_FAILURE(test::StartUpperSimWithSyncPort(upper_, deploy, &syncPort));

    const test::HeldTcpPort listenHold;
    test::ReservedUdpPort recvHold, sendHold;
    port_ = std::to_string(listenHold.Port());
    const std::string recvPort = std::to_string(recvHold.Port());
    const std::string sendPort = std::to_string(sendHold.Port());
    const std::string ini = (dir_ / "sample.ini").string();
    test::WriteFile(ini, "[" + Gbk("实时回报") + "]\r\n" + Gbk("接收广播端口") + "=" + recvPort + "\r\n[" +
                             Gbk("服务时间") + "]\r\n" + Gbk("服务时间限制") + "=0\r\n[" + Gbk("本地侦听配置") +
                             "]\r\n" + Gbk("个数") + "=1\r\nConfig1=e2e|" + Gbk("本地地址") + "|" + port_ + "|" +
                             Gbk("不是PDA交易") + "|" + sendPort + "|\r\n[XVParam]\r\nName=sim\r\nAddress=127.0.0.1\r\nPort=" +
                             syncPort + "\r\nBName=\r\nBAddress=\r\nBPort=8008\r\n");
    test::WriteFile(dir_ / "BasicConfig.ini", "[ConfigFileName]\r\nLastOpenConfigFileName=" + ini + "\r\n");

    test::PrepareGateway(gateway_, dir_.str());
    const pid_t parent = ::getpid();
    gateway_.setChildProcessModifier([parent, limit] {
      test::EndWithParent(parent);
      const rlimit rl{limit.value, limit.value};
      ::setrlimit(limit.resource, &rl);
    });
    gateway_.start();
    ASSERT_TRUE(gateway_.waitForStarted(30000)) << gateway_.errorString().toStdString();
    ASSERT_NO_FATAL_FAILURE(test::AwaitGatewayStart(dir_.path(), day_));
    recvHold.Release();
    sendHold.Release();
    ASSERT_NO_FATAL_FAILURE(test::StartServiceListening(dir_.path(), day_, listenHold.Port()));
  }

  std::string Log() const { return test::DayLogsFrom(dir_.path(), day_); }

  // One local request through gwclient: its answer, or the client's error.
  std::string Ask5999() {
    QProcess client;
    client.setWorkingDirectory(QString::fromStdString(dir_.str()));
    client.setProgram(QStringLiteral(KELV_BINARY_DIR "/tools/gwclient/gwclient"));
    client.setArguments({QStringLiteral("--port"), QString::fromStdString(port_), QStringLiteral("--func"),
                         QStringLiteral("5999"), QStringLiteral("--body"), QStringLiteral("x")});
    test::EndWithParent(client);
    client.start();
    if (!client.waitForFinished(30000)) {
      client.kill();
      client.waitForFinished();
      return "no end";
    }
    return client.readAllStandardOutput().toStdString() + client.readAllStandardError().toStdString();
  }
  static bool Answered(const std::string& reply) {
    return reply.find("Status=0 FuncId=5999") != std::string::npos && reply.find("x|1|500|") != std::string::npos;
  }

  // SIGTERM: the program closes as an operator's Yes would; its exit code.
  int Stop() {
    ::kill(static_cast<pid_t>(gateway_.processId()), SIGTERM);
    if (!gateway_.waitForFinished(30000)) return -1;
    return gateway_.exitStatus() == QProcess::NormalExit ? gateway_.exitCode() : 128;
  }

  test::TempDir dir_;
  const std::string day_ = test::TodayText();
  QProcess upper_;
  QProcess gateway_;
  std::string port_;
};

int ConnectTo(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// More connections than the gateway has descriptors: accepting pauses and is
// logged, with the limit, instead of stopping the service; once the burst
// goes, clients are served again.
TEST_F(GatewayUnderLimits, ABurstPastTheDescriptorLimitPausesAcceptingAndServingGoesOn) {
  constexpr rlim_t kLimit = 256;
  StartGateway({RLIMIT_NOFILE, kLimit});
  ASSERT_TRUE(Answered(Ask5999()));

  std::vector<int> burst;
  for (rlim_t i = 0; i < kLimit + 100; ++i) {
    const int fd = ConnectTo(port_);
    if (fd >= 0) burst.push_back(fd);
  }
  const std::string paused = Gbk("本地侦听暂停接受连接，端口：") + port_;
  const bool logged = PollUntil([&] { return Log().find(paused) != std::string::npos; });
  // While the burst waits, the gateway still has descriptors of its own (a
  // thread it starts then needs one for its event loop's wake-up).
  const size_t open = OpenDescriptors(static_cast<pid_t>(gateway_.processId()));
  for (const int fd : burst) ::close(fd);
  ASSERT_TRUE(logged) << GbkToUtf8(Log());
  EXPECT_LE(open + 32, kLimit) << "descriptors open in the gateway during the burst";
  const std::string log = Log();
  EXPECT_NE(log.find(Gbk("描述符上限：") + std::to_string(kLimit)), std::string::npos) << GbkToUtf8(log);

  // Served again once the burst has gone; the service never stopped.
  std::string reply;
  EXPECT_TRUE(PollUntil([&] { return Answered(reply = Ask5999()); })) << reply;
  EXPECT_EQ(Log().find(Gbk("本地侦听错误")), std::string::npos) << GbkToUtf8(Log());
  EXPECT_EQ(Log().find(Gbk("停止服务")), std::string::npos) << GbkToUtf8(Log());
  EXPECT_EQ(Stop(), 0);
}

// The day log reaches the file-size limit: the writes past it fail as on a
// full disk, and the gateway goes on serving and closes normally.
TEST_F(GatewayUnderLimits, AFileSizeLimitDoesNotEndTheGateway) {
  constexpr rlim_t kLimit = 2048;
  StartGateway({RLIMIT_FSIZE, kLimit});
  ASSERT_TRUE(Answered(Ask5999()));
  // Every further start request is logged as ignored: the log grows past the
  // limit.
  const std::filesystem::path dayLog = dir_ / "Log" / (day_ + ".log");
  for (int i = 0; i < 100 && std::filesystem::file_size(dayLog) + 200 < kLimit; ++i)
    test::StartThroughWatchdog(dir_.str());
  ASSERT_GE(std::filesystem::file_size(dayLog) + 200, kLimit) << "the log did not grow";
  for (int i = 0; i < 10; ++i) test::StartThroughWatchdog(dir_.str());
  EXPECT_LE(std::filesystem::file_size(dayLog), kLimit);
  EXPECT_EQ(gateway_.state(), QProcess::Running);
  std::string reply;
  EXPECT_TRUE(Answered(reply = Ask5999())) << reply;
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace kelv
