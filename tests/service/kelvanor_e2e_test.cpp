// The built program in an empty folder: starts, logs, and on SIGTERM closes
// as an operator answering Yes would, with exit code 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <filesystem>

#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/GatewayProcesses.h"
#include "tests/common/Ports.h"
#include "tests/common/TestLoop.h"
#include "tests/common/TestSupport.h"
#include "tests/common/WatchdogStart.h"

namespace kelv {
namespace {

// The program's day logs from the test's first day on.
class DayLog {
 public:
  explicit DayLog(const test::TempDir& dir) : dir_(dir), day_(test::TodayText()) {}
  std::string Text() const { return test::DayLogsFrom(dir_.path(), day_); }

 private:
  const test::TempDir& dir_;
  const std::string day_;
};

// Waits for a condition without timing it: a generous bound only keeps a
// broken program from hanging the run.
using test::WaitFor;

void Start(QProcess& p, const test::TempDir& dir) {
  test::PrepareGateway(p, dir.str());
  test::EndWithParent(p);
  p.start();
}

TEST(KelvanorProgram, FolderThatCannotBeMadeStopsTheProgram) {
  test::TempDir dir;
  const DayLog log(dir);
  test::WriteFile(dir / "Download", "a file where the folder should be");
  QProcess p;
  Start(p, dir);
  ASSERT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_NE(p.exitCode(), 0);
  const std::string err = p.readAllStandardError().toStdString();
  EXPECT_NE(err.find(dir.str() + "/Download"), std::string::npos) << err;
  EXPECT_EQ(log.Text().find(Gbk("程序启动")), std::string::npos);
}

TEST(KelvanorProgram, StartsAndStopsCleanlyOnSigtermAndOnSigint) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    test::TempDir dir;
    const DayLog dayLog(dir);
    std::string error;
    ASSERT_TRUE(WriteRandomDeployment((dir / kDeploymentFileName).string(), &error)) << error;
    QProcess p;
    Start(p, dir);
    ASSERT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();

    const std::string started = Gbk("程序启动");
    const bool up = WaitFor([&] { return dayLog.Text().find(started) != std::string::npos; });
    if (!up) p.kill();
    ASSERT_TRUE(up) << "no start line";

    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), signal), 0);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();

    EXPECT_EQ(test::ReadFile(dir / "BasicConfig.ini"), "[ConfigFileName]\r\nLastOpenConfigFileName=\r\n");
    for (const char* d : {"Log", "Entrust", "Download"}) EXPECT_TRUE(std::filesystem::is_directory(dir / d)) << d;
    const std::string log = dayLog.Text();
    const std::string time = "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]->";
    const QByteArray pattern =
        QByteArray::fromStdString("^" + time + started + "\r\n" + time + Gbk("程序退出") + "\r\n$");
    // Matched on the raw GBK bytes, read as Latin-1 so every byte stays one character.
    EXPECT_TRUE(QRegularExpression(QString::fromLatin1(pattern))
                    .match(QString::fromLatin1(QByteArray::fromStdString(log)))
                    .hasMatch())
        << log;
  }
}

// Without a usable deployment file the program still starts and says why in
// the log, in its code page (the reason is converted once, so no character
// turns into "?"), never quoting the file's values.
TEST(KelvanorProgram, MissingOrOpenDeploymentFileIsLogged) {
  for (bool present : {false, true}) {
    test::TempDir dir;
    const std::string path = (dir / kDeploymentFileName).string();
    const DayLog log(dir);
    if (present) {
      std::string error;
      ASSERT_TRUE(WriteRandomDeployment(path, &error)) << error;
      std::filesystem::permissions(dir / kDeploymentFileName, std::filesystem::perms::group_read,
                                   std::filesystem::perm_options::add);
    }
    QProcess p;
    Start(p, dir);
    ASSERT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
    const std::string line = Gbk("部署设置文件不可用：") + Gbk("部署文件 ") + path +
                             (present ? Gbk(" 的权限允许其他用户访问，拒绝使用（应为0600）") : Gbk(" 不存在")) +
                             "\r\n";
    const bool logged = WaitFor([&] { return log.Text().find(line) != std::string::npos; });
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_TRUE(logged) << GbkToUtf8(log.Text());
    EXPECT_EQ(log.Text().find('?'), std::string::npos) << GbkToUtf8(log.Text());
    EXPECT_EQ(p.exitCode(), 0);
  }
}

// A configuration damaged by a NUL byte, or saved as UTF-16, is refused at
// the program's start with its name and line, and the start writes nothing
// to it: after a start and a stop it holds the same bytes.
TEST(KelvanorProgram, ConfigurationThatIsNotGbkTextIsLeftAsItWas) {
  const std::string gbk = "[" + Gbk("实时回报") + "]\r\n" + Gbk("接收广播端口") + "=9001\r\n[" + Gbk("本地侦听配置") +
                          "]\r\n" + Gbk("个数") + "=1\r\nConfig1=a|" + Gbk("本地地址") + "|9002|" +
                          Gbk("不是PDA交易") + "|9003|\r\n";
  std::string nul = gbk + "[XVParam]\r\nName=sim\r\nAddress=127.0.0.1\r\nPort=8008\r\n";
  nul.insert(nul.find("Config1"), 1, '\0');
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("[XVParam]\r\nName=sim\r\nAddress=127.0.0.1\r\nPort=8008\r\n")) utf16 += {c, '\0'};
  struct Case {
    const char* name;
    std::string bytes;
    int line;
  } cases[] = {{"NUL byte", nul, 5}, {"UTF-16", utf16, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const DayLog dayLog(dir);
    std::string error;
    ASSERT_TRUE(WriteRandomDeployment((dir / kDeploymentFileName).string(), &error)) << error;
    const std::string ini = (dir / "damaged.ini").string();
    test::WriteFile(ini, c.bytes);
    test::WriteFile(dir / "BasicConfig.ini", "[ConfigFileName]\r\nLastOpenConfigFileName=" + ini + "\r\n");
    QProcess p;
    Start(p, dir);
    ASSERT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
    const std::string refused = Gbk("读配置文件失败：") + ini + Gbk("：第") + std::to_string(c.line) + Gbk("行");
    const bool logged = WaitFor([&] { return dayLog.Text().find(refused) != std::string::npos; });
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_TRUE(logged) << GbkToUtf8(dayLog.Text());
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(test::ReadFile(ini), c.bytes);
  }
}

// The program with a sample configuration: its caption names the file, the
// load logs no error, the watchdog's request starts the service against the
// simulated upper system, and a client gets the local 5999 answer.
TEST(KelvanorProgram, WatchdogStartsTheServiceAndAClientIsAnswered) {
  test::TempDir dir;
  const DayLog dayLog(dir);
  std::string error;
  const std::string deploy = (dir / kDeploymentFileName).string();
  ASSERT_TRUE(WriteRandomDeployment(deploy, &error)) << error;

  QProcess upper;
  std::string syncPort;
  ASSERT_NO_FATAL_FAILURE(test::StartUpperSimWithSyncPort(upper, deploy, &syncPort));

  // The listener's port is held until the gateway listens on it; the UDP
  // ones are kept for this test and let go just before the service binds them.
  const test::HeldTcpPort listenHold;
  test::ReservedUdpPort recvHold, sendHold;
  const std::string port = std::to_string(listenHold.Port());
  const std::string recvPort = std::to_string(recvHold.Port());
  const std::string sendPort = std::to_string(sendHold.Port());

  const std::string ini = (dir / "sample.ini").string();
  test::WriteFile(ini, "[" + Gbk("实时回报") + "]\r\n" + Gbk("接收广播端口") + "=" + recvPort + "\r\n[" +
                           Gbk("服务时间") + "]\r\n" + Gbk("服务时间限制") + "=0\r\n[" + Gbk("本地侦听配置") +
                           "]\r\n" + Gbk("个数") + "=1\r\nConfig1=e2e|" + Gbk("本地地址") + "|" + port + "|" +
                           Gbk("不是PDA交易") + "|" + sendPort + "|\r\n[" + Gbk("登录提示") + "]\r\n" + Gbk("信息") +
                           "=\r\n[XVParam]\r\nName=sim\r\nAddress=127.0.0.1\r\nPort=" + syncPort +
                           "\r\nBName=\r\nBAddress=\r\nBPort=8008\r\n");
  test::WriteFile(dir / "BasicConfig.ini", "[ConfigFileName]\r\nLastOpenConfigFileName=" + ini + "\r\n");

  QProcess p;
  qputenv("KELVANOR_PRINT_CAPTION", "1");
  Start(p, dir);
  qunsetenv("KELVANOR_PRINT_CAPTION");
  ASSERT_TRUE(p.waitForStarted(30000));
  std::string out;
  const bool captioned = WaitFor([&] {
    p.waitForReadyRead(50);
    out += p.readAllStandardOutput().toStdString();
    return out.find("caption: ") != std::string::npos && out.find('\n', out.find("caption: ")) != std::string::npos;
  });
  auto stop = [&] {
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    p.waitForFinished(30000);
    upper.terminate();
    upper.waitForFinished(30000);
  };
  if (!captioned) stop();
  ASSERT_TRUE(captioned) << out;
  EXPECT_NE(out.find("QuorvaneIlvastro(Ver"), std::string::npos) << out;
  EXPECT_NE(out.find(")---[" + ini + "]"), std::string::npos) << out;

  // The start binds the UDP ports: it goes only after they are let go.
  recvHold.Release();
  sendHold.Release();
  std::string dogErr;
  EXPECT_EQ(test::StartThroughWatchdog(dir.str(), &dogErr), 0) << dogErr;
  const std::string listening = Gbk("开始本地侦听，端口：") + port;
  const std::string sending = Gbk("发送本地广播准备完毕，端口：") + sendPort;
  EXPECT_TRUE(WaitFor([&] { return dayLog.Text().find(sending) != std::string::npos; })) << dayLog.Text();
  EXPECT_NE(dayLog.Text().find(listening), std::string::npos);

  QProcess client;
  client.setWorkingDirectory(QString::fromStdString(dir.str()));
  client.setProgram(QStringLiteral(KELV_BINARY_DIR "/tools/gwclient/gwclient"));
  client.setArguments({QStringLiteral("--port"), QString::fromStdString(port), QStringLiteral("--func"),
                       QStringLiteral("5999"), QStringLiteral("--body"), QStringLiteral("x")});
  test::EndWithParent(client);
  client.start();
  ASSERT_TRUE(client.waitForFinished(30000));
  EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
  const std::string reply = client.readAllStandardOutput().toStdString();
  EXPECT_NE(reply.find("Status=0 FuncId=5999"), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.find('\n') + 1), "x|1|500|\n") << reply;

  stop();
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(upper.exitCode(), 0);
  // A stop by signal saves the configuration in use, as closing the window does.
  EXPECT_EQ(test::ReadFile(dir / "BasicConfig.ini"), "[ConfigFileName]\r\nLastOpenConfigFileName=" + ini + "\r\n");
  const std::string log = dayLog.Text();
  // No error in the load nor in the start: every line is one of these.
  for (const char* line : {"启动线程失败", "启动服务错误", "请检查", "未知系统错误", "部署设置文件不可用", "无法打开"})
    EXPECT_EQ(log.find(Gbk(line)), std::string::npos) << line << "\n" << GbkToUtf8(log);
  EXPECT_NE(log.find(Gbk("停止服务")), std::string::npos);
}

}  // namespace
}  // namespace kelv
