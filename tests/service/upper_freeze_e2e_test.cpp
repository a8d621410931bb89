// A frozen upper system (the simulator stopped by SIGSTOP: its connection
// stays open, nothing comes back) end to end: a real listener of the
// gateway's window, the simulator as a program on the asynchronous link and a
// test client. Every request in flight gets one answer, the silent link is
// noticed and reconnected, and the thawed system serves again.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <cstring>
#include <functional>
#include <mutex>

#include "messaging/NewFunction.h"
#include "platform/AsyncLink.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "service/Intake/ClientListener.h"
#include "service/Main/MainWindow.h"
#include "tests/common/SimProcess.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

const std::string kToken = "20240313A77";
// Short, so that the test does not wait the gateway's own silence limit.
constexpr int kSilenceMs = 1500;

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

void Spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    test::PumpService(5);
    QThread::msleep(1);
  }
}

class FrozenUpper : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.Set(2024, 3, 13, 10, 0, 0);
    comm32::DefaultLibrary().SetSilenceLimit(silenceMs);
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
  void TearDown() override {
    if (sim) ::kill(sim->Pid(), SIGCONT);
    w.State.ServiceState = '3';
    w.UpperLink.SetActiveUpper(nullptr);
    w.UpperLink.CloseUpper();
    comm32::DefaultLibrary().SetSilenceLimit(comm32::kDefaultSilenceMs);
    SetDeployment(nullptr);
  }

  void Send(const std::string& funcId, const std::string& body) {
    std::string h(80, ' ');
    h[0] = '\x01';
    h[5] = '0';
    h[19] = '0';
    h.replace(21, 4, funcId);
    h.replace(26, 5, PadLeftWith(std::to_string(body.size()), " ", 5));
    h.replace(31, 5, "    3");
    const std::string msg = h + body;
    client.write(msg.data(), static_cast<qint64>(msg.size()));
    client.flush();
  }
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
  size_t PendingCount() {
    TPendingList& list = *w.State.ConnList[0].Pending;
    std::lock_guard<std::mutex> g(list.Lock);
    return list.Items.size();
  }
  int Count(const std::string& utf8) {
    const std::string log = test::ReadFile(w.State.Log.DayLogFile());
    int n = 0;
    for (size_t at = log.find(Gbk(utf8)); at != std::string::npos; at = log.find(Gbk(utf8), at + 1)) ++n;
    return n;
  }

  // The link's silence limit; off unless a test is about it, so that the
  // expiries are not raced by the link's close.
  int silenceMs = 0;
  test::ScopedClock clock;
  test::InTempFolder folder;
  test::PromptDouble prompt{true};
  std::unique_ptr<test::SimProcess> sim;
  TfrmMain w;
  TWSocketServer server{w.State.Loop.Context()};
  QTcpSocket client;
  std::string got;
};

TEST_F(FrozenUpper, RequestsInFlightEachGetOneAnswerEvenWhenTheirLateAnswersCome) {
  ASSERT_EQ(::kill(sim->Pid(), SIGSTOP), 0);
  const char* const accounts[] = {"880012", "880013", "880012", "880013", "880012"};
  for (const char* account : accounts) Send("5300", std::string("0|1|") + account + "|123456||");
  ASSERT_TRUE(WaitFor([&] { return PendingCount() == 5; }));

  // Past the age: each is answered at once that its outcome is unknown, in
  // request order, and the expiries make one log line, not one each.
  clock.SetTimeOfDay(10, 0, 9);
  w.Answers.ExpireWaiting();
  const std::string& unknown = Gbk("上级应答超时，请求结果未知，请查询后再试！");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string reply = Reply();
    ASSERT_EQ(reply.size(), 80u);
    EXPECT_EQ(reply.substr(21, 4), "5300");
    EXPECT_EQ(reply[25], '1');
    // The message field carries the first 31 bytes of the text.
    EXPECT_EQ(reply.substr(36, 30), unknown.substr(0, 30));
  }
  EXPECT_EQ(PendingCount(), 0u);
  EXPECT_EQ(Count("上级应答超时，已答复请求结果未知，笔数：5"), 1);

  // Thawed: the five late answers come and find their requests answered.
  const int32_t processed = w.State.ProcessedCount;
  ASSERT_EQ(::kill(sim->Pid(), SIGCONT), 0);
  ASSERT_TRUE(WaitFor([&] { return w.State.ProcessedCount == processed + 5; }));
  Spin(300);
  EXPECT_EQ(client.bytesAvailable(), 0) << client.peek(200).toStdString();
  Send("5300", "0|1|880012|123456||");
  const std::string served = Reply();
  ASSERT_GE(served.size(), 80u);
  EXPECT_EQ(served[25], '0');
  EXPECT_NE(served.find("512345.67"), std::string::npos) << served;
}

class SilentUpperLink : public FrozenUpper {
 protected:
  SilentUpperLink() { silenceMs = kSilenceMs; }
};

// The frozen system's connection stays open and quiet: the link notices the
// silence, closes and reconnects; the requests sent on it are told at once
// that their outcome is unknown, each once.
TEST_F(SilentUpperLink, TheSilentLinkIsReconnectedAndItsRequestsAnsweredOnce) {
  ASSERT_EQ(::kill(sim->Pid(), SIGSTOP), 0);
  Send("5300", "0|1|880012|123456||");
  Send("5300", "0|1|880013|abc888||");
  ASSERT_TRUE(WaitFor([&] { return Count("连接中断，正在尝试重连") >= 1; }));
  const std::string& lost = Gbk("上级连接中断，请求结果未知，请查询后再试！");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string reply = Reply();
    ASSERT_EQ(reply.size(), 80u);
    EXPECT_EQ(reply[25], '1');
    EXPECT_EQ(reply.substr(36, 30), lost.substr(0, 30));
  }
  EXPECT_EQ(PendingCount(), 0u);

  ASSERT_EQ(::kill(sim->Pid(), SIGCONT), 0);
  ASSERT_TRUE(WaitFor([&] { return w.UpperLink.Upper.LoginPending == 0 && !w.UpperLink.Reconnecting(); }));
  Spin(300);
  EXPECT_EQ(client.bytesAvailable(), 0) << client.peek(200).toStdString();
  Send("5300", "0|1|880012|123456||");
  const std::string served = Reply();
  ASSERT_GE(served.size(), 80u);
  EXPECT_EQ(served[25], '0');
  EXPECT_NE(served.find("512345.67"), std::string::npos) << served;
}

}  // namespace
}  // namespace kelv
