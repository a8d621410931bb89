// The built gateway with two listeners: the client count that 5999 reports
// covers both, and falls back once clients have closed.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <filesystem>

#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "tests/common/GatewayProcesses.h"
#include "tests/common/Ports.h"
#include "tests/common/TestLoop.h"
#include "tests/common/TestSupport.h"
#include "tests/common/WatchdogStart.h"

namespace kelv {
namespace {


// Waits for a condition; the bound only keeps a broken program from hanging the run.
using test::WaitFor;

using test::Request5999;

// The body of one reply on a connection that stays open; "" when none came.
std::string Ask5999(QTcpSocket& s) {
  const std::string req = Request5999();
  if (s.write(req.data(), static_cast<qint64>(req.size())) != static_cast<qint64>(req.size())) return {};
  if (!s.waitForBytesWritten(10000)) return {};
  std::string got;
  for (int i = 0; i < 200; ++i) {
    if (got.size() >= 80 && got.size() >= 80 + static_cast<size_t>(std::stoi(got.substr(26, 5)))) break;
    if (!s.waitForReadyRead(100) && s.state() != QAbstractSocket::ConnectedState) break;
    got += s.readAll().toStdString();
  }
  return got.size() > 80 ? got.substr(80) : std::string();
}

// gwclient's replies: the body lines of its output.
std::string RunClient(const test::TempDir& dir, const std::string& port, const std::string& connections) {
  QProcess client;
  client.setWorkingDirectory(QString::fromStdString(dir.str()));
  client.setProgram(QStringLiteral(KELV_BINARY_DIR "/tools/gwclient/gwclient"));
  client.setArguments({QStringLiteral("--port"), QString::fromStdString(port), QStringLiteral("--func"),
                       QStringLiteral("5999"), QStringLiteral("--body"), QStringLiteral("x"),
                       QStringLiteral("--connections"), QString::fromStdString(connections),
                       QStringLiteral("--count"), QString::fromStdString(connections)});
  client.start();
  if (!client.waitForFinished(30000) || client.exitCode() != 0) return "gwclient failed: " +
                                                                      client.readAllStandardError().toStdString();
  return client.readAllStandardOutput().toStdString();
}

TEST(ClientCountProgram, FiveNineNineNineCountsBothListenersAndFallsBackAfterClientsClose) {
  test::TempDir dir;
  const std::string day = test::TodayText();
  auto dayLog = [&] { return test::DayLogsFrom(dir.path(), day); };
  std::string error;
  const std::string deploy = (dir / kDeploymentFileName).string();
  ASSERT_TRUE(WriteRandomDeployment(deploy, &error)) << error;

  QProcess upper;
  std::string syncPort;
  ASSERT_NO_FATAL_FAILURE(test::StartUpperSimWithSyncPort(upper, deploy, &syncPort));

  // Listening ports held until the gateway listens on them; the UDP ones kept
  // for this test and let go just before the service binds them.
  const test::HeldTcpPort holdA, holdB;
  test::ReservedUdpPort recvHold, sendHoldA, sendHoldB;
  const std::string portA = std::to_string(holdA.Port()), portB = std::to_string(holdB.Port());
  const std::string recvPort = std::to_string(recvHold.Port()), sendA = std::to_string(sendHoldA.Port()),
                    sendB = std::to_string(sendHoldB.Port());
  auto line = [](const std::string& name, const std::string& listen, const std::string& send) {
    return name + "|" + Gbk("本地地址") + "|" + listen + "|" + Gbk("不是PDA交易") + "|" + send + "|";
  };
  const std::string ini = (dir / "two.ini").string();
  test::WriteFile(ini, "[" + Gbk("实时回报") + "]\r\n" + Gbk("接收广播端口") + "=" + recvPort + "\r\n[" +
                           Gbk("服务时间") + "]\r\n" + Gbk("服务时间限制") + "=0\r\n[" + Gbk("本地侦听配置") +
                           "]\r\n" + Gbk("个数") + "=2\r\nConfig1=" + line("a", portA, sendA) +
                           "\r\nConfig2=" + line("b", portB, sendB) + "\r\n[" + Gbk("登录提示") + "]\r\n" +
                           Gbk("信息") + "=\r\n[XVParam]\r\nName=sim\r\nAddress=127.0.0.1\r\nPort=" + syncPort +
                           "\r\nBName=\r\nBAddress=\r\nBPort=8008\r\n");
  test::WriteFile(dir / "BasicConfig.ini", "[ConfigFileName]\r\nLastOpenConfigFileName=" + ini + "\r\n");

  QProcess gateway;
  test::PrepareGateway(gateway, dir.str());
  gateway.start();
  ASSERT_TRUE(gateway.waitForStarted(30000));
  auto stop = [&] {
    ::kill(static_cast<pid_t>(gateway.processId()), SIGTERM);
    gateway.waitForFinished(30000);
    upper.terminate();
    upper.waitForFinished(30000);
  };
  const bool up = WaitFor([&] { return dayLog().find(Gbk("程序启动")) != std::string::npos; });
  if (!up) stop();
  ASSERT_TRUE(up);

  for (auto* hold : {&recvHold, &sendHoldA, &sendHoldB}) hold->Release();
  std::string dogErr;
  const int dogCode = test::StartThroughWatchdog(dir.str(), &dogErr);
  if (dogCode != 0) stop();
  ASSERT_EQ(dogCode, 0) << dogErr;
  const std::string listeningB = Gbk("开始本地侦听，端口：") + portB;
  const bool serving = WaitFor([&] { return dayLog().find(listeningB) != std::string::npos; });
  if (!serving) stop();
  ASSERT_TRUE(serving) << GbkToUtf8(dayLog());

  // One client stays on listener a throughout.
  QTcpSocket held;
  held.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(std::stoi(portA)));
  ASSERT_TRUE(held.waitForConnected(10000));
  EXPECT_EQ(Ask5999(held), "x|1|500|");

  // A client of listener b counts the one of listener a too.
  const std::string fromB = RunClient(dir, portB, "1");
  EXPECT_NE(fromB.find("\nx|2|500|\n"), std::string::npos) << fromB;

  // Five more come to listener a and leave; the held client then sees the
  // count fall back to itself alone.
  const std::string fromA = RunClient(dir, portA, "5");
  EXPECT_EQ(fromA.find("gwclient failed"), std::string::npos) << fromA;
  std::string last;
  const bool fellBack = WaitFor([&] {
    last = Ask5999(held);
    return last == "x|1|500|";
  });
  EXPECT_TRUE(fellBack) << last;

  held.disconnectFromHost();
  stop();
  EXPECT_EQ(gateway.exitCode(), 0);
}

}  // namespace
}  // namespace kelv
