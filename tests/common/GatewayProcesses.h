#pragma once
// The built gateway and the simulated upper system as child processes of an
// end-to-end test: their start, the waits on what they log, and their end.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Gbk.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"
#include "tests/common/WatchdogStart.h"

namespace kelv::test {

// A 5999 (ping) request with the body "x|": the gateway answers it itself.
inline std::string Request5999() {
  std::string head(80, ' ');
  head[0] = 1;
  head[5] = '0';
  head[19] = '0';
  head.replace(21, 4, "5999");
  head.replace(26, 5, "    2");
  return head + "x|";
}

// How long a child may take to start or to end.
inline constexpr int kChildStartMs = 30000;

inline std::string BuiltProgram(const std::string& rel) { return std::string(KELV_BINARY_DIR) + "/" + rel; }

// Waits for a condition without timing it, looking every 50 ms: the bound
// only keeps a broken program from hanging the run.
template <typename F>
bool PollUntil(F&& cond, int rounds = 600) {
  for (int i = 0; i < rounds; ++i) {
    if (cond()) return true;
    QThread::msleep(50);
  }
  return cond();
}

// A deployment file at Deploy, as mkdeploy writes it.
inline void MakeDeployment(const std::string& deploy) {
  QProcess mk;
  mk.start(QString::fromStdString(BuiltProgram("tools/mkdeploy/mkdeploy")), {QString::fromStdString(deploy)});
  ASSERT_TRUE(mk.waitForFinished(kChildStartMs));
  ASSERT_EQ(mk.exitCode(), 0) << mk.readAllStandardError().toStdString();
}

// Starts upper-sim with Args and reads its output up to READY; *Port is the
// port of its PORT= line.
inline void StartUpperSim(QProcess& sim, const QStringList& args, uint16_t* port) {
  sim.setProgram(QString::fromStdString(BuiltProgram("tools/upper-sim/upper-sim")));
  sim.setArguments(args);
  sim.start();
  ASSERT_TRUE(sim.waitForStarted(kChildStartMs)) << sim.errorString().toStdString();
  std::string out;
  while (out.find("READY\n") == std::string::npos) {
    ASSERT_TRUE(sim.waitForReadyRead(kChildStartMs)) << "upper-sim: " << out
                                                     << sim.readAllStandardError().toStdString();
    out += sim.readAllStandardOutput().toStdString();
  }
  *port = 0;
  for (size_t at = 0; at < out.size() && *port == 0; at = out.find('\n', at) + 1) {
    if (out.compare(at, 5, "PORT=") == 0) *port = static_cast<uint16_t>(std::stoi(out.substr(at + 5)));
    if (out.find('\n', at) == std::string::npos) break;
  }
  ASSERT_GT(*port, 0) << out;
}

// Starts upper-sim, ended with this process, serving both its links on ports
// of its choosing, and waits for its READY; *SyncPort is the synchronous
// link's port, as text.
inline void StartUpperSimWithSyncPort(QProcess& upper, const std::string& deploy, std::string* syncPort) {
  upper.setProgram(QString::fromStdString(BuiltProgram("tools/upper-sim/upper-sim")));
  upper.setArguments({QStringLiteral("--deploy"), QString::fromStdString(deploy), QStringLiteral("--async-port"),
                      QStringLiteral("0"), QStringLiteral("--sync-port"), QStringLiteral("0")});
  EndWithParent(upper);
  upper.start();
  ASSERT_TRUE(upper.waitForStarted(kChildStartMs));
  std::string upperOut;
  ASSERT_TRUE(PollUntil([&] {
    upper.waitForReadyRead(50);
    upperOut += upper.readAllStandardOutput().toStdString();
    return upperOut.find("READY") != std::string::npos;
  })) << upperOut;
  // Not "ASYNC_PORT=", which holds the same letters.
  const size_t at = upperOut.find("\nSYNC_PORT=");
  ASSERT_NE(at, std::string::npos) << upperOut;
  *syncPort = upperOut.substr(at + 11, upperOut.find('\n', at + 1) - at - 11);
}

// Makes Gateway the built kelvanor, run in Dir without a screen; not yet started.
inline void PrepareGateway(QProcess& gateway, const std::string& dir) {
  gateway.setProgram(QString::fromStdString(BuiltProgram("service/kelvanor")));
  gateway.setWorkingDirectory(QString::fromStdString(dir));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  gateway.setProcessEnvironment(env);
}

// The gateway's day logs in Dir from the day Today on, and whether they hold
// a line (given in UTF-8).
inline std::string GatewayDayLog(const std::filesystem::path& dir, const std::string& today) {
  return DayLogsFrom(dir, today);
}
inline bool GatewayDayLogHas(const std::filesystem::path& dir, const std::string& today, const std::string& utf8) {
  return GatewayDayLog(dir, today).find(Utf8ToGbk(utf8)) != std::string::npos;
}

// Waits for the gateway in Dir to log its start.
inline void AwaitGatewayStart(const std::filesystem::path& dir, const std::string& today, int rounds = 600) {
  ASSERT_TRUE(PollUntil([&] { return GatewayDayLogHas(dir, today, "程序启动"); }, rounds))
      << "no start line: " << GbkToUtf8(GatewayDayLog(dir, today));
}

// Starts the built gateway in Dir and waits for it to log its start.
inline void StartGateway(QProcess& gateway, const std::filesystem::path& dir, const std::string& today) {
  PrepareGateway(gateway, dir.string());
  gateway.start();
  ASSERT_TRUE(gateway.waitForStarted(kChildStartMs)) << gateway.errorString().toStdString();
  ASSERT_NO_FATAL_FAILURE(AwaitGatewayStart(dir, today));
}

// The watchdog's start request to the gateway in Dir, and the wait for it to
// listen on ListenPort.
inline void StartServiceListening(const std::filesystem::path& dir, const std::string& today, uint16_t listenPort,
                                  int rounds = 600) {
  std::string err;
  ASSERT_EQ(StartThroughWatchdog(dir.string(), &err), 0) << err;
  const std::string listening = "开始本地侦听，端口：" + std::to_string(listenPort);
  ASSERT_TRUE(PollUntil([&] { return GatewayDayLogHas(dir, today, listening); }, rounds))
      << GbkToUtf8(GatewayDayLog(dir, today));
}

// The same, letting go first of the UDP ports kept for the gateway's
// receiving and sending sockets, which its service binds.
inline void StartServiceListening(const std::filesystem::path& dir, const std::string& today, uint16_t listenPort,
                                  ReservedUdpPort& receive, ReservedUdpPort& send, int rounds = 600) {
  receive.Release();
  send.Release();
  StartServiceListening(dir, today, listenPort, rounds);
}

// Waits for the gateway's login to upper-sim, as upper-sim logs it in SimLog.
inline bool UpperLoggedIn(const std::filesystem::path& simLog, int rounds = 600) {
  return PollUntil([&] { return ReadFile(simLog).find("\tlogged-in") != std::string::npos; }, rounds);
}

// Ends a child at once.
inline void KillChild(QProcess& p) {
  if (p.state() == QProcess::NotRunning) return;
  p.kill();
  p.waitForFinished(kChildStartMs);
}

// Asks a child to end (SIGTERM) and kills it should it not.
inline void EndChild(QProcess& p) {
  if (p.state() == QProcess::NotRunning) return;
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  if (!p.waitForFinished(kChildStartMs)) p.kill();
  p.waitForFinished(kChildStartMs);
}

// A child program whose standard output the test reads line by line as it
// comes; killed, should it still run, when the object goes.
class ChildProgram {
 public:
  ChildProgram() = default;
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram() { KillChild(p_); }

  void Start(const std::string& bin, const QStringList& args) {
    p_.setProgram(QString::fromStdString(bin));
    p_.setArguments(args);
    p_.start();
    ASSERT_TRUE(p_.waitForStarted(kChildStartMs)) << p_.errorString().toStdString();
  }
  // Takes in what the program has written, waiting up to Ms for more.
  void Pump(int ms = 20) {
    if (p_.state() != QProcess::NotRunning) p_.waitForReadyRead(ms);
    out_ += p_.readAllStandardOutput().toStdString();
  }
  // The first whole line starting with Prefix, waiting for it a bounded
  // while; empty when none came.
  std::string WaitLine(const std::string& prefix, int rounds = 600) {
    for (int i = 0; i < rounds; ++i) {
      for (size_t from = 0, at; (at = out_.find('\n', from)) != std::string::npos; from = at + 1)
        if (out_.compare(from, prefix.size(), prefix) == 0) return out_.substr(from, at - from);
      if (p_.state() == QProcess::NotRunning && i > 0) break;
      Pump(50);
    }
    return {};
  }
  // The rest of the line starting with Prefix after the first Skip such
  // lines, waiting for it a bounded while; nullopt when none came.
  std::optional<std::string> WaitRest(const std::string& prefix, size_t skip = 0, int rounds = 1200) {
    for (int i = 0; i < rounds; ++i) {
      const auto got = LinesWith(prefix);
      if (got.size() > skip) return got[skip];
      if (p_.state() == QProcess::NotRunning && i > 0) break;
      Pump(50);
    }
    return std::nullopt;
  }
  // The rests of the whole lines so far that start with Prefix.
  std::vector<std::string> LinesWith(const std::string& prefix) const {
    std::vector<std::string> got;
    for (size_t from = 0, at; (at = out_.find('\n', from)) != std::string::npos; from = at + 1)
      if (out_.compare(from, prefix.size(), prefix) == 0)
        got.push_back(out_.substr(from + prefix.size(), at - from - prefix.size()));
    return got;
  }
  bool Has(const std::string& text) const { return out_.find(text) != std::string::npos; }
  bool Write(const std::string& line) {
    p_.write(QByteArray::fromStdString(line + "\n"));
    return p_.waitForBytesWritten(kChildStartMs);
  }
  // SIGTERM, then the exit code: -2 when it did not end, -3 when it crashed.
  int Terminate() {
    if (p_.state() == QProcess::NotRunning) return p_.exitCode();
    ::kill(static_cast<pid_t>(p_.processId()), SIGTERM);
    if (!p_.waitForFinished(kChildStartMs)) return -2;
    Pump(0);
    return p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -3;
  }
  std::string Err() { return p_.readAllStandardError().toStdString(); }
  const std::string& Out() const { return out_; }
  QProcess& Process() { return p_; }

 private:
  QProcess p_;
  std::string out_;
};

// Starts the built gateway in Dir as a ChildProgram and waits for it to log
// its start.
inline void StartGateway(ChildProgram& gateway, const std::filesystem::path& dir, const std::string& today,
                         int rounds = 600) {
  PrepareGateway(gateway.Process(), dir.string());
  gateway.Start(BuiltProgram("service/kelvanor"), {});
  ASSERT_NO_FATAL_FAILURE(AwaitGatewayStart(dir, today, rounds));
}

}  // namespace kelv::test
