#pragma once
// The whole gateway as a child process with the simulated upper system
// behind it, driven by gwclient: the fixture of the session tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Gbk.h"
#include "tests/common/GatewayConfig.h"
#include "tests/common/GatewayProcesses.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using test::BuiltProgram;
using test::kChildStartMs;
using test::PollUntil;

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + sep.size();
  }
}

// Lines of an answer text (CR LF ended), each cut into its "|"-ended fields.
// A body enciphered with cipher '1' keeps the blanks that filled its last
// block, so a tail of blanks alone is no line.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : Split(text, "\r\n")) {
    if (Trim(line).empty() || line == "|") continue;
    rows.push_back(Split(line, "|"));
  }
  return rows;
}

const std::vector<std::string>* RowWith(const std::vector<std::vector<std::string>>& rows, size_t field,
                                        const std::string& value) {
  for (const auto& r : rows)
    if (r.size() > field && Trim(r[field]) == value) return &r;
  return nullptr;
}

std::string Field(const std::vector<std::string>* row, size_t i) {
  return row != nullptr && i < row->size() ? row->at(i) : std::string("<missing>");
}

struct Answer {
  bool ok = false;  // gwclient ran and printed one reply
  std::string status, func, message, body;  // UTF-8
  std::string raw;
};

class SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    deploy_ = (dir_ / "Deployment.conf").string();
    ASSERT_NO_FATAL_FAILURE(test::MakeDeployment(deploy_));
  }

  void TearDown() override {
    for (QProcess* p : {&gateway_, &sim_}) test::KillChild(*p);
  }

  void StartUpperSim() {
    // The gateway reaches both upper links at one address and port; upper-sim
    // serves them together on --port.
    test::StartUpperSim(sim_,
                        {"--deploy", QString::fromStdString(deploy_), "--port", "0", "--log",
                         QString::fromStdString((dir_ / "upper-sim.log").string())},
                        &upperPort_);
  }

  // The configuration ini (GBK, CR LF) with one listener and the upper link,
  // and BasicConfig.ini naming it.
  // reqErrorLog turns on the request-error log of failed requests.
  void WriteConfig(uint16_t upperPort, bool reqErrorLog = false) {
    listenPort_ = listenHold_.Port();
    test::WriteGatewayIni(dir_.path(), {.file = "session.ini",
                                        .listener = "会话",
                                        .receivePort = broadcastHold_.Port(),
                                        .listenPort = listenPort_,
                                        .sendPort = sendHold_.Port(),
                                        .upperPort = upperPort,
                                        .misc = {"客户端最大连接数=500",
                                                 std::string("记录处理请求错误日志=") + (reqErrorLog ? "1" : "0")},
                                        .system = {"启用查询历史数据时间限制=0"},
                                        .loginControl = true});
  }

  // The date of the test, read once, and the gateway's day logs from then on.
  const std::string& Today() const { return today_; }
  std::string DayLog() { return test::GatewayDayLog(dir_.path(), today_); }
  std::string SimLog() { return test::ReadFile(dir_ / "upper-sim.log"); }
  bool DayLogHas(const char* utf8) { return DayLog().find(Gbk(utf8)) != std::string::npos; }

  void StartGateway() { test::StartGateway(gateway_, dir_.path(), today_); }

  void StartService() {
    test::StartServiceListening(dir_.path(), today_, listenPort_, broadcastHold_, sendHold_);
    // Orders and queries travel on the asynchronous link, usable once its login is through.
    ASSERT_TRUE(test::UpperLoggedIn(dir_ / "upper-sim.log")) << "no upper login: " << GbkToUtf8(DayLog()) << "\n"
                                                          << SimLog();
  }

  // One request through gwclient; fields are joined, each followed by "|".
  Answer Ask(const std::string& func, const std::vector<std::string>& fields, char cipher = '0',
             bool compress = false) {
    std::string body;
    for (const auto& f : fields) body += f + "|";
    QStringList args{"--port", QString::number(listenPort_), "--func", QString::fromStdString(func),
                     "--body", QString::fromStdString(body), "--cipher", QString(QChar(cipher)),
                     "--deploy", QString::fromStdString(deploy_), "--timeout", "20", "--json"};
    if (compress) args << "--compress";
    QProcess client;
    client.start(QString::fromStdString(BuiltProgram("tools/gwclient/gwclient")), args);
    Answer a;
    if (!client.waitForFinished(60000)) {
      client.kill();
      client.waitForFinished();
      return a;
    }
    a.raw = client.readAllStandardOutput().toStdString();
    const std::string err = client.readAllStandardError().toStdString();
    if (client.exitCode() != 0) {
      a.raw += "\nexit " + std::to_string(client.exitCode()) + ": " + err;
      return a;
    }
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(a.raw)).object();
    if (o.isEmpty()) return a;
    a.ok = true;
    a.status = o.value("status").toString().toStdString();
    a.func = o.value("func").toString().toStdString();
    a.message = o.value("message").toString().toStdString();
    a.body = o.value("body").toString().toStdString();
    return a;
  }

  // A control line to upper-sim, applied once the simulator acknowledges it.
  bool SimControl(const std::string& line) {
    sim_.write(QByteArray::fromStdString(line + "\n"));
    if (!sim_.waitForBytesWritten(kChildStartMs)) return false;
    const std::string ack = "CONTROL ok " + line;
    std::string out;
    while (out.find(ack) == std::string::npos) {
      if (!sim_.waitForReadyRead(kChildStartMs)) return false;
      out += sim_.readAllStandardOutput().toStdString();
    }
    return true;
  }

  int Terminate(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return -1;
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    if (!p.waitForFinished(kChildStartMs)) return -2;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3;
  }

  test::TempDir dir_;
  const std::string today_ = test::TodayText();
  std::string deploy_;
  QProcess sim_, gateway_;
  // The gateway's listening port is held until it listens there; its UDP
  // ports are kept for the test and let go just before the service binds them.
  test::HeldTcpPort listenHold_;
  test::ReservedUdpPort sendHold_, broadcastHold_;
  uint16_t upperPort_ = 0, listenPort_ = 0;
};

}  // namespace
}  // namespace kelv
