/*
 * Exercises TfrmMain from the outside: a test builds the window, calls FormCreate, then drives
 * logging, prompts, closing or the service loop and compares widgets, State and the files on disk.
 * FormCreate comes before the behaviour under test because it makes the folders, writes the start
 * line and loads the remembered configuration. Log text takes two roads: the day file has it at
 * once, while the window shows it after its event queue has run, so tests pump events before
 * reading widgets. Service text is GBK and widget text is QString, and the expected values are
 * converted to match. All tests share a fixture with a temporary folder and a fixed clock.
 */
#include "service/Main/MainWindow.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTextBlock>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "service/State/AppException.h"
#include "service/Main/KelvApplication.h"
#include "console/QtText.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

using test::ReadFile;
using test::WriteFile;

// Literals here are UTF-8, so they go through GBK and back, the same conversion the service's own
// strings take on their way to a widget.
QString Q(std::string_view utf8) { return ToQString(Gbk(utf8)); }

// The clock stands at 2024-03-05 09:08:07, which is why the day file is 20240305.log and expected
// lines begin with 09:08:07. Paths in the tests are relative and resolve inside the temporary
// folder, so a test that changes the current folder also changes where DayLog looks.
class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() { clock.Set(2024, 3, 5, 9, 8, 7); }
  std::string DayLog() { return ReadFile("Log/20240305.log"); }
  // Pumps the service first, since lines may still be queued for the window. The early return
  // matters because an empty QTextDocument still has one block, and the loop would report an empty
  // log as one blank line.
  std::vector<QString> LogLines(TfrmMain& w) {
    test::PumpService(1);
    std::vector<QString> out;
    if (w.redtLog->document()->isEmpty()) return out;
    for (QTextBlock b = w.redtLog->document()->begin(); b.isValid(); b = b.next()) out.push_back(b.text());
    return out;
  }
  QColor LineColour(TfrmMain& w, int line) {
    QTextBlock b = w.redtLog->document()->findBlockByNumber(line);
    return b.begin().fragment().charFormat().foreground().color();
  }

  test::InTempFolder folder;
  test::ScopedClock clock;
};

TEST_F(MainWindowTest, FirstStartInAnEmptyFolder) {
  // The modes below are compared exactly. Under a common umask of 022 a folder made with 0777
  // would show 0755, and the check on Download would fail.
  test::NoUmask noUmask;
  TfrmMain w;
  w.FormCreate();
  EXPECT_EQ(ReadFile("BasicConfig.ini"), "[ConfigFileName]\r\nLastOpenConfigFileName=\r\n");
  for (const char* d : {"Log", "Entrust", "Download"}) EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
  // What holds accounts and orders is the gateway user's alone.
  EXPECT_EQ(test::ModeOf("Log"), 0700u);
  EXPECT_EQ(test::ModeOf("Entrust"), 0700u);
  EXPECT_EQ(test::ModeOf("BasicConfig.ini"), 0600u);
  EXPECT_EQ(test::ModeOf("Log/20240305.log"), 0600u);
  EXPECT_EQ(test::ModeOf("Download"), 0777u);
  EXPECT_EQ(DayLog(), "09:08:07->" + Gbk("程序启动") + "\r\n");
  EXPECT_EQ(LogLines(w), std::vector<QString>{Q("20240305 09:08:07  提示  程序启动")});
  EXPECT_EQ(w.windowTitle(), QStringLiteral("QuorvaneIlvastro(Ver" KELVANOR_VERSION ")"));
  EXPECT_EQ(w.State.AppDir, folder.Path());
  EXPECT_EQ(w.State.ConfigFile, "");
  EXPECT_EQ(w.State.ServiceState, '3');
  // With no configuration file there is nothing to start, edit or copy, and in state '3', the
  // stopped state, nothing to stop. New and open stay enabled as the way out of this state.
  for (QAction* a : {w.mnuStartService, w.ToolBtnStartService, w.mnuConfig, w.ToolBtnConfig,
                     w.mnuSaveAsConfig, w.ToolBtnSaveAsConfig, w.mnuStopServeice, w.ToolBtnStopService})
    EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
  EXPECT_TRUE(w.mnuNewConfig->isEnabled());
  EXPECT_TRUE(w.mnuOpenConfig->isEnabled());
  // Of the four timers checked, TmrSystem alone runs once the window is created; the others have
  // their intervals set but wait to be started.
  EXPECT_TRUE(w.TmrSystem->IsActive());
  EXPECT_EQ(w.TmrSystem->Interval(), 1000);
  for (TLoopTimer* t : {w.tmrSend.get(), w.RegTimer.get(), w.tmrWriteLog.get()}) EXPECT_FALSE(t->IsActive());
  EXPECT_EQ(w.tmrSend->Interval(), 5);
  EXPECT_EQ(w.RegTimer->Interval(), 3000);
  EXPECT_EQ(w.tmrWriteLog->Interval(), 1000);
}

TEST_F(MainWindowTest, ServiceStateIsBuiltToItsSizes) {
  TfrmMain w;
  w.FormCreate();
  const TServiceState& s = w.State;
  EXPECT_EQ(s.ConnList.size(), 1024u);
  EXPECT_EQ(s.BroadcastClients.size(), 1024u);
  for (const auto& c : s.ConnList) EXPECT_EQ(c.ClientSocket, nullptr);
  EXPECT_EQ(s.LoginReqBuf, std::string(2048, ' '));
  EXPECT_EQ(s.LoginReqLen, 2048);
  EXPECT_EQ(s.CodecErrorText, std::string(256, ' '));
  // The two ends and the size together fit an unbroken run: 5438 to 5453 is 5453 - 5438 + 1 = 16
  // ids. Adding an id means changing the size and perhaps an end.
  EXPECT_EQ(s.EmptyAnswerIds.front(), "5438");
  EXPECT_EQ(s.EmptyAnswerIds.back(), "5453");
  EXPECT_EQ(s.EmptyAnswerIds.size(), 16u);
  EXPECT_EQ(s.EchoRequestIds.size(), 17u);
  EXPECT_EQ(s.EchoRequestIds[10], "5430");

  // The statistics: 45 rows in table order, each counter at the row of the same index.
  ASSERT_EQ(w.lvProcessCount->rowCount(), 45);
  ASSERT_EQ(s.ProcessCounts.Size(), 45u);
  EXPECT_EQ(w.lvProcessCount->item(0, 0)->text(), Q("客户校验"));
  EXPECT_EQ(w.lvProcessCount->item(40, 0)->text(), Q("取CFMMC查询密码"));
  EXPECT_EQ(w.lvProcessCount->item(44, 0)->text(), Q("下载文件"));
  for (int r = 0; r < 45; ++r) EXPECT_EQ(w.lvProcessCount->item(r, 1)->text(), QStringLiteral("0"));
  EXPECT_EQ(s.ProcessCounts[0].FuncId, "5100");
  EXPECT_EQ(s.ProcessCounts[44].FuncId, "9003");
  // Strictly ascending ids also rule out duplicates. The ids are compared as strings, which agrees
  // with numeric order as long as they all have the same number of digits.
  for (size_t i = 1; i < s.ProcessCounts.Size(); ++i)
    EXPECT_LT(s.ProcessCounts[i - 1].FuncId, s.ProcessCounts[i].FuncId);
  EXPECT_EQ(s.ProcessCounts.IndexOf("5457"), 32);
  // 5430 is among the echo ids above but has no statistics row, so a lookup has to give -1, not a
  // neighbouring index.
  EXPECT_EQ(s.ProcessCounts.IndexOf("5430"), -1);
}

TEST_F(MainWindowTest, RememberedConfigurationFile) {
  std::filesystem::create_directory("conf");
  const std::string existing = folder.Path() + "/conf/\xC5\xE4\xD6\xC3.ini";  // 配置.ini in GBK
  WriteFile(existing, "[系统配置]\r\n");
  struct Case {
    const char* what;
    std::string named;
    // An empty configFile means the remembered name must be dropped and the window must come up as
    // if none had been stored.
    std::string configFile;
  } cases[] = {
      {"existing file", existing, existing},
      {"missing file", folder.Path() + "/conf/gone.ini", ""},
      {"a folder is no file", folder.Path() + "/conf", ""},
  };
  for (const auto& c : cases) {
    const std::string basic = "[ConfigFileName]\r\nLastOpenConfigFileName=" + c.named + "\r\n";
    WriteFile("BasicConfig.ini", basic);
    // A new window for each case, because the remembered name is read during FormCreate;
    // BasicConfig.ini therefore has to be written before this point.
    TfrmMain w;
    w.FormCreate();
    EXPECT_EQ(w.State.ConfigFile, c.configFile) << c.what;
    const bool have = !c.configFile.empty();
    const std::string caption =
        "QuorvaneIlvastro(Ver" KELVANOR_VERSION ")" + (have ? "---[" + c.configFile + "]" : std::string());
    // A path is file-system bytes, not GBK text.
    EXPECT_EQ(w.windowTitle(), QString::fromLocal8Bit(caption.c_str())) << c.what;
    for (QAction* a : {w.mnuStartService, w.ToolBtnStartService, w.mnuConfig, w.ToolBtnConfig,
                       w.mnuSaveAsConfig, w.ToolBtnSaveAsConfig})
      EXPECT_EQ(a->isEnabled(), have) << c.what << " " << a->objectName().toStdString();
    EXPECT_FALSE(w.mnuStopServeice->isEnabled());
    EXPECT_FALSE(w.ToolBtnStopService->isEnabled());
    EXPECT_EQ(ReadFile("BasicConfig.ini"), basic) << "read, not rewritten: " << c.what;
  }
}

TEST_F(MainWindowTest, FolderThatCannotBeMadeEndsCreation) {
  // A plain file with the folder's name makes creating the folder fail whatever rights the test
  // runs with.
  WriteFile("Entrust", "a file where the folder should be");
  TfrmMain w;
  try {
    w.FormCreate();
    FAIL() << "no error";
  } catch (const TFolderError& e) {
    EXPECT_EQ(e.Message(), folder.Path() + "/Entrust");
    EXPECT_FALSE(e.Reason.empty());
  }
  // Shows the order of creation: Log is made, Entrust fails, and Download is never reached. The
  // start line comes after the folders, so neither the day file nor the window has it.
  EXPECT_TRUE(std::filesystem::is_directory("Log"));
  EXPECT_FALSE(std::filesystem::exists("Download"));
  EXPECT_EQ(DayLog(), "");
  EXPECT_TRUE(LogLines(w).empty());
}

TEST_F(MainWindowTest, WindowLogIsClearedAbove100Lines) {
  TfrmMain w;
  w.FormCreate();  // line 1
  for (int i = 2; i <= 101; ++i) w.WriteLog(0, "line " + std::to_string(i));
  auto lines = LogLines(w);
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines.back(), Q("20240305 09:08:07  提示  line 101"));
  // The count is tested before the new line is added. At 100 lines the next one still goes in and
  // makes 101; at 101 the log is emptied first, leaving "after" as its single line.
  w.WriteLog(0, "after");
  lines = LogLines(w);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Q("20240305 09:08:07  提示  after"));
}

// The tool buttons read as their menu twins, "..." included.
TEST_F(MainWindowTest, ToolButtonsCarryTheirMenusCaptions) {
  TfrmMain w;
  w.FormCreate();
  const std::pair<QAction*, const char*> buttons[] = {
      {w.ToolBtnNewConfig, "新建..."}, {w.ToolBtnOpenConfig, "打开"}, {w.ToolBtnSaveAsConfig, "另存为..."}};
  for (const auto& [action, caption] : buttons) {
    // Checks the button's text, not the action's: by default Qt derives a tool button's caption
    // from the action's icon text, which drops a trailing "...".
    auto* button = qobject_cast<QToolButton*>(w.CoolBar->widgetForAction(action));
    ASSERT_NE(button, nullptr) << caption;
    EXPECT_EQ(button->text(), Q(caption));
  }
  // Save As asks "该配置文件已经存在，是否覆盖？" itself: the file dialog must not
  // ask its own question first.
  EXPECT_TRUE(w.SaveDialog->testOption(QFileDialog::DontConfirmOverwrite));
}

// Each new line is shown from its start, its date and time in view, however
// long the line before it was.
TEST_F(MainWindowTest, LogViewStaysAtTheLeftEdge) {
  TfrmMain w;
  w.FormCreate();
  w.resize(900, 600);
  w.show();
  QScrollBar* bar = w.redtLog->horizontalScrollBar();
  w.WriteLog(0, std::string(3000, 'x'));
  w.WriteLog(0, "after the long line");
  // Called for its pumping; the returned lines are not needed. The processEvents that follows lets
  // the view finish its layout before the scroll bar is read.
  LogLines(w);
  QCoreApplication::processEvents();
  // Without this check a value of 0 would prove nothing, as a bar with no range is at 0 anyway. A
  // line of 3000 characters does not fit a window 900 wide.
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), 0);
  // This time the long line is the last one, the case where following the end of the text would
  // pull the view to the right.
  w.WriteLog(0, std::string(3000, 'y'));
  LogLines(w);
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 0);
  w.close();
}

TEST_F(MainWindowTest, KindsAndColours) {
  TfrmMain w;
  w.FormCreate();
  w.WriteLog(2, "w1");  // after an information line: black
  w.WriteLog(1, "e");
  w.WriteLog(2, "w2");  // after an error line: red
  w.WriteLog(0, "i");
  // Kind 5 is shown as a warning just like kind 2, and takes its black from the information line
  // before it.
  w.WriteLog(5, "w3");
  const auto lines = LogLines(w);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], Q("20240305 09:08:07  警告  w1"));
  EXPECT_EQ(lines[2], Q("20240305 09:08:07  错误  e"));
  EXPECT_EQ(lines[5], Q("20240305 09:08:07  警告  w3"));
  // In order: the start line black, w1 black after it, e red, w2 red after the error, i black, w3
  // black. A warning has no colour of its own but keeps the one in use.
  const QColor expected[] = {Qt::black, Qt::black, Qt::red, Qt::red, Qt::black, Qt::black};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(LineColour(w, i), expected[i]) << i;
}

TEST_F(MainWindowTest, LinesFromOtherThreadsReachTheWindowOnItsThread) {
  TfrmMain w;
  w.FormCreate();
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) w.WriteLog(0, "worker " + std::to_string(i));
  });
  t.join();
  // The file has them at once; the window after its thread runs its events.
  EXPECT_NE(DayLog().find("09:08:07->worker 2\r\n"), std::string::npos);
  // An empty document also counts one block, so 1 means that none of the three worker lines has
  // been shown yet. After pumping there are 4: the start line and the three.
  EXPECT_EQ(w.redtLog->document()->blockCount(), 1);
  const auto lines = LogLines(w);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], Q("20240305 09:08:07  提示  worker 2"));
}

// The service loop on a thread of its own, as in the program: what it
// reports through the view is queued to the window thread and shows in the
// widgets only once that thread runs its events.
TEST_F(MainWindowTest, WhatTheLoopThreadReportsReachesTheWidgetsOnTheWindowThread) {
  TfrmMain w;
  w.FormCreate();
  // The current row count is also the index the next added row will get, so the loop thread can
  // address its new row without asking the table.
  const int row = w.lvProcessCount->rowCount();
  const std::string status = Gbk("服务已启动");
  const struct {
    Counter which;
    QLabel* label;
    const char* name;
    // Four different values, so a counter wired to the wrong label shows up as a mismatch.
    int32_t value;
  } counters[] = {
      {Counter::Received, w.lblProcessCount, "received", 1101},
      {Counter::Client, w.lblClientCount, "clients", 2202},
      {Counter::Pending, w.lblPreProcess, "pending", 3303},
      {Counter::Processed, w.lblAllProcessCount, "processed", 4404},
  };
  w.State.Loop.Start();
  ASSERT_TRUE(w.State.Loop.Threaded());
  std::thread::id loopThread;
  // RunSync waits until the function has run on the loop thread, so loopThread can be read
  // straight afterwards and the locals captured by reference stay valid.
  w.State.Loop.RunSync([&] {
    loopThread = std::this_thread::get_id();
    w.ShowStatusText(1, status);
    for (const auto& c : counters) w.ShowCounter(c.which, c.value);
    w.AddStatisticsRow("5999", 1);
    w.ShowStatisticsCount(row, 4321);
  });
  EXPECT_NE(loopThread, std::this_thread::get_id());
  // Untouched until the window thread runs what was queued for it.
  EXPECT_NE(w.StatusPanels[1]->text(), ToQString(status));
  for (const auto& c : counters) EXPECT_NE(c.label->text(), QString::number(c.value)) << c.name;
  EXPECT_EQ(w.lvProcessCount->rowCount(), row);
  QElapsedTimer t;
  t.start();
  // The count is the last thing reported, so once 4321 shows, the earlier reports should be in as
  // well. The null test comes first because the cell may not exist yet. After 20 seconds the wait
  // gives up and leaves the failure to the checks below.
  while (w.lvProcessCount->item(row, 1) == nullptr || w.lvProcessCount->item(row, 1)->text() != "4321") {
    if (t.elapsed() > 20000) break;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  EXPECT_EQ(w.StatusPanels[1]->text(), ToQString(status));
  ASSERT_EQ(w.lvProcessCount->rowCount(), row + 1);
  EXPECT_EQ(w.lvProcessCount->item(row, 0)->text(), QStringLiteral("5999"));
  ASSERT_NE(w.lvProcessCount->item(row, 1), nullptr);
  EXPECT_EQ(w.lvProcessCount->item(row, 1)->text(), QStringLiteral("4321"));
  for (const auto& c : counters) EXPECT_EQ(c.label->text(), QString::number(c.value)) << c.name;
  // Ends the loop thread while the window it reports to still exists.
  w.State.Loop.Stop();
}

TEST_F(MainWindowTest, CloseWhileRunningAsksTheOperator) {
  // The refusal has to go first. Both passes share one folder, so files left by an accepted close
  // would already hold live.ini and the exit line, and the checks that they are absent would fail.
  for (bool answer : {false, true}) {
    TfrmMain w;
    w.FormCreate();
    test::PromptDouble prompt(answer);
    w.SetPrompt(&prompt);
    QSignalSpy closed(&w, &TfrmMain::closed);
    w.State.ServiceState = '1';
    // The file itself is never created; its path serves as a marker that shows whether closing
    // saved the name to BasicConfig.ini.
    w.State.ConfigFile = folder.Path() + "/live.ini";
    w.show();
    w.close();
    ASSERT_EQ(prompt.questions.size(), 1u);
    EXPECT_EQ(prompt.questions[0], Gbk("系统不在停止状态，是否强制退出？"));
    EXPECT_EQ(prompt.kinds[0], PromptKind::Confirmation);
    const bool saved = ReadFile("BasicConfig.ini").find("live.ini") != std::string::npos;
    const bool exitLine = DayLog().find(Gbk("程序退出")) != std::string::npos;
    if (answer) {
      EXPECT_EQ(w.State.ServiceState, '3');
      EXPECT_EQ(closed.count(), 1);
      EXPECT_TRUE(saved);
      EXPECT_TRUE(exitLine);
      EXPECT_EQ(ReadFile("BasicConfig.ini"),
                "[ConfigFileName]\r\nLastOpenConfigFileName=" + folder.Path() + "/live.ini\r\n");
    } else {
      EXPECT_EQ(w.State.ServiceState, '1');
      EXPECT_EQ(closed.count(), 0);
      EXPECT_TRUE(w.isVisible());
      EXPECT_FALSE(saved);
      EXPECT_FALSE(exitLine);
      w.State.ServiceState = '3';
    }
  }
}

TEST_F(MainWindowTest, CloseWhenStoppedAsksNothing) {
  TfrmMain w;
  w.FormCreate();
  // The double answers no, so a question asked by mistake would also keep the window open, and the
  // closed count would show it.
  test::PromptDouble prompt(false);
  w.SetPrompt(&prompt);
  QSignalSpy closed(&w, &TfrmMain::closed);
  w.show();
  w.close();
  EXPECT_TRUE(prompt.questions.empty());
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(DayLog(), "09:08:07->" + Gbk("程序启动") + "\r\n09:08:07->" + Gbk("程序退出") + "\r\n");
}

TEST_F(MainWindowTest, SignalCloseActsAsOperatorYes) {
  TfrmMain w;
  w.FormCreate();
  test::PromptDouble prompt(false);
  w.SetPrompt(&prompt);
  QSignalSpy closed(&w, &TfrmMain::closed);
  w.State.ServiceState = '1';
  w.show();
  // In state '1' a plain close would ask, and this prompt would refuse. The window closes all the
  // same and the state goes to '3', so the prompt was bypassed, not answered.
  w.CloseAsOperatorYes();
  EXPECT_TRUE(prompt.questions.empty());
  EXPECT_EQ(w.State.ServiceState, '3');
  EXPECT_EQ(closed.count(), 1);
}

TEST_F(MainWindowTest, UnattendedQuestionIsAnsweredFromTheSettingAndLogged) {
  TfrmMain w;
  w.FormCreate();
  // Set around a single call and then removed, as the environment belongs to the whole test
  // process. The second question runs without the setting and shows that the default answer is
  // yes.
  setenv("KELVANOR_PROMPT_ANSWER", "no", 1);
  const bool no = w.Prompt().Ask(Gbk("系统不在停止状态，是否强制退出？"), PromptKind::Confirmation);
  unsetenv("KELVANOR_PROMPT_ANSWER");
  const bool yes = w.Prompt().Ask("Q2", PromptKind::Confirmation);
  EXPECT_FALSE(no);
  EXPECT_TRUE(yes);
  const auto lines = LogLines(w);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], Q("20240305 09:08:07  提示  自动回答：系统不在停止状态，是否强制退出？（否）"));
  EXPECT_EQ(lines[2], Q("20240305 09:08:07  提示  自动回答：Q2（是）"));
}

// Raises for QEvent::User alone and passes other events on, so the object otherwise behaves as a
// plain QObject.
class Throwing : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw SysError(Gbk("处理失败"));
    return QObject::event(e);
  }
};

TEST_F(MainWindowTest, ErrorEscapingAHandlerIsLoggedAndTheProgramGoesOn) {
  TfrmMain w;
  w.FormCreate();
  // Guarded reports by its result: false when the function threw, true when it ran to its end. The
  // exception itself goes no further than the log.
  EXPECT_FALSE(Guarded([] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(Guarded([] {}));

  // An event whose handler raises, dispatched as the program's application does.
  Throwing target;
  QEvent ev(QEvent::User);
  // The same conversion for event delivery: the exception from the handler becomes a result of
  // false, which Qt reads as an event not handled.
  const bool handled = TKelvApplication::NotifyGuarded([&] { return qApp->notify(&target, &ev); });
  EXPECT_FALSE(handled);

  EXPECT_EQ(DayLog(), "09:08:07->" + Gbk("程序启动") + "\r\n09:08:07->" + Gbk("未知系统错误:") +
                          "boom\r\n09:08:07->" + Gbk("未知系统错误:") + Gbk("处理失败") + "\r\n");
  EXPECT_EQ(LogLines(w).size(), 1u) << "no window line";
}

// The bar and 查看→显示工具栏 say the same, whichever hides or shows it, and
// the window's context menu lists the bar by that name, not the internal one.
TEST_F(MainWindowTest, ToolBarAndItsMenuItemStayInStep) {
  TfrmMain w;
  w.FormCreate();
  w.show();
  // A child widget counts as visible only while its window is shown, so the visibility checks
  // below need the window on screen first.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // createPopupMenu hands ownership to the caller, hence the unique_ptr. The item found below
  // belongs to the tool bar, not to this menu.
  std::unique_ptr<QMenu> context(w.createPopupMenu());
  ASSERT_NE(context, nullptr);
  QAction* contextItem = nullptr;
  for (QAction* a : context->actions()) {
    EXPECT_FALSE(a->text().contains(QStringLiteral("CoolBar"))) << a->text().toStdString();
    if (a == w.CoolBar->toggleViewAction()) contextItem = a;
  }
  ASSERT_NE(contextItem, nullptr);
  EXPECT_EQ(contextItem->text(), Q("显示工具栏"));

  struct Step {
    const char* what;
    QAction* toggle;
    bool visible;
  } steps[] = {
      {"context menu hides", contextItem, false},
      {"menu item shows", w.mnuShowToolBar, true},
      {"menu item hides", w.mnuShowToolBar, false},
      {"context menu shows", contextItem, true},
  };
  // The steps depend on their order. The bar starts out visible and each trigger flips what the
  // step before left, alternating so that both actions get to hide it and to show it.
  for (const Step& step : steps) {
    step.toggle->trigger();
    EXPECT_EQ(w.CoolBar->isVisible(), step.visible) << step.what;
    EXPECT_EQ(w.mnuShowToolBar->isChecked(), step.visible) << step.what;
    EXPECT_EQ(contextItem->isChecked(), step.visible) << step.what;
  }
  w.close();
}

// The overwrite question of Save As, as the window asks it of someone at the
// screen: Enter keeps the file.
TEST_F(MainWindowTest, QuestionsAnswerNoOnEnter) {
  TfrmMain w;
  w.FormCreate();
  // AskOperator is called on the window's own prompt because Ask may answer by itself when
  // unattended, and then no box would appear.
  auto* prompt = dynamic_cast<WindowPrompt*>(&w.Prompt());
  ASSERT_NE(prompt, nullptr);
  QString asked;
  // Queued beforehand because AskOperator blocks in the box's own event loop; the timer fires
  // inside that loop and presses the key from there.
  QTimer::singleShot(0, [&] {
    // Waits at most 400 times 5 ms, about two seconds, for the box to become the active modal
    // widget.
    for (int i = 0; i < 400 && QApplication::activeModalWidget() == nullptr; ++i) QTest::qWait(5);
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    if (auto* m = qobject_cast<QMessageBox*>(box)) asked = m->text();
    // Return presses the default button, so the result of false below shows that the default is
    // No.
    QTest::keyClick(box, Qt::Key_Return);
  });
  EXPECT_FALSE(prompt->AskOperator(Gbk("该配置文件已经存在，是否覆盖？"), PromptKind::Confirmation));
  EXPECT_EQ(asked, Q("该配置文件已经存在，是否覆盖？"));
}

// A working folder whose path holds Chinese: the folder error names it in
// GBK, as every text of the log.
TEST_F(MainWindowTest, FolderErrorNamesAChinesePathInGbk) {
  std::filesystem::create_directory("工作目录");
  // Both checks below can hold only if folder.Path() follows the current folder instead of keeping
  // the one it began with.
  std::filesystem::current_path("工作目录");
  WriteFile("Log", "a file where the folder should be");
  TfrmMain w;
  try {
    w.FormCreate();
    FAIL() << "no error";
  } catch (const TFolderError& e) {
    EXPECT_EQ(e.Message(), Utf8ToGbk(folder.Path() + "/Log"));
    EXPECT_NE(e.Message().find(Gbk("工作目录")), std::string::npos);
  }
}

}  // namespace
}  // namespace kelv
