// The system tick and the menu commands on the real window offscreen: the
// service hours start and stop the service, the heartbeat goes on while the
// operator is asked, the client count follows accepts and closes on two
// listeners, and the tool bar, mail and exit commands.
#include <gtest/gtest.h>

#include <QAction>
#include <QDesktopServices>
#include <QLabel>
#include <QTcpSocket>
#include <QTimer>
#include <QToolBar>
#include <QUdpSocket>
#include <QUrl>
#include <algorithm>
#include <functional>

#include "platform/Clock.h"
#include "platform/Deployment.h"
#include "service/Main/MainWindow.h"
#include "tests/service/StartStopTestSupport.h"

namespace kelv {
namespace {

using test::Pump;

class AskingPrompt : public OperatorPrompt {
 public:
  bool Ask(const std::string& text, PromptKind) override {
    questions.push_back(text);
    if (whileAsked) whileAsked();
    return answer;
  }
  std::function<void()> whileAsked;
  bool answer = true;
  std::vector<std::string> questions;
};

// Takes the desktop's mailto: requests instead of a mail program.
class MailCatcher : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

// The window's steps without the asynchronous link, which has tests of its
// own: with no peer it would only log its reconnects.
class NoUpperLinkSteps : public TServiceSteps {
 public:
  explicit NoUpperLinkSteps(TServiceSteps& window) : window_(window) {}
  void LoadConfig() override { window_.LoadConfig(); }
  void SetUpUpperParam() override { window_.SetUpUpperParam(); }
  void StopService(bool operatorStop) override { window_.StopService(operatorStop); }

 private:
  TServiceSteps& window_;
};

class SystemTimerWindow : public ::testing::Test {
 protected:
  SystemTimerWindow() {
    clock.Set(2026, 1, 5, 9, 0, 0);  // a Monday
  }

  // A window on a configuration with the service hours on (08:30 to 16:00,
  // weekends free) and the given listener lines.
  std::unique_ptr<TfrmMain> Window(const std::vector<std::string>& listeners) {
    std::string ini = test::ConfigText(recv, listeners, "127.0.0.1", "");
    const std::string off = Gbk("服务时间限制") + "=0";
    ini.replace(ini.find(off), off.size(), Gbk("服务时间限制") + "=1");
    test::WriteFile("demo.ini", ini);
    test::WriteFile("BasicConfig.ini",
                    "[ConfigFileName]\r\nLastOpenConfigFileName=" + folder.Path() + "/demo.ini\r\n");
    auto w = std::make_unique<TfrmMain>();
    w->SetPrompt(&prompt);
    w->StartStop.MakeLink = links.Factory();
    w->StartStop.HeartbeatHost = "127.0.0.1";
    w->StartStop.HeartbeatPort = std::to_string(heartbeatPort);
    w->FormCreate();
    steps = std::make_unique<NoUpperLinkSteps>(w->Gateway);
    w->State.Steps = steps.get();
    ports.Release();
    return w;
  }
  void Start(TfrmMain& w) {
    // The test's thread is the service loop's here: the start runs at once.
    w.StartStop.mnuStartServiceClick();
    ASSERT_TRUE(Pump([&] { return w.StartStop.CurrentPhase() == TStartStop::Phase::Idle; }));
    ASSERT_EQ(w.State.ServiceState, '1');
  }
  // Datagrams that reached the watchdog's port so far.
  std::vector<std::string> ReadBeats() {
    for (auto& b : watchdog.Read()) beats.push_back(b);
    return beats;
  }
  bool BeatsInclude(const std::string& text) {
    return Pump([&] {
      const auto got = ReadBeats();
      return std::find(got.begin(), got.end(), text) != got.end();
    });
  }
  std::string Answer5999(uint16_t port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    std::string head(80, ' ');
    head[0] = 1;
    head[5] = '0';
    head[19] = '0';
    head.replace(21, 4, "5999");
    head.replace(26, 5, "    4");
    const std::string req = head + "abc|";
    std::string got;
    bool sent = false;
    Pump([&] {
      if (s.state() == QAbstractSocket::ConnectedState && !sent) {
        s.write(req.data(), static_cast<qint64>(req.size()));
        sent = true;
      }
      got += s.readAll().toStdString();
      return got.size() >= 80 && got.size() >= 80 + static_cast<size_t>(std::stoi(got.substr(26, 5)));
    });
    return got.size() > 80 ? got.substr(80) : std::string();
  }

  test::InTempFolder folder;
  test::ScopedClock clock;
  test::ScopedDeployment deployment{folder.Path()};
  AskingPrompt prompt;
  test::LinkLog links;
  std::unique_ptr<NoUpperLinkSteps> steps;
  test::ConfigPorts ports;
  test::HeartbeatCatcher watchdog;
  std::vector<std::string> beats;
  const uint16_t listen = ports.listen, listen2 = ports.listen2, recv = ports.recv, heartbeatPort = watchdog.Port();
  const std::string send = ports.send, send2 = ports.send2;
};

TEST_F(SystemTimerWindow, ServiceHoursStartTheServiceAndStopItWithoutAsking) {
  auto w = Window({test::ListenerLine(listen, send)});
  ASSERT_TRUE(watchdog.bound);

  clock.SetTimeOfDay(8, 30, 1);
  w->TmrSystemTimer();
  w->State.Loop.Context().poll_one();  // the start posted to the service loop
  ASSERT_TRUE(Pump([&] { return w->StartStop.CurrentPhase() == TStartStop::Phase::Idle; }));
  EXPECT_EQ(w->State.ServiceState, '1');
  EXPECT_FALSE(w->mnuStartService->isEnabled());
  EXPECT_TRUE(w->TmrSystem->IsActive());

  clock.SetTimeOfDay(12, 0, 0);
  w->TmrSystemTimer();
  EXPECT_TRUE(BeatsInclude("KelvanorMsg"));

  clock.SetTimeOfDay(16, 0, 1);
  w->TmrSystemTimer();
  EXPECT_EQ(w->State.ServiceState, '3');
  EXPECT_TRUE(prompt.questions.empty()) << "the stop of the service hours does not ask";
  EXPECT_EQ(w->StartStop.StopTag, 0);
  EXPECT_TRUE(w->mnuStartService->isEnabled());
  EXPECT_TRUE(BeatsInclude("StopByAdmin"));
  EXPECT_TRUE(w->TmrSystem->IsActive());
  w->close();
}

// The stop's question leaves the system timer running: the watchdog keeps
// hearing the heartbeat, and the service hours wait for the answer.
TEST_F(SystemTimerWindow, HeartbeatGoesOnWhileTheStopQuestionIsOpen) {
  auto w = Window({test::ListenerLine(listen, send)});
  ASSERT_TRUE(watchdog.bound);
  clock.SetTimeOfDay(12, 0, 0);
  Start(*w);
  ReadBeats();
  beats.clear();

  bool timerRan = false;
  prompt.answer = false;
  prompt.whileAsked = [&] {
    timerRan = w->TmrSystem->IsActive();
    // The stop time comes while the operator thinks.
    clock.SetTimeOfDay(16, 0, 1);
    w->TmrSystemTimer();
    EXPECT_EQ(w->State.ServiceState, '1') << "the hours do not stop a service whose stop is being asked";
    // Back before the window's own ticks see the stop time.
    clock.SetTimeOfDay(12, 0, 0);
  };
  w->mnuStopServeiceClick();
  EXPECT_TRUE(timerRan);
  EXPECT_EQ(prompt.questions, std::vector<std::string>{Gbk("真的要停止系统吗？")});
  EXPECT_TRUE(BeatsInclude("KelvanorMsg"));
  EXPECT_EQ(w->State.ServiceState, '1') << "No keeps it running";
  prompt.whileAsked = nullptr;
  prompt.answer = true;
  w->close();
}

// Clients of both listeners count, and the count falls as they leave: the
// 5999 answer and the label follow.
TEST_F(SystemTimerWindow, ClientCountFollowsAcceptsAndClosesOnBothListeners) {
  auto w = Window({test::ListenerLine(listen, send), test::ListenerLine(listen2, send2)});
  Start(*w);
  std::vector<std::unique_ptr<QTcpSocket>> first;
  for (int i = 0; i < 2; ++i) {
    first.push_back(std::make_unique<QTcpSocket>());
    first.back()->connectToHost(QHostAddress::LocalHost, listen);
  }
  QTcpSocket second;
  second.connectToHost(QHostAddress::LocalHost, listen2);
  ASSERT_TRUE(Pump([&] { return w->State.ClientCount.load() == 3; })) << w->State.ClientCount.load();

  // The asking connection is one of them.
  EXPECT_EQ(Answer5999(listen2), "abc|4|500|");
  ASSERT_TRUE(Pump([&] { return w->State.ClientCount.load() == 3; }));

  first[0]->disconnectFromHost();
  second.abort();
  ASSERT_TRUE(Pump([&] { return w->State.ClientCount.load() == 1; })) << w->State.ClientCount.load();
  w->TmrSystemTimer();
  EXPECT_EQ(w->lblClientCount->text(), QStringLiteral("1"));
  EXPECT_EQ(Answer5999(listen), "abc|2|500|");

  prompt.answer = true;
  w->close();
}

TEST_F(SystemTimerWindow, ToolBarCommandHidesAndShowsTheToolBar) {
  auto w = Window({test::ListenerLine(listen, send)});
  EXPECT_TRUE(w->mnuShowToolBar->isChecked());
  EXPECT_FALSE(w->CoolBar->isHidden());
  w->mnuShowToolBar->trigger();
  EXPECT_FALSE(w->mnuShowToolBar->isChecked());
  EXPECT_TRUE(w->CoolBar->isHidden());
  w->mnuShowToolBar->trigger();
  EXPECT_TRUE(w->mnuShowToolBar->isChecked());
  EXPECT_FALSE(w->CoolBar->isHidden());
  w->close();
}

TEST_F(SystemTimerWindow, MailCommandHandsTheSupportMailboxToTheDesktop) {
  auto w = Window({test::ListenerLine(listen, send)});
  MailCatcher catcher;
  QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "open");
  auto deployment = std::make_shared<DeploymentSettings>();
  deployment->supportMailbox = "help@example.invalid";
  SetDeployment(deployment);
  w->mnuMailTo->trigger();
  // A mailbox that tries to carry more than an address stays one address.
  deployment = std::make_shared<DeploymentSettings>();
  deployment->supportMailbox = "help@example.invalid?subject=x&body=y";
  SetDeployment(deployment);
  w->mnuMailTo->trigger();
  SetDeployment(nullptr);
  w->mnuMailTo->trigger();
  QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));

  ASSERT_EQ(catcher.urls.size(), 3u);
  EXPECT_EQ(catcher.urls[0].toString(), QStringLiteral("mailto:help@example.invalid"));
  EXPECT_EQ(catcher.urls[1].scheme(), QStringLiteral("mailto"));
  EXPECT_EQ(catcher.urls[1].path(QUrl::FullyDecoded), QStringLiteral("help@example.invalid?subject=x&body=y"));
  EXPECT_FALSE(catcher.urls[1].hasQuery());
  EXPECT_EQ(catcher.urls[2].toString(), QStringLiteral("mailto:")) << "no mailbox set: a blank message";
  w->close();
}

TEST_F(SystemTimerWindow, ExitClosesTheWindowAskingFirstWhileTheServiceRuns) {
  auto w = Window({test::ListenerLine(listen, send)});
  bool closed = false;
  QObject::connect(w.get(), &TfrmMain::closed, [&] { closed = true; });
  Start(*w);
  prompt.answer = false;
  w->mnuExit->trigger();
  EXPECT_FALSE(closed);
  EXPECT_EQ(prompt.questions, std::vector<std::string>{Gbk("系统不在停止状态，是否强制退出？")});
  EXPECT_EQ(w->State.ServiceState, '1');
  prompt.answer = true;
  w->mnuExit->trigger();
  EXPECT_TRUE(closed);
  EXPECT_EQ(w->State.ServiceState, '3');
}

}  // namespace
}  // namespace kelv

#include "system_timer_window_test.moc"
