// The service start and stop against the real window offscreen, with the
// listeners on loopback and a double for the worker's upper links.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QAction>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <thread>

#include "messaging/HotConfig.h"
#include "messaging/NewFunction.h"
#include "platform/Clock.h"
#include "platform/WatchdogEndpoint.h"
#include "service/GetResult/GetResult.h"
#include "service/Intake/ClientListener.h"
#include "service/Main/MainWindow.h"
#include "tests/service/StartStopTestSupport.h"

namespace kelv {
namespace {

using test::LogTexts;
using test::Pump;

class StartStopTest : public ::testing::Test {
 protected:
  StartStopTest() {
    clock.Set(2024, 3, 5, 9, 8, 7);
    listen = test::FreePort();
    recv = test::FreePort();
    heartbeatPort = test::FreePort();
    // Send ports too are free ones: tests of this program run side by side.
    send = std::to_string(test::FreePort());
    send2 = std::to_string(test::FreePort());
    send3 = std::to_string(test::FreePort());
  }

  // A window on a configuration of the given listeners and links.
  std::unique_ptr<TfrmMain> Window(const std::vector<std::string>& listeners, const std::string& main,
                                   const std::string& backup, const std::string& extra = {}) {
    test::WriteFile("demo.ini", test::ConfigText(recv, listeners, main, backup) + extra);
    test::WriteFile("BasicConfig.ini", "[ConfigFileName]\r\nLastOpenConfigFileName=" + folder.Path() +
                                           "/demo.ini\r\n");
    auto w = std::make_unique<TfrmMain>();
    w->SetPrompt(&prompt);
    w->StartStop.MakeLink = links.Factory();
    w->StartStop.HeartbeatHost = "127.0.0.1";
    w->StartStop.HeartbeatPort = std::to_string(heartbeatPort);
    w->FormCreate();
    noLink.push_back(std::make_unique<NoUpperLinkSteps>(*w));
    w->State.Steps = noLink.back().get();
    return w;
  }
  // The start and stop here go without the asynchronous link, which has its
  // own tests: with no peer it would only log its reconnects in between and,
  // every third pass, remake the worker.
  class NoUpperLinkSteps : public TServiceSteps {
   public:
    explicit NoUpperLinkSteps(TServiceSteps& window) : window_(window) {}
    void LoadConfig() override { window_.LoadConfig(); }
    void SetUpUpperParam() override { window_.SetUpUpperParam(); }
    void StopService(bool operatorStop) override { window_.StopService(operatorStop); }

   private:
    TServiceSteps& window_;
  };
  std::vector<std::unique_ptr<NoUpperLinkSteps>> noLink;
  void Start(TfrmMain& w) {
    w.mnuStartServiceClick();
    w.State.Loop.Context().poll_one();  // the start posted to the service loop
    ASSERT_TRUE(Pump([&] { return w.StartStop.CurrentPhase() == TStartStop::Phase::Idle; }));
  }
  std::vector<std::string> Lines() { return LogTexts(test::ReadFile("Log/20240305.log")); }
  // The lines from the start's first line on.
  std::vector<std::string> StartLines() {
    auto all = Lines();
    auto it = std::find(all.begin(), all.end(), Gbk(kStartLine));
    return std::vector<std::string>(it, all.end());
  }
  std::string Answer5999(uint16_t port) {
    const std::string got = Exchange(port, "5999", "abc|");
    return got.size() > 80 ? got.substr(80) : std::string();
  }
  // One request on a new connection and its whole reply ("" when none came).
  std::string Exchange(uint16_t port, const std::string& funcId, const std::string& body) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    std::string head(80, ' ');
    head[0] = 1;
    head[5] = '0';
    head[19] = '0';
    head.replace(21, 4, funcId);
    head.replace(26, 5, PadLeftWith(std::to_string(body.size()), " ", 5));
    const std::string req = head + body;
    std::string got;
    Pump([&] {
      if (s.state() == QAbstractSocket::ConnectedState && s.property("sent").isNull()) {
        s.write(req.data(), static_cast<qint64>(req.size()));
        s.setProperty("sent", true);
      }
      got += s.readAll().toStdString();
      return got.size() >= 80 && got.size() >= 80 + static_cast<size_t>(std::stoi(got.substr(26, 5)));
    });
    return got;
  }
  // A login request queued for the worker, of a connection that has gone.
  void QueueLogin(TfrmMain& w, ConnId id) {
    auto r = std::make_unique<TLoginRequest>();
    std::string head(80, ' ');
    head.replace(21, 4, "5100");
    r->Head = TClientHead::From(head.data());
    r->ConnId = id;
    r->Slot = static_cast<int32_t>(ConnIdToSlot(id));
    r->Body = "0|1|880012|x|4|pw|";
    r->BodyLen = static_cast<int32_t>(r->Body.size());
    std::lock_guard<std::mutex> g(w.State.LoginQueue.Lock);
    w.State.LoginQueue.Items.push_back(std::move(r));
  }
  size_t Queued(TfrmMain& w) {
    std::lock_guard<std::mutex> g(w.State.LoginQueue.Lock);
    return w.State.LoginQueue.Items.size();
  }
  int CountLines(const std::string& utf8) {
    const auto all = Lines();
    return static_cast<int>(std::count(all.begin(), all.end(), Gbk(utf8)));
  }

  static constexpr const char* kStartLine = "*****************************开始启动服务...****************************";

  test::InTempFolder folder;
  test::ScopedClock clock;
  test::PromptDouble prompt{true};
  test::LinkLog links;
  uint16_t listen = 0, recv = 0, heartbeatPort = 0;
  std::string send, send2, send3;
};

TEST_F(StartStopTest, StartServesClientsAndTheOperatorsStopUndoesIt) {
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "");
  QUdpSocket watchdog;
  ASSERT_TRUE(watchdog.bind(QHostAddress::AnyIPv4, heartbeatPort));
  w->State.ReceivedCount = 7;
  Start(*w);

  EXPECT_EQ(StartLines(), (std::vector<std::string>{
                              Gbk(kStartLine), Gbk("启动线程--main"),
                              Gbk("接收本地广播准备完毕，接收端口：") + std::to_string(recv),
                              Gbk("开始本地侦听，端口：") + std::to_string(listen),
                              Gbk("发送本地广播准备完毕，端口：") + send}));
  EXPECT_EQ(w->State.ServiceState, '1');
  EXPECT_EQ(w->State.PendingCount.load(), 1);
  EXPECT_EQ(w->State.ProcessedCount.load(), 0);
  ASSERT_NE(w->StartStop.Worker(), nullptr);
  EXPECT_TRUE(w->StartStop.Worker()->Running());
  ASSERT_EQ(links.made.size(), 1u);
  EXPECT_EQ(links.made[0].Address, "127.0.0.1");
  EXPECT_EQ(links.made[0].Port, 9001);
  auto active = w->State.ActiveUpperSnapshot();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->IsMain, 1);
  EXPECT_EQ(w->State.DateToken.size() >= 27u, true);
  EXPECT_EQ(w->StartStop.Worker()->Settings.MaxClientCount, 500);

  EXPECT_TRUE(w->TmrSystem->IsActive());
  EXPECT_TRUE(w->tmrSend->IsActive());
  EXPECT_FALSE(w->tmrWriteLog->IsActive());
  EXPECT_FALSE(w->mnuStartService->isEnabled());
  EXPECT_FALSE(w->ToolBtnStartService->isEnabled());
  EXPECT_TRUE(w->mnuStopServeice->isEnabled());
  EXPECT_TRUE(w->mnuNewConfig->isEnabled());
  EXPECT_FALSE(w->ToolBtnNewConfig->isEnabled());
  EXPECT_FALSE(w->mnuOpenConfig->isEnabled());
  EXPECT_FALSE(w->mnuSaveAsConfig->isEnabled());
  EXPECT_TRUE(w->ToolBtnConfig->isEnabled());

  EXPECT_EQ(Answer5999(listen), "abc|1|500|");

  // The heartbeat each second while running, "StopByAdmin" at the stop.
  w->TmrSystemTimer();
  std::vector<std::string> beats;
  auto readBeats = [&] {
    while (watchdog.hasPendingDatagrams()) {
      QByteArray d(static_cast<int>(watchdog.pendingDatagramSize()), 0);
      watchdog.readDatagram(d.data(), d.size());
      beats.push_back(d.toStdString());
    }
  };
  ASSERT_TRUE(Pump([&] {
    readBeats();
    return !beats.empty();
  }));
  EXPECT_EQ(beats, std::vector<std::string>{"KelvanorMsg"});

  prompt.answer = false;
  w->mnuStopServeiceClick();
  EXPECT_EQ(w->State.ServiceState, '1') << "No keeps the service running";
  EXPECT_TRUE(w->TmrSystem->IsActive());
  prompt.answer = true;
  w->mnuStopServeiceClick();
  EXPECT_EQ(prompt.questions, (std::vector<std::string>{Gbk("真的要停止系统吗？"), Gbk("真的要停止系统吗？")}));
  EXPECT_EQ(w->State.ServiceState, '3');
  EXPECT_EQ(w->StartStop.Worker(), nullptr);
  EXPECT_FALSE(w->State.ActiveUpperSnapshot());
  EXPECT_EQ(w->State.ReceivedCount, 0);
  EXPECT_FALSE(w->State.Listeners[0]->Server->IsListening());
  EXPECT_EQ(w->State.Listeners[0]->Server->ClientCount(), 0);
  EXPECT_TRUE(w->TmrSystem->IsActive());
  EXPECT_FALSE(w->tmrSend->IsActive());
  EXPECT_TRUE(w->mnuStartService->isEnabled());
  EXPECT_FALSE(w->mnuStopServeice->isEnabled());
  EXPECT_TRUE(w->ToolBtnNewConfig->isEnabled());
  EXPECT_TRUE(w->mnuOpenConfig->isEnabled());
  auto lines = Lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{Gbk("停止线程[1]"), Gbk("停止服务")}));
  ASSERT_TRUE(Pump([&] {
    readBeats();
    return beats.size() == 2;
  }));
  EXPECT_EQ(beats[1], "StopByAdmin");
  w->close();
}

TEST_F(StartStopTest, StartThatEndsEarlyStopsWithoutAskingAndTheTimerRunsAgain) {
  struct Case {
    const char* what;
    std::string main, backup;
    std::set<std::string> refused;
    std::vector<std::string> lines;
  } cases[] = {
      {"no upper address", "", "", {}, {Gbk("请检查上级连接配置是否完整！"), Gbk("停止服务")}},
      {"only a backup that fails",
       "",
       "127.0.0.2",
       {"127.0.0.2"},
       {Gbk("正在尝试使用备用连接..."), Gbk("启动线程--backup"), Gbk("启动线程失败！请检查备用连接是否可用！"),
        Gbk("停止服务")}},
      {"main and backup fail",
       "127.0.0.1",
       "127.0.0.2",
       {"127.0.0.1", "127.0.0.2"},
       {Gbk("启动线程--main"), Gbk("启动线程失败！请检查主连接是否可用！"), Gbk("正在使用备用连接..."),
        Gbk("启动线程--backup"), Gbk("启动线程失败！请检查备用连接是否可用！"), Gbk("停止服务")}},
  };
  for (const auto& c : cases) {
    links.refused = c.refused;
    auto w = Window({test::ListenerLine(listen, send)}, c.main, c.backup);
    Start(*w);
    std::vector<std::string> expected{Gbk(kStartLine)};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(StartLines(), expected) << c.what;
    EXPECT_TRUE(prompt.questions.empty()) << c.what;
    EXPECT_EQ(w->State.ServiceState, '3') << c.what;
    EXPECT_TRUE(w->TmrSystem->IsActive()) << c.what;
    EXPECT_FALSE(w->State.Listeners[0]->Server->IsListening()) << c.what;
    EXPECT_FALSE(w->StartStop.Heartbeat().On()) << c.what << ": no heartbeat client after an early end";
    EXPECT_TRUE(w->mnuStartService->isEnabled()) << c.what;
    w->close();
    std::filesystem::remove("Log/20240305.log");
  }
}

TEST_F(StartStopTest, MainLinkDownUsesTheBackup) {
  links.refused = {"127.0.0.1"};
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "127.0.0.2");
  Start(*w);
  auto lines = StartLines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
            (std::vector<std::string>{Gbk("启动线程--main"), Gbk("启动线程失败！请检查主连接是否可用！"),
                                      Gbk("正在使用备用连接..."), Gbk("启动线程--backup")}));
  EXPECT_EQ(w->State.ServiceState, '1');
  auto active = w->State.ActiveUpperSnapshot();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->IsMain, 0);
  EXPECT_STREQ(active->GetAddress(), "127.0.0.2");
  EXPECT_EQ(active->Port, 9002);
  EXPECT_EQ(w->State.LinkName, "backup");
  ASSERT_EQ(links.made.size(), 2u);
  EXPECT_EQ(links.made[1].IsMain, 0);
  w->close();
}

TEST_F(StartStopTest, BadSendPortFailsTheStartAndTheStopClosesWhatWasOpened) {
  const uint16_t first = test::FreePort();
  for (const char* bad : {"999", "abc", "65536", ""}) {
    auto w = Window({test::ListenerLine(first, send2), test::ListenerLine(listen, bad)}, "127.0.0.1", "");
    Start(*w);
    auto lines = StartLines();
    const std::string error = Gbk("启动服务错误：") + Gbk("发送广播端口输入非法，必须是1000～65535之间的数字！");
    EXPECT_NE(std::find(lines.begin(), lines.end(), error), lines.end()) << bad;
    EXPECT_NE(std::find(lines.begin(), lines.end(), Gbk("开始本地侦听，端口：") + std::to_string(first)),
              lines.end())
        << bad;
    EXPECT_EQ(lines.back(), Gbk("停止服务")) << bad;
    EXPECT_TRUE(prompt.questions.empty()) << bad << ": a failed start does not ask";
    EXPECT_EQ(w->State.ServiceState, '3') << bad;
    for (const auto& l : w->State.Listeners) EXPECT_FALSE(l->Server->IsListening()) << bad;
    EXPECT_TRUE(w->TmrSystem->IsActive()) << bad;
    EXPECT_TRUE(w->mnuNewConfig->isEnabled()) << bad;
    EXPECT_TRUE(w->StartStop.Heartbeat().On()) << bad << ": a failed start still makes the heartbeat client";
    w->close();
    std::filesystem::remove("Log/20240305.log");
  }
}

TEST_F(StartStopTest, ListenersSharingASendPortOpenOneSender) {
  const uint16_t second = test::FreePort();
  auto w = Window({test::ListenerLine(listen, send3), test::ListenerLine(second, " " + send3)}, "127.0.0.1", "");
  Start(*w);
  auto lines = StartLines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{Gbk("开始本地侦听，端口：") + std::to_string(listen),
                                      Gbk("发送本地广播准备完毕，端口：") + send3,
                                      Gbk("开始本地侦听，端口：") + std::to_string(second)}));
  EXPECT_EQ(w->State.ServiceState, '1');
  EXPECT_EQ(w->State.Listeners[1]->Sender, nullptr);
  EXPECT_EQ(Answer5999(second), "abc|1|500|");
  w->close();
}

TEST_F(StartStopTest, StartKeysThatDoNotReadLeaveTheServiceStoppedWithTheTimerOn) {
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "",
                  "[" + Gbk("登录控制") + "]\r\n" + Gbk("低版本限制登录开始日期") + "=2008-13-45\r\n");
  w->mnuStartServiceClick();
  w->State.Loop.Context().poll_one();  // the start posted to the service loop
  EXPECT_EQ(w->StartStop.CurrentPhase(), TStartStop::Phase::Idle);
  EXPECT_EQ(w->State.ServiceState, '3');
  EXPECT_TRUE(w->TmrSystem->IsActive());
  auto lines = Lines();
  EXPECT_EQ(lines.back().rfind(Gbk("未知系统错误:"), 0), 0u) << GbkToUtf8(lines.back());
  EXPECT_TRUE(links.made.empty());
  w->close();
}

TEST_F(StartStopTest, StopInTheMiddleOfAStartEndsItAndASecondStartWaits) {
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "");
  w->mnuStartServiceClick();
  w->State.Loop.Context().poll_one();  // the start posted to the service loop
  ASSERT_EQ(w->StartStop.CurrentPhase(), TStartStop::Phase::Starting);
  ASSERT_NE(w->StartStop.Worker(), nullptr);
  w->StartStop.mnuStartServiceClick();  // a second start inside the first
  w->StartStop.WatchdogStart();
  w->mnuStopServeiceClick();  // still stopped: no question
  EXPECT_EQ(w->StartStop.Worker(), nullptr);
  Pump([] { return false; });
  EXPECT_TRUE(prompt.questions.empty());
  EXPECT_EQ(w->State.ServiceState, '3');
  EXPECT_FALSE(w->State.Listeners[0]->Server->IsListening());
  EXPECT_TRUE(w->TmrSystem->IsActive());
  EXPECT_EQ(links.made.size(), 1u);
  auto lines = StartLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Gbk(kStartLine)), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Gbk("监控程序的启动请求已忽略：服务正在启动")), 1);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), Gbk("开始本地侦听，端口：") + std::to_string(listen)),
            lines.end());
  w->close();
}

TEST_F(StartStopTest, WatchdogRequestStartsAStoppedServiceOnly) {
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "");
  ASSERT_TRUE(w->Watchdog.IsOpen());
  const std::string path = w->Watchdog.Path();
  auto send = [&](std::string_view text) {
    WatchdogSendResult result = WatchdogSendResult::Failed;
    std::thread t([&] { result = SendWatchdogRequest(path, text, 5000, nullptr); });
    Pump([&] { return false; });
    t.join();
    Pump([&] { return w->StartStop.CurrentPhase() == TStartStop::Phase::Idle; });
    return result;
  };
  EXPECT_EQ(send(std::string_view("moniter\0", 8)), WatchdogSendResult::Delivered);
  EXPECT_EQ(w->State.ServiceState, '3') << "another letter case does nothing";
  EXPECT_EQ(send(kWatchdogStartRequest), WatchdogSendResult::Delivered);
  EXPECT_EQ(w->State.ServiceState, '1');
  EXPECT_EQ(send(kWatchdogStartRequest), WatchdogSendResult::Delivered);
  EXPECT_EQ(w->State.ServiceState, '1') << "a running service is neither started again nor stopped";
  auto lines = StartLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Gbk(kStartLine)), 1);
  // The upper link, which has no peer here, logs lines of its own meanwhile.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Gbk("监控程序的启动请求已忽略：服务正在运行")), 1);
  w->close();
}

// A request queued in one run is never answered in the next, and the next
// run's connections do not take the identities of the last one's.
TEST_F(StartStopTest, NothingOfOneRunReachesAClientOfTheNext) {
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "");
  w->State.ConnSerial = 41;
  Start(*w);
  EXPECT_EQ(Answer5999(listen), "abc|1|500|");
  EXPECT_EQ(w->State.ConnSerial, 42);
  // Queued while the worker sleeps: the stop must not leave it for the next
  // run's worker.
  QueueLogin(*w, MakeConnId(0, 42));
  ASSERT_EQ(Queued(*w), 1u);
  w->StartStop.StopService(false);
  ASSERT_EQ(w->State.ServiceState, '3');
  EXPECT_EQ(Queued(*w), 0u);
  for (const TClientConn& c : w->State.ConnList) EXPECT_TRUE(c.Pending->Items.empty());

  w->mnuStartServiceClick();
  ASSERT_TRUE(Pump([&] {
    return w->State.ServiceState == '1' && w->StartStop.CurrentPhase() == TStartStop::Phase::Idle;
  }));
  EXPECT_EQ(Answer5999(listen), "abc|1|500|");
  EXPECT_EQ(w->State.ConnSerial, 43) << "the serial runs on from the last run";
  w->close();
}

// The worker's remaking fails while the service runs: login-type requests
// are refused at once (and what was queued too) instead of waiting for
// nobody, the state is logged once, and the worker comes back when its link
// opens again.
TEST_F(StartStopTest, WithoutAWorkerLoginRequestsAreRefusedUntilOneIsMadeAgain) {
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "");
  Start(*w);
  ASSERT_NE(w->StartStop.Worker(), nullptr);
  auto active = w->State.ActiveUpperSnapshot();
  ASSERT_TRUE(active);
  links.refused = {"127.0.0.1"};
  QueueLogin(*w, MakeConnId(0, 77));
  w->StartStop.RemakeWorker(*active);
  w->StartStop.RemakeWorker(*active);
  EXPECT_EQ(w->StartStop.Worker(), nullptr);
  EXPECT_TRUE(w->StartStop.WorkerMissing());
  EXPECT_EQ(Queued(*w), 0u);
  EXPECT_EQ(CountLines("交易线程未能建立，登录类请求暂停服务，正在定时重试"), 1);

  const std::string reply = Exchange(listen, "5100", "0|1|880012|x|4|123456|3.0.8.1227|3|||");
  ASSERT_EQ(reply.size(), 80u);
  EXPECT_EQ(reply[25], '1');
  const std::string& text = Gbk("交易服务暂不可用，请稍候再试！");
  EXPECT_EQ(reply.substr(36, text.size()), text);
  EXPECT_EQ(Queued(*w), 0u);

  links.refused.clear();
  ASSERT_TRUE(Pump([&] { return w->StartStop.Worker() != nullptr; }));
  EXPECT_TRUE(w->StartStop.Worker()->Running());
  EXPECT_FALSE(w->StartStop.WorkerMissing());
  EXPECT_EQ(CountLines("交易线程已建立，登录类请求恢复服务"), 1);
  EXPECT_EQ(CountLines("交易线程未能建立，登录类请求暂停服务，正在定时重试"), 1);
  w->close();
}

}  // namespace
}  // namespace kelv
