// The window thread's handlers of the link's messages over a library double:
// the login request, the wait after an error and the reconnect's passes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "service/Answers/SendAnswers.h"
#include "service/AsyncUpper/LinkWindow.h"
#include "service/Config/uRCXVParam.h"
#include "tests/service/answers_fakes_test.h"
#include "tests/service/asyncupper_fakes_test.h"

namespace kelv {
namespace {

bool WaitFor(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > 20000) return false;
    test::PumpService(5);
    QThread::msleep(1);
  }
  return true;
}

// Runs the service loop until it has nothing left to do; false when it
// still had work after Ms milliseconds.
bool RunUntilIdle(TServiceLoop& loop, int ms) {
  asio::io_context& context = loop.Context();
  context.restart();
  context.run_for(std::chrono::milliseconds(ms));
  const bool idle = context.stopped();
  context.restart();
  return idle;
}

class LinkWindowTest : public test::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    state.ServiceState = '1';
    auto cfg = std::make_shared<TUpperConfig>();
    cfg->SetAddress("10.0.0.1");
    cfg->Port = 9001;
    cfg->IsMain = 1;
    link.SetActiveUpper(cfg);
    param.Address = "10.0.0.1";
    param.Port = 9001;
    param.BAddress = "10.0.0.2";
    param.BPort = 9002;
    link.UpperParam = [this] { return &param; };
    link.RemakeWorker = [this] { ++remakes; };
  }
  int Count(const std::string& utf8) {
    std::lock_guard<std::mutex> g(view.lock);
    int n = 0;
    for (const auto& l : view.lines) n += l.find(Gbk(utf8)) != std::string::npos;
    return n;
  }

  test::FakeLibraries libs;
  TAnswerSender answers{state};
  TUpperLinkWindow link{state, answers, libs};
  TRCXVParam param{""};
  int remakes = 0;
};

TEST_F(LinkWindowTest, ConnectedSendsTheLoginRequest) {
  link.WMUpperConnected(5);
  ASSERT_EQ(libs.sends.size(), 1u);
  EXPECT_EQ(libs.sends[0].first, 5);
  EXPECT_EQ(libs.sends[0].second, "LOGINREQ");
  EXPECT_EQ(libs.lengthIn, 2048);
  EXPECT_EQ(state.LoginReqLen, 8);

  libs.sendResult = -1;
  link.WMUpperConnected(5);
  ASSERT_EQ(view.prompt.questions.size(), 1u);
  EXPECT_EQ(view.prompt.questions[0], Gbk("连接错误"));

  libs.loginReqOk = false;
  link.WMUpperConnected(5);
  EXPECT_EQ(view.prompt.questions.back(), "GenerateLoginReq error!no secret");

  // Logged in already: nothing.
  link.Upper.LoginPending = 0;
  link.WMUpperConnected(5);
  EXPECT_EQ(libs.sends.size(), 2u);
}

TEST_F(LinkWindowTest, ErrorWaitClosesOnlyTheConnectionItWasAbout) {
  link.Upper.LoginPending = 1;
  link.Upper.UpperHandle = 9;
  link.WMUpperError(9);
  EXPECT_TRUE(link.WaitingAfterError());
  link.Upper.LoginPending = 0;
  ASSERT_TRUE(WaitFor([&] { return !link.WaitingAfterError(); }));
  EXPECT_EQ(libs.deleted, std::vector<int32_t>{9});

  // An error of an older connection leaves the new one alone.
  link.Upper.LoginPending = 1;
  link.WMUpperError(4);
  link.Upper.LoginPending = 0;
  ASSERT_TRUE(WaitFor([&] { return !link.WaitingAfterError(); }));
  EXPECT_EQ(libs.deleted.size(), 1u);

  // Stopped: nothing waits.
  state.ServiceState = '3';
  link.WMUpperError(9);
  EXPECT_FALSE(link.WaitingAfterError());
}

TEST_F(LinkWindowTest, ReconnectSwitchesLinksEveryThirdPassAndEndsOnLogin) {
  link.Upper.LoginPending = 1;
  link.WMUpperDisconnected(7);
  EXPECT_TRUE(link.Reconnecting());
  EXPECT_EQ(Count("连接中断，正在尝试重连"), 1);
  ASSERT_EQ(libs.connects.size(), 1u);
  EXPECT_EQ(libs.connects[0].second, "10.0.0.1:9001");
  // Another loss while reconnecting is taken in, not a second loop.
  link.WMUpperDisconnected(7);
  EXPECT_EQ(libs.connects.size(), 1u);

  ASSERT_TRUE(WaitFor([&] { return libs.connects.size() == 3; }));
  EXPECT_EQ(remakes, 1);
  EXPECT_EQ(Count("正在尝试使用备用连接..."), 1);
  EXPECT_EQ(libs.connects[2].second, "10.0.0.2:9002");
  EXPECT_EQ(link.Upper.ActiveUpper()->IsMain, 0);

  link.Upper.LoginPending = 0;
  ASSERT_TRUE(WaitFor([&] { return !link.Reconnecting(); }));
  EXPECT_EQ(Count("重新建立连接成功！"), 1);
  EXPECT_EQ(Count("连接中断，正在尝试重连"), 3);
}

TEST_F(LinkWindowTest, StopDuringTheReconnectEndsItQuietly) {
  link.Upper.LoginPending = 1;
  link.WMUpperDisconnected(7);
  ASSERT_TRUE(link.Reconnecting());
  state.ServiceState = '3';
  link.SetActiveUpper(nullptr);
  link.CloseUpper();
  EXPECT_FALSE(link.Reconnecting());
  // A reconnect still under way keeps its timer armed: the loop would never
  // run out of work, and its next pass (a second or so on) would connect.
  EXPECT_TRUE(RunUntilIdle(state.Loop, 20000));
  EXPECT_EQ(libs.connects.size(), 1u);
  EXPECT_EQ(Count("重新建立连接成功！"), 0);

  // The stop may also come between two ticks without CloseUpper.
  state.ServiceState = '1';
  link.Upper.LoginPending = 1;
  link.WMUpperDisconnected(7);
  state.ServiceState = '3';
  ASSERT_TRUE(WaitFor([&] { return !link.Reconnecting(); }));
  EXPECT_EQ(Count("重新建立连接成功！"), 0);
}

TEST_F(LinkWindowTest, LoginDoneOpensOnlyBeforeTheServiceRuns) {
  link.WMUpperLoginDone(7);
  EXPECT_TRUE(libs.connects.empty());
  state.ServiceState = '3';
  link.WMUpperLoginDone(7);
  EXPECT_EQ(libs.connects.size(), 1u);
  link.SetActiveUpper(nullptr);
  link.WMUpperLoginDone(7);
  EXPECT_EQ(libs.connects.size(), 1u);
}

// A start that fails and stops before the loop reads the link's connect
// message: the message is of a link that is gone, and no login is sent on
// it (nor does the operator see a connection error).
TEST_F(LinkWindowTest, MessagesOfALinkClosedSinceAreIgnored) {
  link.ConnectUpper();
  ASSERT_EQ(libs.connects.size(), 1u);
  link.Upper.OnUpperConnected(1, 7, 0, 0);
  link.Upper.OnUpperStatus(0, 0, 7, kUpperConnectError, 0);
  state.ServiceState = '3';
  link.SetActiveUpper(nullptr);
  link.CloseUpper();
  link.Upper.OnUpperDisconnected(7, 0);
  libs.sendResult = -1;

  // The link of the next start: its own message is handled, after the stale
  // ones, which were posted first.
  state.ServiceState = '1';
  auto cfg = std::make_shared<TUpperConfig>();
  cfg->SetAddress("10.0.0.1");
  cfg->Port = 9001;
  link.SetActiveUpper(cfg);
  libs.sendResult = 0;
  link.ConnectUpper();
  link.Upper.OnUpperConnected(1, 8, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return !libs.sends.empty(); }));
  ASSERT_EQ(libs.sends.size(), 1u);
  EXPECT_EQ(libs.sends[0].first, 8);
  EXPECT_TRUE(view.prompt.questions.empty());
  EXPECT_FALSE(link.WaitingAfterError());
}

// An error of the worker's remaking (a backup link whose settings the link
// client refuses) never leaves the reconnect marked as running with no timer.
TEST_F(LinkWindowTest, RemakeErrorDoesNotLeaveTheReconnectStuck) {
  bool thrown = false;
  size_t connectsAtThrow = 0;
  link.RemakeWorker = [&] {
    thrown = true;
    connectsAtThrow = libs.connects.size();
    throw SysError(Gbk("无效的密码参数"));
  };
  link.Upper.LoginPending = 1;
  link.WMUpperDisconnected(7);
  ASSERT_TRUE(WaitFor([&] { return thrown; }));
  // The pass goes on and connects again, and so do the passes after it.
  EXPECT_TRUE(WaitFor([&] { return libs.connects.size() > connectsAtThrow + 1; }));
}

}  // namespace
}  // namespace kelv
