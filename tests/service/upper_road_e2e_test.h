#pragma once
// The upper road on loopback, the fixture of its end-to-end tests: a real
// listener of the gateway's window, the simulated upper system as a program
// on the asynchronous link, and a test client connected to the listener.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "service/Intake/ClientListener.h"
#include "service/Main/MainWindow.h"
#include "tests/common/SimProcess.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

const std::string kToken = "20240313A77";

bool WaitFor(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > 30000) return false;
    test::PumpService(5);
    QThread::msleep(1);
  }
  return true;
}

// Lets the loop run for a while (for checks that nothing arrives).
void Spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    test::PumpService(5);
    QThread::msleep(1);
  }
}

class UpperRoadTest : public ::testing::Test {
 protected:
  // The simulator started, the window listening and logged in upstream, the
  // client connected. ReqErrorLog turns on the request-error log.
  void OpenRoad(bool reqErrorLog = false) {
    const std::string deploy = folder.Path() + "/" + kDeploymentFileName;
    std::string error;
    ASSERT_TRUE(WriteRandomDeployment(deploy, &error)) << error;
    ASSERT_TRUE(LoadDeployment(deploy, &error)) << error;
    sim = std::make_unique<test::SimProcess>(
        std::vector<std::string>{"--deploy", deploy, "--async-port", "0", "--date-token", kToken});
    const std::string portLine = sim->WaitPrefix("ASYNC_PORT=");
    ASSERT_FALSE(portLine.empty());
    const int port = std::stoi(portLine.substr(11));
    ASSERT_FALSE(sim->WaitPrefix("READY").empty());

    w.SetPrompt(&prompt);
    w.FormCreate();
    ASSERT_TRUE(server.Listen(0));
    auto l = std::make_unique<TListenerConfig>();
    const std::string lp = server.ListenPortText();
    std::memcpy(l->ListenPort, lp.data(), std::min(lp.size(), sizeof l->ListenPort));
    l->Server = &server;
    w.State.Listeners.push_back(std::move(l));
    w.AttachListener(server);
    w.Intake.Settings.DateToken = kToken;
    w.State.ServiceState = '1';
    if (reqErrorLog) w.Answers.ReqErrorLogOn = true;

    auto cfg = std::make_shared<TUpperConfig>();
    cfg->SetAddress("127.0.0.1");
    cfg->Port = static_cast<uint16_t>(port);
    cfg->IsMain = 1;
    w.UpperLink.SetActiveUpper(cfg);
    w.UpperLink.ConnectUpper();
    ASSERT_TRUE(WaitFor([&] { return w.UpperLink.Upper.LoginPending == 0; }));

    client.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(std::stoi(lp)));
    ASSERT_TRUE(WaitFor([&] { return client.state() == QAbstractSocket::ConnectedState && server.ClientCount() == 1; }));
  }
  void CloseRoad() {
    w.State.ServiceState = '3';
    w.UpperLink.SetActiveUpper(nullptr);
    w.UpperLink.CloseUpper();
    SetDeployment(nullptr);
  }

  // One whole reply (header and the body its length names).
  std::string Reply() {
    std::string r;
    WaitFor([&] {
      const QByteArray b = client.readAll();
      got.append(b.constData(), static_cast<size_t>(b.size()));
      if (got.size() < 80) return false;
      const size_t len = static_cast<size_t>(std::stoi(got.substr(26, 5)));
      if (got.size() < 80 + len) return false;
      r = got.substr(0, 80 + len);
      got.erase(0, 80 + len);
      return true;
    });
    return r;
  }
  // The reply's message as a client reads it: up to the NUL that ends it.
  static std::string MessageText(const std::string& reply) {
    const std::string field = reply.substr(36, 32);
    return field.substr(0, field.find('\0'));
  }
  // Lines of the day's log file that hold the text.
  int Count(const std::string& utf8) {
    const std::string log = test::ReadFile(w.State.Log.DayLogFile());
    int n = 0;
    for (size_t at = log.find(Gbk(utf8)); at != std::string::npos; at = log.find(Gbk(utf8), at + 1)) ++n;
    return n;
  }
  // The link thread changes the pending list under its lock; the test reads
  // it the same way.
  size_t PendingCount() {
    TPendingList& list = *w.State.ConnList[0].Pending;
    std::lock_guard<std::mutex> guard(list.Lock);
    return list.Items.size();
  }

  test::InTempFolder folder;
  test::PromptDouble prompt{true};
  std::unique_ptr<test::SimProcess> sim;
  TfrmMain w;
  TWSocketServer server{w.State.Loop.Context()};
  QTcpSocket client;
  std::string got;
};

}  // namespace
}  // namespace kelv
