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
#include "tests/common/StoppedProcess.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/service/upper_road_e2e_test.h"

namespace kelv {
namespace {

// Short, so that the test does not wait the gateway's own silence limit.
constexpr int kSilenceMs = 1500;

// The test's clock, set before the window is made.
struct WithClock {
  test::ScopedClock clock;
};

class FrozenUpper : public WithClock, public UpperRoadTest {
 protected:
  void SetUp() override {
    clock.Set(2024, 3, 13, 10, 0, 0);
    comm32::DefaultLibrary().SetSilenceLimit(silenceMs);
    ASSERT_NO_FATAL_FAILURE(OpenRoad());
  }
  void TearDown() override {
    if (sim) ::kill(sim->Pid(), SIGCONT);
    CloseRoad();
    comm32::DefaultLibrary().SetSilenceLimit(comm32::kDefaultSilenceMs);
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

  // Once thawed: no further reply comes for the requests already answered,
  // and a new request is served.
  void ExpectNothingMoreThenServed() {
    Spin(300);
    EXPECT_EQ(client.bytesAvailable(), 0) << client.peek(200).toStdString();
    Send("5300", "0|1|880012|123456||");
    const std::string served = Reply();
    ASSERT_GE(served.size(), 80u);
    EXPECT_EQ(served[25], '0');
    EXPECT_NE(served.find("512345.67"), std::string::npos) << served;
  }

  // The link's silence limit; off unless a test is about it, so that the
  // expiries are not raced by the link's close.
  int silenceMs = 0;
};

TEST_F(FrozenUpper, RequestsInFlightEachGetOneAnswerEvenWhenTheirLateAnswersCome) {
  ASSERT_TRUE(test::StopProcess(sim->Pid()));
  const char* const accounts[] = {"880012", "880013", "880012", "880013", "880012"};
  for (const char* account : accounts) Send("5300", std::string("0|1|") + account + "|123456||");
  ASSERT_TRUE(WaitFor([&] { return PendingCount() == 5; }));

  // Past the age: each is answered at once that its outcome is unknown, in
  // request order, and the expiries make one log line, not one each.
  clock.SetTimeOfDay(10, 0, 9);
  w.Answers.ExpireWaiting();
  const std::string& unknown = Gbk("上级应答超时，结果未知请先查询");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string reply = Reply();
    ASSERT_EQ(reply.size(), 80u);
    EXPECT_EQ(reply.substr(21, 4), "5300");
    EXPECT_EQ(reply[25], '1');
    EXPECT_EQ(MessageText(reply), unknown);
  }
  EXPECT_EQ(PendingCount(), 0u);
  EXPECT_EQ(Count("上级应答超时，已答复请求结果未知，笔数：5"), 1);

  // Thawed: the five late answers come and find their requests answered.
  const int32_t processed = w.State.ProcessedCount;
  ASSERT_EQ(::kill(sim->Pid(), SIGCONT), 0);
  ASSERT_TRUE(WaitFor([&] { return w.State.ProcessedCount == processed + 5; }));
  ASSERT_NO_FATAL_FAILURE(ExpectNothingMoreThenServed());
}

class SilentUpperLink : public FrozenUpper {
 protected:
  SilentUpperLink() { silenceMs = kSilenceMs; }
};

// The frozen system's connection stays open and quiet: the link notices the
// silence, closes and reconnects; the requests sent on it are told at once
// that their outcome is unknown, each once.
TEST_F(SilentUpperLink, TheSilentLinkIsReconnectedAndItsRequestsAnsweredOnce) {
  ASSERT_TRUE(test::StopProcess(sim->Pid()));
  Send("5300", "0|1|880012|123456||");
  Send("5300", "0|1|880013|abc888||");
  ASSERT_TRUE(WaitFor([&] { return Count("连接中断，正在尝试重连") >= 1; }));
  const std::string& lost = Gbk("上级连接中断，结果未知请先查询");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string reply = Reply();
    ASSERT_EQ(reply.size(), 80u);
    EXPECT_EQ(reply[25], '1');
    EXPECT_EQ(MessageText(reply), lost);
  }
  EXPECT_EQ(PendingCount(), 0u);

  ASSERT_EQ(::kill(sim->Pid(), SIGCONT), 0);
  ASSERT_TRUE(WaitFor([&] { return w.UpperLink.Upper.LoginPending == 0 && !w.UpperLink.Reconnecting(); }));
  ASSERT_NO_FATAL_FAILURE(ExpectNothingMoreThenServed());
}

}  // namespace
}  // namespace kelv
