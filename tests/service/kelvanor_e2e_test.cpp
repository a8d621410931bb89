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
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

std::string DayLogOf(const test::TempDir& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir / "Log", ec))
    if (e.path().extension() == ".log") return test::ReadFile(e.path());
  return {};
}

// Waits for a condition without timing it: a generous bound only keeps a
// broken program from hanging the run.
template <typename F>
bool WaitFor(F&& f) {
  for (int i = 0; i < 600; ++i) {
    if (f()) return true;
    QThread::msleep(50);
  }
  return f();
}

void Start(QProcess& p, const test::TempDir& dir) {
  p.setProgram(QStringLiteral(KELV_BINARY_DIR "/service/kelvanor"));
  p.setWorkingDirectory(QString::fromStdString(dir.str()));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  p.setProcessEnvironment(env);
  p.start();
}

TEST(KelvanorProgram, FolderThatCannotBeMadeStopsTheProgram) {
  test::TempDir dir;
  test::WriteFile(dir / "Download", "a file where the folder should be");
  QProcess p;
  Start(p, dir);
  ASSERT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_NE(p.exitCode(), 0);
  const std::string err = p.readAllStandardError().toStdString();
  EXPECT_NE(err.find(dir.str() + "/Download"), std::string::npos) << err;
  EXPECT_EQ(DayLogOf(dir).find(Gbk("程序启动")), std::string::npos);
}

TEST(KelvanorProgram, StartsAndStopsCleanlyOnSigterm) {
  test::TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteRandomDeployment((dir / kDeploymentFileName).string(), &error)) << error;
  QProcess p;
  Start(p, dir);
  ASSERT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();

  const std::string started = Gbk("程序启动");
  const bool up = WaitFor([&] { return DayLogOf(dir).find(started) != std::string::npos; });
  if (!up) p.kill();
  ASSERT_TRUE(up) << "no start line";

  ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGTERM), 0);
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();

  EXPECT_EQ(test::ReadFile(dir / "BasicConfig.ini"), "[ConfigFileName]\r\nLastOpenConfigFileName=\r\n");
  for (const char* d : {"Log", "Entrust", "Download"}) EXPECT_TRUE(std::filesystem::is_directory(dir / d)) << d;
  const std::string log = DayLogOf(dir);
  const std::string time = "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]->";
  const QByteArray pattern = QByteArray::fromStdString("^" + time + started + "\r\n" + time + Gbk("程序退出") + "\r\n$");
  // Matched on the raw GBK bytes, read as Latin-1 so every byte stays one character.
  EXPECT_TRUE(QRegularExpression(QString::fromLatin1(pattern))
                  .match(QString::fromLatin1(QByteArray::fromStdString(log)))
                  .hasMatch())
      << log;
}

// Without a usable deployment file the program still starts (plain requests
// need none) and says why in the log, never quoting the file's values.
TEST(KelvanorProgram, MissingOrOpenDeploymentFileIsLogged) {
  for (bool present : {false, true}) {
    test::TempDir dir;
    if (present) {
      std::string error;
      ASSERT_TRUE(WriteRandomDeployment((dir / kDeploymentFileName).string(), &error)) << error;
      std::filesystem::permissions(dir / kDeploymentFileName, std::filesystem::perms::group_read,
                                   std::filesystem::perm_options::add);
    }
    QProcess p;
    Start(p, dir);
    ASSERT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
    const std::string refused = Gbk("部署设置文件不可用：");
    const bool logged = WaitFor([&] { return DayLogOf(dir).find(refused) != std::string::npos; });
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_TRUE(logged) << DayLogOf(dir);
    EXPECT_EQ(p.exitCode(), 0);
  }
}

}  // namespace
}  // namespace kelv
