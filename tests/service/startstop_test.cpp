// The service start and stop against the real window offscreen, with the
// listeners on loopback and a double for the worker's upper links.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QAction>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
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

// Runs what the service loop has ready, and what that posts in turn.
void RunReady(TfrmMain& w) {
  for (int i = 0; i < 100 && w.State.Loop.Poll() > 0; ++i) {
  }
}

// The operator, who does something while the question is open.
class AskingPrompt : public OperatorPrompt {
 public:
  explicit AskingPrompt(std::function<void()> whileAsked) : whileAsked_(std::move(whileAsked)) {}
  bool Ask(const std::string& text, PromptKind) override {
    questions.push_back(text);
    whileAsked_();
    return true;
  }
  std::vector<std::string> questions;

 private:
  std::function<void()> whileAsked_;
};

class StartStopTest : public ::testing::Test {
 protected:
  StartStopTest() { clock.Set(2024, 3, 5, 9, 8, 7); }

  // A window on a configuration of the given listeners and links.
  std::unique_ptr<TfrmMain> Window(const std::vector<std::string>& listeners, const std::string& main,
                                   const std::string& backup, const std::string& extra = {}) {
    std::string text = test::ConfigText(recv, listeners, main, backup) + extra;
    if (editConfig) editConfig(text);
    test::WriteFile("demo.ini", text);
    test::WriteFile("BasicConfig.ini", "[ConfigFileName]\r\nLastOpenConfigFileName=" + folder.Path() +
                                           "/demo.ini\r\n");
    auto w = std::make_unique<TfrmMain>();
    w->SetPrompt(&prompt);
    w->StartStop.MakeLink = links.Factory();
    w->StartStop.HeartbeatHost = "127.0.0.1";
    w->StartStop.HeartbeatPort = std::to_string(heartbeatPort);
    w->FormCreate();
    noLink.push_back(std::make_unique<NoUpperLinkSteps>(w->Gateway));
    w->State.Steps = noLink.back().get();
    ports.Release();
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
  // Applied to the configuration text of every window made while it is set.
  std::function<void(std::string&)> editConfig;
  static void Replace(std::string& text, const std::string& what, const std::string& by) {
    const size_t at = text.find(what);
    ASSERT_NE(at, std::string::npos) << GbkToUtf8(what);
    text.replace(at, what.size(), by);
  }
  void Start(TfrmMain& w) {
    // The test's thread is the service loop's here: the start runs at once.
    w.StartStop.mnuStartServiceClick();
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
  test::ScopedDeployment deployment{folder.Path()};
  test::PromptDouble prompt{true};
  test::LinkLog links;
  // Tests of this program run side by side, and beside others.
  test::ConfigPorts ports;
  test::HeartbeatCatcher watchdog;
  const uint16_t listen = ports.listen, recv = ports.recv, heartbeatPort = watchdog.Port();
  const std::string send = ports.send, send2 = ports.send2, send3 = ports.send3;
};

TEST_F(StartStopTest, StartServesClientsAndTheOperatorsStopUndoesIt) {
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "");
  ASSERT_TRUE(watchdog.bound);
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
    for (auto& b : watchdog.Read()) beats.push_back(b);
  };
  ASSERT_TRUE(Pump([&] {
    readBeats();
    return !beats.empty();
  }));
  // The system timer's own ticks may have sent some too.
  for (const auto& b : beats) EXPECT_EQ(b, "KelvanorMsg");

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
    return beats.back() == "StopByAdmin";
  }));
  EXPECT_EQ(std::count(beats.begin(), beats.end(), "StopByAdmin"), 1);
  EXPECT_EQ(std::count(beats.begin(), beats.end(), "KelvanorMsg"), static_cast<long>(beats.size()) - 1);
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

// Every port is checked before any socket opens or any link is made: one
// that is no port fails the start with its own text and leaves nothing open.
// None is cut to its field or wrapped to 16 bits into another port.
TEST_F(StartStopTest, BadPortFailsTheStartBeforeAnythingOpens) {
  const uint16_t first = ports.listen2;
  const std::string sendError = Gbk("发送广播端口输入非法，必须是1000～65535之间的数字！");
  // nullptr: the fixture's own value.
  struct Case {
    const char *recv, *listen, *send, *mainPort, *backupAddress, *backupPort;
    std::string error;
  } cases[] = {
      {nullptr, nullptr, "999", nullptr, nullptr, nullptr, sendError},
      {nullptr, nullptr, "abc", nullptr, nullptr, nullptr, sendError},
      {nullptr, nullptr, "65536", nullptr, nullptr, nullptr, sendError},
      {nullptr, nullptr, "", nullptr, nullptr, nullptr, sendError},
      {nullptr, nullptr, "0001000000", nullptr, nullptr, nullptr, sendError},
      {nullptr, "0", nullptr, nullptr, nullptr, nullptr, Gbk("本地侦听端口输入非法：0")},
      {nullptr, "65536", nullptr, nullptr, nullptr, nullptr, Gbk("本地侦听端口输入非法：65536")},
      {nullptr, "99999999999", nullptr, nullptr, nullptr, nullptr, Gbk("本地侦听端口输入非法：99999999999")},
      {nullptr, "80x", nullptr, nullptr, nullptr, nullptr, Gbk("本地侦听端口输入非法：80x")},
      {"99999999999", nullptr, nullptr, nullptr, nullptr, nullptr, Gbk("接收广播端口输入非法：99999999999")},
      {"0", nullptr, nullptr, nullptr, nullptr, nullptr, Gbk("接收广播端口输入非法：0")},
      {"-1", nullptr, nullptr, nullptr, nullptr, nullptr, Gbk("接收广播端口输入非法：-1")},
      {nullptr, nullptr, nullptr, "70000", nullptr, nullptr, Gbk("主连接端口输入非法：70000")},
      {nullptr, nullptr, nullptr, "xyz", nullptr, nullptr, Gbk("主连接端口输入非法：xyz")},
      {nullptr, nullptr, nullptr, "0", nullptr, nullptr, Gbk("主连接端口输入非法：0")},
      {nullptr, nullptr, nullptr, nullptr, "127.0.0.2", "-1", Gbk("备用连接端口输入非法：-1")},
      // A backup without an address is not used: the port the settings
      // dialog writes when it empties one does not matter.
      {nullptr, nullptr, nullptr, nullptr, nullptr, "0", ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.error.empty() ? "unused backup" : GbkToUtf8(c.error);
    const std::string listenText = c.listen ? c.listen : std::to_string(listen);
    const std::string line = "L|" + Gbk("本地地址") + "|" + listenText + "|x|" + (c.send ? c.send : send) + "|";
    editConfig = [&](std::string& text) {
      auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
      };
      if (c.recv) replace(Gbk("接收广播端口") + "=" + std::to_string(recv), Gbk("接收广播端口") + "=" + c.recv);
      if (c.mainPort) replace("\r\nPort=9001", std::string("\r\nPort=") + c.mainPort);
      if (c.backupAddress) replace("BAddress=\r\n", std::string("BAddress=") + c.backupAddress + "\r\n");
      if (c.backupPort) replace("BPort=9002", std::string("BPort=") + c.backupPort);
    };
    auto w = Window({test::ListenerLine(first, send2), line}, "127.0.0.1", "");
    Start(*w);
    if (c.error.empty()) {
      EXPECT_EQ(w->State.ServiceState, '1') << what;
      w->close();
      std::filesystem::remove("Log/20240305.log");
      continue;
    }
    EXPECT_EQ(StartLines(), (std::vector<std::string>{Gbk(kStartLine), Gbk("启动服务错误：") + c.error,
                                                      Gbk("停止服务")}))
        << what;
    EXPECT_TRUE(links.made.empty()) << what;
    EXPECT_TRUE(prompt.questions.empty()) << what << ": a failed start does not ask";
    EXPECT_EQ(w->State.ServiceState, '3') << what;
    for (const auto& l : w->State.Listeners) EXPECT_FALSE(l->Server->IsListening()) << what;
    EXPECT_TRUE(w->TmrSystem->IsActive()) << what;
    EXPECT_TRUE(w->mnuNewConfig->isEnabled()) << what;
    EXPECT_TRUE(w->StartStop.Heartbeat().On()) << what << ": a failed start still makes the heartbeat client";
    w->close();
    links.made.clear();
    std::filesystem::remove("Log/20240305.log");
  }
  editConfig = nullptr;
}

// Without deployment settings the start says why and which requests that
// leaves unserved, and opens nothing; the file is read again at each start.
TEST_F(StartStopTest, WithoutDeploymentTheStartSaysWhyAndStops) {
  std::filesystem::remove(folder.Path() + "/Deployment.conf");
  SetDeployment(nullptr);
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "");
  Start(*w);
  EXPECT_EQ(StartLines(),
            (std::vector<std::string>{
                Gbk(kStartLine),
                Gbk("部署设置未加载：") + Gbk("部署文件 ") + folder.Path() + "/Deployment.conf" + Gbk(" 不存在"),
                Gbk("没有部署设置，上级连接和客户都无法登录，加密的请求无法解密，"
                    "交易、查询、转帐等经上级系统处理的请求都无法处理，服务未启动"),
                Gbk("停止服务")}));
  EXPECT_TRUE(links.made.empty());
  EXPECT_EQ(w->State.ServiceState, '3');
  EXPECT_FALSE(w->State.Listeners[0]->Server->IsListening());
  EXPECT_FALSE(w->StartStop.Heartbeat().On());
  EXPECT_TRUE(w->mnuStartService->isEnabled());
  EXPECT_TRUE(w->TmrSystem->IsActive());

  // The file put in place: the next start reads it and goes on.
  std::string error;
  ASSERT_TRUE(WriteRandomDeployment(folder.Path() + "/Deployment.conf", &error)) << error;
  std::filesystem::remove("Log/20240305.log");
  Start(*w);
  const auto lines = StartLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], Gbk("部署设置已加载"));
  EXPECT_EQ(lines[2], Gbk("启动线程--main"));
  EXPECT_EQ(w->State.ServiceState, '1');
  EXPECT_NE(CurrentDeployment(), nullptr);
  w->close();
}

// Every start reads the deployment file: a value changed while the program
// runs is in use from the next start on, and a file that can no longer be
// read refuses the start though an earlier copy is held.
TEST_F(StartStopTest, EveryStartReadsTheDeploymentFileAgain) {
  const std::string path = folder.Path() + "/Deployment.conf";
  auto setMailbox = [&](const std::string& mailbox) {
    std::istringstream in(test::ReadFile(path));
    std::string kept, line;
    while (std::getline(in, line))
      if (line.rfind("SupportMailbox", 0) != 0) kept += line + "\n";
    test::WriteFile(path, kept + "SupportMailbox=" + mailbox + "\n");
  };
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "");
  setMailbox("first@example.invalid");
  Start(*w);
  EXPECT_EQ(w->State.ServiceState, '1');
  EXPECT_EQ(CountLines("部署设置已加载"), 0) << "settings were held already";
  ASSERT_NE(CurrentDeployment(), nullptr);
  EXPECT_EQ(CurrentDeployment()->supportMailbox, "first@example.invalid");
  prompt.answer = true;
  w->mnuStopServeiceClick();
  ASSERT_EQ(w->State.ServiceState, '3');

  setMailbox("second@example.invalid");
  Start(*w);
  EXPECT_EQ(w->State.ServiceState, '1');
  EXPECT_EQ(CurrentDeployment()->supportMailbox, "second@example.invalid");
  w->mnuStopServeiceClick();
  ASSERT_EQ(w->State.ServiceState, '3');

  std::filesystem::remove(path);
  Start(*w);
  EXPECT_EQ(w->State.ServiceState, '3');
  EXPECT_EQ(CountLines("没有部署设置，上级连接和客户都无法登录，加密的请求无法解密，"
                       "交易、查询、转帐等经上级系统处理的请求都无法处理，服务未启动"),
            1);
  w->close();
}

TEST_F(StartStopTest, ListenersSharingASendPortOpenOneSender) {
  const uint16_t second = ports.listen2;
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
  // The start's next step, posted before the stop, finds it given up.
  RunReady(*w);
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

// The subscription mode: the receiving socket binds 3400 plus the clock's
// milliseconds, subscribes from there at the upper system's address and
// port, and the registration timer runs until the stop.
TEST_F(StartStopTest, SubscriptionModeSubscribesFromItsOwnPortAndRunsTheRegistrationTimer) {
  QUdpSocket upper;
  ASSERT_TRUE(upper.bind(QHostAddress::LocalHost, 0));
  const std::string upperPort = std::to_string(upper.localPort());
  test::ReservedUdpPort own(3400, 4399);
  clock.Set(2024, 3, 5, 9, 8, 7, own.Port() - 3400);
  editConfig = [&](std::string& ini) {
    Replace(ini, Gbk("接收广播端口") + "=" + std::to_string(recv), Gbk("接收广播端口") + "=" + upperPort);
    Replace(ini, Gbk("接收成交方式") + "=1", Gbk("接收成交方式") + "=0\r\n" + Gbk("接收广播地址") + "=127.0.0.1");
  };
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "");
  own.Release();
  Start(*w);
  ASSERT_EQ(w->State.ServiceState, '1');
  const auto lines = StartLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), Gbk("接收本地广播准备完毕，接收端口：") + upperPort), lines.end());
  EXPECT_EQ(w->State.Subscribed, 1);
  EXPECT_TRUE(w->RegTimer->IsActive());
  ASSERT_TRUE(Pump([&] { return upper.hasPendingDatagrams(); }));
  QByteArray d(static_cast<int>(upper.pendingDatagramSize()), 0);
  QHostAddress from;
  quint16 fromPort = 0;
  upper.readDatagram(d.data(), d.size(), &from, &fromPort);
  EXPECT_EQ(d.toStdString(), "\x01,32767|Login||3|");
  EXPECT_EQ(fromPort, own.Port());

  w->mnuStopServeiceClick();
  EXPECT_EQ(w->State.ServiceState, '3');
  EXPECT_EQ(w->State.Subscribed, 0);
  EXPECT_FALSE(w->RegTimer->IsActive());
  w->close();
}

// A receive port that is no number ends the start before anything opens; one
// that another socket has ends it with the socket's own text.
TEST_F(StartStopTest, AReceivePortThatCannotBeBoundFailsTheStart) {
  QUdpSocket taken;
  ASSERT_TRUE(taken.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
  const struct Case {
    std::string port, error;
  } cases[] = {
      {"12x", Gbk("接收广播端口输入非法：12x")},
      {std::to_string(taken.localPort()), "Address already in use"},
  };
  for (const Case& c : cases) {
    editConfig = [&](std::string& ini) {
      Replace(ini, Gbk("接收广播端口") + "=" + std::to_string(recv), Gbk("接收广播端口") + "=" + c.port);
    };
    auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "");
    Start(*w);
    const auto lines = StartLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), Gbk("启动服务错误：") + c.error), lines.end()) << c.port;
    for (const auto& l : lines) {
      EXPECT_EQ(l.find(Gbk("接收本地广播准备完毕")), std::string::npos) << c.port;
      EXPECT_EQ(l.find(Gbk("开始本地侦听")), std::string::npos) << c.port;
    }
    EXPECT_EQ(lines.back(), Gbk("停止服务")) << c.port;
    EXPECT_TRUE(prompt.questions.empty()) << c.port;
    EXPECT_EQ(w->State.ServiceState, '3') << c.port;
    EXPECT_FALSE(w->State.Listeners[0]->Server->IsListening()) << c.port;
    w->close();
    std::filesystem::remove("Log/20240305.log");
  }
}

TEST_F(StartStopTest, WatchdogRequestStartsAStoppedServiceOnly) {
  auto w = Window({test::ListenerLine(listen, send)}, "127.0.0.1", "");
  ASSERT_TRUE(w->Watchdog.IsOpen());
  const std::string path = w->Watchdog.Path();
  // Sends the request from a thread of its own while the loop serves it, then
  // waits until the service has done with it (Served).
  auto send = [&](std::string_view text, const std::function<bool()>& served) {
    WatchdogSendResult result = WatchdogSendResult::Failed;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = SendWatchdogRequest(path, text, 20000, nullptr);
      done = true;
    });
    EXPECT_TRUE(Pump([&] { return done.load(); }));
    t.join();
    EXPECT_TRUE(Pump(served));
    return result;
  };
  auto logged = [&](const char* utf8) {
    return [this, utf8] {
      const auto lines = Lines();
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(Gbk(utf8)) != std::string::npos; });
    };
  };
  auto started = [&] {
    return w->State.ServiceState == '1' && w->StartStop.CurrentPhase() == TStartStop::Phase::Idle;
  };
  EXPECT_EQ(send(std::string_view("moniter\0", 8), logged("忽略未知请求")), WatchdogSendResult::Delivered);
  EXPECT_EQ(w->State.ServiceState, '3') << "another letter case does nothing";
  EXPECT_EQ(send(kWatchdogStartRequest, started), WatchdogSendResult::Delivered);
  EXPECT_EQ(w->State.ServiceState, '1');
  EXPECT_EQ(send(kWatchdogStartRequest, logged("监控程序的启动请求已忽略：服务正在运行")),
            WatchdogSendResult::Delivered);
  EXPECT_EQ(w->State.ServiceState, '1') << "a running service is neither started again nor stopped";

  // While the operator is asked whether to stop, the service is stopping: a
  // request then is ignored as well, and the stop goes on.
  WatchdogSendResult whileAsked = WatchdogSendResult::Failed;
  AskingPrompt asking([&] { whileAsked = send(kWatchdogStartRequest, logged("监控程序的启动请求已忽略：服务正在停止")); });
  w->SetPrompt(&asking);
  w->mnuStopServeiceClick();
  w->SetPrompt(&prompt);
  EXPECT_EQ(whileAsked, WatchdogSendResult::Delivered);
  EXPECT_EQ(asking.questions, std::vector<std::string>{Gbk("真的要停止系统吗？")});
  EXPECT_EQ(w->State.ServiceState, '3');
  RunReady(*w);
  EXPECT_EQ(w->State.ServiceState, '3');

  auto lines = StartLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Gbk(kStartLine)), 1);
  // The upper link, which has no peer here, logs lines of its own meanwhile.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Gbk("监控程序的启动请求已忽略：服务正在运行")), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Gbk("监控程序的启动请求已忽略：服务正在停止")), 1);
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
