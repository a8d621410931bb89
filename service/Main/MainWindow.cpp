/*
 * Builds the main window around a gateway, shows what the service reports and turns menu clicks
 * into commands. Reports may come from any thread: the Show methods post themselves to the window
 * thread, log lines gather in a capped queue that is drained there, and prompts from elsewhere
 * never wait for the operator. In the other direction, changes to the configuration go to the
 * service loop through RunSync. The widgets must exist before the gateway gets its view, and the
 * loop must stop before the view is taken away.
 */
#include "service/Main/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QScrollBar>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/Deployment.h"
#include "console/Config.h"
#include "console/About.h"
#include "console/QueryLogs.h"
#include "console/QueryProcessLogs.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "service/Config/FileCommands.h"
#include "service/Config/Settings.h"
#include "service/Downloads/ServiceDownloads.h"
#include "service/Intake/ClientListener.h"
#include "service/State/AppException.h"
#include "console/QtText.h"
#include "service/SystemTimer/ClientCount.h"

namespace kelv {

// Set by FormCreate rather than by the constructor, and cleared when the window it points to is
// destroyed, so it is null before and after that span.
TfrmMain* frmMain = nullptr;

namespace {
// The literals are UTF-8, but ToQString reads GBK, hence the conversion on the way.
QString T(std::string_view utf8) { return ToQString(Gbk(utf8)); }

constexpr int kMaxLogLines = 100;

// Both log viewers start the same way: over the working folder, for one
// showing (see mnuQueryLogsClick).
template <class TViewer>
void ShowLogViewer(const std::string& appDir, QWidget* parent) {
  // The viewer is a child of the window and would otherwise stay in memory until the window goes;
  // the unique_ptr frees it as soon as exec returns or throws.
  auto dialog = std::make_unique<TViewer>(appDir, parent);
  dialog->exec();
}
}  // namespace

// Turns a "name|pattern|name|pattern" list into Qt's ";;" form, where the pattern stands in
// brackets after the name. "Text|*.txt" becomes "Text (*.txt)", while "Text(*.txt)|*.txt" keeps
// its name as it is, or the pattern would show twice. A last name without a pattern is left out,
// since the loop needs both parts of a pair.
QString QtFileFilter(const std::string& gbkFilter) {
  QStringList parts = ToQString(gbkFilter).split(QLatin1Char('|'));
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& name = parts[i];
    const QString& pattern = parts[i + 1];
    if (name.endsWith(QLatin1Char('(') + pattern + QLatin1Char(')')))
      filters << name;
    else
      filters << name + QStringLiteral(" (") + pattern + QLatin1Char(')');
  }
  return filters.join(QStringLiteral(";;"));
}

WindowPrompt::WindowPrompt(QWidget* parent, AutoAnswerPrompt::LineWriter writer)
    : parent_(parent), writer_(writer), unattended_(true, std::move(writer)) {}

bool WindowPrompt::Ask(const std::string& text, PromptKind kind) {
  // Another thread is never made to wait for a box. The window thread may itself be waiting in
  // RunSync for the service loop, and if that loop waited for the operator in turn, neither could
  // go on.
  if (QThread::currentThread() != parent_->thread()) {
    if (kind == PromptKind::Confirmation || kind == PromptKind::Warning) {
      // Answered No here, by a prompt of this call's own: the window thread
      // may be answering with the shared one meanwhile.
      AutoAnswerPrompt no(false, writer_);
      return no.Ask(text, kind);
    }
    // The text is captured by value because the caller may be gone by the time the box shows. The
    // true returned here says only that the notice was posted, not that anyone has read it.
    calls_.Post([this, text, kind] { Ask(text, kind); });
    return true;
  }
  if (QGuiApplication::platformName() == QLatin1String("offscreen") ||
      QGuiApplication::platformName() == QLatin1String("minimal")) {
    // The answer is fetched again for each prompt, so it replaces the one given at construction
    // and can differ from one question to the next.
    unattended_.SetAnswer(UnattendedAnswer());
    return unattended_.Ask(text, kind);
  }
  return AskOperator(text, kind);
}

// Shows the box and waits for it, on the window thread only. No is the default button of both
// questions, so pressing Enter out of habit declines, and any result other than Yes counts as No.
// The two notices have nothing to decide and return true once closed.
bool WindowPrompt::AskOperator(const std::string& text, PromptKind kind) {
  const QString title = QGuiApplication::applicationDisplayName();
  const QString body = ToQString(text);
  switch (kind) {
    case PromptKind::Confirmation:
      return QMessageBox::question(parent_, title, body, QMessageBox::Yes | QMessageBox::No,
                                   QMessageBox::No) == QMessageBox::Yes;
    case PromptKind::Warning:
      return QMessageBox::warning(parent_, title, body, QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) == QMessageBox::Yes;
    case PromptKind::Error:
      QMessageBox::critical(parent_, title, body);
      return true;
    case PromptKind::Information:
      QMessageBox::information(parent_, title, body);
      return true;
  }
  return false;
}

TfrmMain::TfrmMain(QWidget* parent) : TfrmMain(std::make_unique<TGateway>(), nullptr, parent) {}

TfrmMain::TfrmMain(TGateway& gateway, QWidget* parent) : TfrmMain(nullptr, &gateway, parent) {}

// Both public constructors end here with exactly one of own and gateway set. A gateway passed by
// reference is not owned and must outlive the window, whose destructor still uses it. Members are
// initialised in the order the class declares them, so ownGateway_ has to be declared before
// Gateway, and Gateway before the references taken from it.
TfrmMain::TfrmMain(std::unique_ptr<TGateway> own, TGateway* gateway, QWidget* parent)
    : QMainWindow(parent),
      ownGateway_(std::move(own)),
      Gateway(gateway ? *gateway : *ownGateway_),
      State(Gateway.State),
      Intake(Gateway.Intake),
      IntakeSteps(Gateway.IntakeSteps),
      Answers(Gateway.Answers),
      UpperLink(Gateway.UpperLink),
      Wiring(Gateway.Wiring),
      Broadcast(Gateway.Broadcast),
      StartStop(Gateway.StartStop),
      SystemTimer(Gateway.SystemTimer),
      Watchdog(Gateway.Watchdog),
      TmrSystem(Gateway.TmrSystem),
      tmrSend(Gateway.tmrSend),
      RegTimer(Gateway.RegTimer),
      tmrWriteLog(Gateway.tmrWriteLog) {
  setObjectName(QLatin1String(kWindowClassName));
  setWindowTitle(QStringLiteral("QuorvaneIlvastro"));
  setFont(QFont(T("宋体"), 9));
  prompt_ = std::make_unique<WindowPrompt>(this, [this](const std::string& line) { WriteLog(0, line); });
  BuildMenus();
  BuildToolBar();
  BuildPanes();
  BuildStatusBar();
  BuildTimersAndDialogs();
  // From here on the gateway can report to the window, and the Show methods use labels, actions
  // and the log pane without checking them for null. The Build calls therefore have to come first,
  // as they do for the two file dialogs handed over next.
  Gateway.AttachView(this);
  FileCommands.UseDialogs(OpenDialog, SaveDialog);
  FileCommands.ShowSettingsDialog = [this](bool newFile, bool lockRunning) { ShowConfigDialog(newFile, lockRunning); };
  // Kept in a replaceable function so that ShowConfigDialog need not know whether anyone is there
  // to answer. On the offscreen and minimal platforms the dialog is never shown, because its modal
  // loop would have no one to end it.
  ExecConfigDialog = [this](TfrmConfig& dialog) {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
      WriteLog(0, Gbk("无人值守：设置对话框按取消处理"));
      return;
    }
    dialog.exec();
  };
  resize(860, 560);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

TfrmMain::~TfrmMain() {
  // Nothing of the service may run once its units start to go, nor report
  // to a window that is going.
  State.Loop.Stop();
  // A borrowed gateway lives on after the window, so it must not keep a pointer to it.
  Gateway.AttachView(nullptr);
  if (frmMain == this) frmMain = nullptr;
}

// On the window thread fn runs before this returns; from elsewhere it is only queued and the
// caller goes on. A posted fn must therefore hold copies of what it uses, and a direct call can
// overtake calls that other threads have queued earlier.
void TfrmMain::OnWindowThread(std::function<void()> fn) {
  if (QThread::currentThread() == thread()) {
    fn();
    return;
  }
  calls_.Post(std::move(fn));
}

void TfrmMain::BuildMenus() {
  auto item = [this](QMenu* menu, const char* name, std::string_view text, void (TfrmMain::*handler)()) {
    QAction* a = menu->addAction(T(text));
    a->setObjectName(QLatin1String(name));
    // Guarded sits inside the slot, so an exception from a handler is dealt with here and does not
    // travel back through Qt's signal code.
    if (handler) connect(a, &QAction::triggered, this, [this, handler] { Guarded([&] { (this->*handler)(); }); });
    return a;
  };
  mnuFile = menuBar()->addMenu(T("文件(&F)"));
  mnuNewConfig = item(mnuFile, "mnuNewConfig", "新建...", &TfrmMain::mnuNewConfigClick);
  mnuOpenConfig = item(mnuFile, "mnuOpenConfig", "打开", &TfrmMain::mnuOpenConfigClick);
  mnuFile->addSeparator();
  mnuSaveAsConfig = item(mnuFile, "mnuSaveAsConfig", "另存为...", &TfrmMain::mnuSaveAsConfigClick);
  mnuFile->addSeparator();
  mnuConfig = item(mnuFile, "mnuConfig", "配置", &TfrmMain::mnuConfigClick);
  mnuFile->addSeparator();
  mnuExit = item(mnuFile, "mnuExit", "退出", &TfrmMain::mnuExitClick);

  mnuService = menuBar()->addMenu(T("服务(&S)"));
  mnuStartService = item(mnuService, "mnuStartService", "启动", &TfrmMain::mnuStartServiceClick);
  mnuStopServeice = item(mnuService, "mnuStopServeice", "停止", &TfrmMain::mnuStopServeiceClick);

  mnuView = menuBar()->addMenu(T("查看(&V)"));
  mnuShowToolBar = item(mnuView, "mnuShowToolBar", "显示工具栏", &TfrmMain::mnuShowToolBarClick);
  mnuShowToolBar->setCheckable(true);
  mnuShowToolBar->setChecked(true);
  mnuView->addSeparator();
  mnuQueryLogs = item(mnuView, "mnuQueryLogs", "查看系统日志", &TfrmMain::mnuQueryLogsClick);
  mnuQueryProcessLogs =
      item(mnuView, "mnuQueryProcessLogs", "查询业务日志", &TfrmMain::mnuQueryProcessLogsClick);

  mnuHelp = menuBar()->addMenu(T("帮助(&H)"));
  mnuHelpTopics = item(mnuHelp, "mnuHelpTopics", "帮助主题", nullptr);
  mnuMailTo = item(mnuHelp, "mnuMailTo", "反馈与支持", &TfrmMain::mnuMailToClick);
  mnuHelp->addSeparator();
  mnuAbout = item(mnuHelp, "mnuAbout", "关于...", &TfrmMain::mnuAboutClick);
}

void TfrmMain::BuildToolBar() {
  // The title is what the window's own context menu lists for the bar, so it
  // reads as the menu item that shows and hides it.
  CoolBar = addToolBar(mnuShowToolBar->text());
  CoolBar->setObjectName(QStringLiteral("CoolBar"));
  // However the bar is hidden or shown (the menu item, the context menu),
  // the item's tick says whether it is there.
  connect(CoolBar, &QToolBar::visibilityChanged, mnuShowToolBar, &QAction::setChecked);
  CoolBar->setMovable(false);
  CoolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // Each button does what its menu twin does; its enabled state is set with
  // the twin's by ShowMenuStates.
  auto button = [this](const char* name, QAction* twin) {
    QAction* a = CoolBar->addAction(twin->text());
    // A tool button would drop the "..." of its twin's caption otherwise.
    a->setIconText(twin->text());
    a->setObjectName(QLatin1String(name));
    // The button triggers its twin instead of calling the handler, so each command has a single
    // way in. Qt ignores trigger on a disabled action, which means a button cannot run what its
    // menu item currently refuses.
    connect(a, &QAction::triggered, twin, &QAction::trigger);
    return a;
  };
  ToolBtnNewConfig = button("ToolBtnNewConfig", mnuNewConfig);
  ToolBtnOpenConfig = button("ToolBtnOpenConfig", mnuOpenConfig);
  ToolBtnSaveAsConfig = button("ToolBtnSaveAsConfig", mnuSaveAsConfig);
  ToolBtnConfig = button("ToolBtnConfig", mnuConfig);
  CoolBar->addSeparator();
  ToolBtnStartService = button("ToolBtnStartService", mnuStartService);
  ToolBtnStopService = button("ToolBtnStopService", mnuStopServeice);
}

void TfrmMain::BuildPanes() {
  auto* splitter = new QSplitter(Qt::Horizontal, this);

  auto* left = new QWidget(splitter);
  auto* leftLayout = new QVBoxLayout(left);
  auto* counters = new QGroupBox(left);
  auto* grid = new QGridLayout(counters);
  auto counter = [&](int row, std::string_view caption, const char* name) {
    grid->addWidget(new QLabel(T(caption), counters), row, 0);
    auto* value = new QLabel(QStringLiteral("0"), counters);
    value->setObjectName(QLatin1String(name));
    grid->addWidget(value, row, 1);
    return value;
  };
  lblProcessCount = counter(0, "接收请求计数：", "lblProcessCount");
  lblClientCount = counter(1, "客户端连接数：", "lblClientCount");
  lblPreProcess = counter(2, "待处理请求数：", "lblPreProcess");
  lblAllProcessCount = counter(3, "已处理请求数：", "lblAllProcessCount");
  leftLayout->addWidget(counters);

  auto* stats = new QGroupBox(T("功能统计"), left);
  auto* statsLayout = new QVBoxLayout(stats);
  // Starts without rows. AddStatisticsRow appends them, and ShowStatisticsCount finds them again
  // by number alone, so the order in which rows are added is what ties a count to its name.
  lvProcessCount = new QTableWidget(0, 2, stats);
  lvProcessCount->setObjectName(QStringLiteral("lvProcessCount"));
  lvProcessCount->setHorizontalHeaderLabels({T("业务名称"), T("处理次数")});
  lvProcessCount->setColumnWidth(0, 130);
  lvProcessCount->setColumnWidth(1, 90);
  lvProcessCount->verticalHeader()->setVisible(false);
  lvProcessCount->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvProcessCount->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvProcessCount->setSelectionMode(QAbstractItemView::SingleSelection);
  lvProcessCount->setShowGrid(true);
  statsLayout->addWidget(lvProcessCount);
  leftLayout->addWidget(stats, 1);

  auto* right = new QWidget(splitter);
  auto* rightLayout = new QVBoxLayout(right);
  auto* banner = new QLabel(T("服务处理、信息服务"), right);
  banner->setStyleSheet(QStringLiteral("color: yellow; background-color: #3a6ea5; padding: 4px;"));
  rightLayout->addWidget(banner);
  auto* header = new QHBoxLayout;
  for (std::string_view h : {std::string_view("发生时间"), std::string_view("类型"), std::string_view("内容")}) {
    auto* l = new QLabel(T(h), right);
    l->setFrameShape(QFrame::Panel);
    header->addWidget(l, h == std::string_view("内容") ? 1 : 0);
  }
  rightLayout->addLayout(header);
  // Plain text only: log lines carry clients' and the upper system's bytes.
  redtLog = new QPlainTextEdit(right);
  redtLog->setObjectName(QStringLiteral("redtLog"));
  redtLog->setReadOnly(true);
  redtLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  redtLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  redtLog->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  rightLayout->addWidget(redtLog, 1);

  splitter->addWidget(left);
  splitter->addWidget(right);
  // Extra width goes to the log side when the window grows; the counters keep theirs.
  splitter->setStretchFactor(1, 1);
  setCentralWidget(splitter);
}

void TfrmMain::BuildStatusBar() {
  for (size_t i = 0; i < StatusPanels.size(); ++i) {
    StatusPanels[i] = new QLabel(statusBar());
    // The last panel is the narrow one: its minimum is 50 pixels, against 100 for those before it.
    StatusPanels[i]->setMinimumWidth(i + 1 < StatusPanels.size() ? 100 : 50);
    statusBar()->addWidget(StatusPanels[i]);
  }
}

void TfrmMain::BuildTimersAndDialogs() {
  const QString filter = QtFileFilter(Gbk("配置文件(*.ini)|*.ini|所有文件(*.*)|*.*"));
  // Both dialogs are made once and reused. They belong to the window, while FileCommands holds
  // plain pointers to them, so they must not be deleted between commands.
  OpenDialog = new QFileDialog(this);
  OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
  OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Opening names a file that is there; a typed name of none would be made
  // by the load's first write.
  OpenDialog->setFileMode(QFileDialog::ExistingFile);
  OpenDialog->setNameFilter(filter);
  SaveDialog = new QFileDialog(this);
  SaveDialog->setObjectName(QStringLiteral("SaveDialog"));
  SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
  // Save As asks about an existing file itself, once, in the system's words.
  SaveDialog->setOption(QFileDialog::DontConfirmOverwrite, true);
  SaveDialog->setNameFilter(filter);
}

void TfrmMain::FormCreate() {
  // Set before the gateway's own start-up runs, so that anything it calls can already find the
  // window.
  frmMain = this;
  Gateway.FormCreate();
}

void TfrmMain::CloseAsOperatorYes() {
  // Stops the service first and then takes the usual way through closeEvent, which still asks
  // FormCloseQuery. Being guarded, a stop that throws does not prevent the attempt to close.
  Guarded([this] { State.ForceStopForClose(); });
  close();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // Once a close has gone through, later close events are accepted straight away, so FormClose
  // runs and closed is emitted only once.
  if (closed_) {
    event->accept();
    return;
  }
  // Starts as true so that a FormCloseQuery that throws does not keep the window open: Guarded
  // takes the exception and closing goes on.
  bool mayClose = true;
  Guarded([&] { mayClose = State.FormCloseQuery(); });
  if (!mayClose) {
    event->ignore();
    return;
  }
  Gateway.FormClose();
  // Set before closed is emitted, so a slot that closes the window again takes the short way out
  // above.
  closed_ = true;
  event->accept();
  emit closed();
}

// Lines from any thread wait here and are added on the window thread in the
// order they were written; a flood of them keeps only the newest (the day
// log has them all).
void TfrmMain::ShowLogLine(const std::string& line, LogKindColour colour) {
  // drainPosted_ limits a burst to one posted drain: 300 lines written by the service loop before
  // the window thread gets a turn cost one call, which takes them all. A line from the window
  // thread is drained at once together with what others left waiting, so the order holds, and a
  // drain posted earlier then finds the queue empty. Draining has to wait until the lock is
  // released, because DrainLogLines takes the same mutex.
  bool drainNow = false, post = false;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    pendingLines_.Push(line, colour);
    if (QThread::currentThread() == thread()) {
      drainNow = true;
    } else if (!drainPosted_) {
      drainPosted_ = true;
      post = true;
    }
  }
  if (drainNow) DrainLogLines();
  if (post) calls_.Post([this] { DrainLogLines(); });
}

void TfrmMain::DrainLogLines() {
  std::vector<TLogLineQueue::TLine> lines;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    lines = pendingLines_.Take();
    // Cleared under the same lock as the take. A line pushed afterwards sees false and posts a new
    // drain; if the flag were cleared later, such a line could sit in the queue until the next one
    // came.
    drainPosted_ = false;
  }
  // Done without the lock, so threads that write lines do not wait for the widget.
  for (const auto& [line, colour] : lines) AddToLog(line, colour);
}

void TfrmMain::AddToLog(const std::string& line, LogKindColour colour) {
  QTextDocument* doc = redtLog->document();
  // Qt counts one block even in an empty document, hence the separate test. The view is emptied as
  // a whole rather than trimmed line by line: with 100 lines the next makes 101, and the one after
  // that finds 101, clears the view and stands there alone.
  const int lines = doc->isEmpty() ? 0 : doc->blockCount();
  if (lines > kMaxLogLines) redtLog->clear();
  // A colour other than black or red changes nothing here, so such a line takes the colour of the
  // line before it, even across a clear.
  if (colour == LogKindColour::Black) logColour_ = 0;
  if (colour == LogKindColour::Red) logColour_ = 1;
  QTextCharFormat format;
  format.setForeground(logColour_ == 1 ? QColor(Qt::red) : QColor(Qt::black));
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  // The first line goes into the block that an empty document already has; a new block there would
  // leave a blank line on top.
  if (!doc->isEmpty()) cursor.insertBlock();
  cursor.insertText(ToQString(line), format);
  // The newest line in view from its start: a long line before it must not
  // leave the view scrolled right, where later lines lose their date.
  redtLog->moveCursor(QTextCursor::End);
  redtLog->moveCursor(QTextCursor::StartOfBlock);
  redtLog->horizontalScrollBar()->setValue(0);
}

void TfrmMain::ShowCounter(Counter which, int32_t value) {
  if (QThread::currentThread() != thread()) return OnWindowThread([this, which, value] { ShowCounter(which, value); });
  // A counter that is none of the three named ones goes to the label for handled requests.
  QLabel* label = which == Counter::Received ? lblProcessCount
                  : which == Counter::Client ? lblClientCount
                  : which == Counter::Pending ? lblPreProcess
                                              : lblAllProcessCount;
  label->setText(QString::number(value));
}

void TfrmMain::AddStatisticsRow(const std::string& name, int32_t count) {
  if (QThread::currentThread() != thread())
    return OnWindowThread([this, name, count] { AddStatisticsRow(name, count); });
  const int row = lvProcessCount->rowCount();
  lvProcessCount->insertRow(row);
  lvProcessCount->setItem(row, 0, new QTableWidgetItem(ToQString(name)));
  lvProcessCount->setItem(row, 1, new QTableWidgetItem(QString::number(count)));
}

void TfrmMain::ShowStatisticsCount(int row, int32_t count) {
  if (QThread::currentThread() != thread())
    return OnWindowThread([this, row, count] { ShowStatisticsCount(row, count); });
  // A count for a row that does not exist is dropped; rows are made by AddStatisticsRow alone.
  if (row < 0 || row >= lvProcessCount->rowCount()) return;
  if (QTableWidgetItem* item = lvProcessCount->item(row, 1)) item->setText(QString::number(count));
}

void TfrmMain::ShowMenuStates(const TMenuStates& s) {
  if (QThread::currentThread() != thread()) return OnWindowThread([this, s] { ShowMenuStates(s); });
  for (QAction* a : {mnuStartService, ToolBtnStartService}) a->setEnabled(s.StartService);
  for (QAction* a : {mnuStopServeice, ToolBtnStopService}) a->setEnabled(s.StopService);
  for (QAction* a : {mnuConfig, ToolBtnConfig}) a->setEnabled(s.Config);
  for (QAction* a : {mnuSaveAsConfig, ToolBtnSaveAsConfig}) a->setEnabled(s.SaveAsConfig);
  // ShowConfigDialog connects an open settings dialog to this signal. It comes after the actions
  // are set, and ShowCommand emits it too, so that the dialog hears of a change made either way.
  emit menuStatesShown();
}

void TfrmMain::ShowConfigDialog(bool newFile, bool lockRunning) {
  TfrmConfig dialog(State.AppDir, this);
  dialog.ConfigFile = State.ConfigFile;
  dialog.ServiceRunning = [this] { return State.ServiceState != kServiceStopped; };
  dialog.ConfigFileChosen = [this](const std::string& file) {
    // ConfigFile belongs to the service loop, so the change is made there. RunSync returns only
    // when it is done, which is why file can be captured by reference.
    State.Loop.RunSync([&] { State.ConfigFile = file; });
  };
  dialog.ApplySaved = [this](const std::string& file) { ApplySavedConfig(file); };
  if (newFile) {
    dialog.NewFileMode = true;
  } else {
    dialog.LinkFileName = State.ConfigFile;
    std::string error;
    // An unreadable file ends the command before the dialog shows.
    if (!dialog.LoadSettings(&error)) throw SysError(error);
    if (lockRunning) dialog.LockForRunningService();
  }
  // A start by the watchdog while the dialog is open locks it at once.
  connect(this, &TfrmMain::menuStatesShown, &dialog, &TfrmConfig::ServiceStateReported);
  State.ConfigDialogOpen = true;
  // Clears the flag however the dialog ends, also by an exception; otherwise the state would go on
  // saying that it is open.
  struct Reopen {
    std::atomic<bool>& flag;
    ~Reopen() { flag = false; }
  } reopen{State.ConfigDialogOpen};
  ExecConfigDialog(dialog);
}

void TfrmMain::ApplySavedConfig(const std::string& file) {
  // The settings are the service loop's; the dialog waits the moment it takes.
  State.Loop.RunSync([&] {
    // Only what ReadServiceHours reads takes effect at this point. A full load is left to the
    // Apply that follows the dialog, if its step asks for one.
    const IniFile ini(file);
    ReadServiceHours(ini, State.Settings);
  });
}

// The caption's only text that is not ASCII is the configuration file's
// path, which is file-system bytes, not GBK.
void TfrmMain::ShowCaption(const std::string& caption) {
  if (QThread::currentThread() != thread()) return OnWindowThread([this, caption] { ShowCaption(caption); });
  setWindowTitle(QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size())));
}

void TfrmMain::ShowCommand(TCommand command, bool enabled) {
  if (QThread::currentThread() != thread())
    return OnWindowThread([this, command, enabled] { ShowCommand(command, enabled); });
  // Some commands address one half of a pair: New has separate values for menu item and button,
  // and ConfigTool sets the button without touching mnuConfig, which ShowMenuStates handles.
  switch (command) {
    case TCommand::StartService:
      for (QAction* a : {mnuStartService, ToolBtnStartService}) a->setEnabled(enabled);
      break;
    case TCommand::StopService:
      for (QAction* a : {mnuStopServeice, ToolBtnStopService}) a->setEnabled(enabled);
      break;
    case TCommand::NewConfigMenu:
      mnuNewConfig->setEnabled(enabled);
      break;
    case TCommand::NewConfigTool:
      ToolBtnNewConfig->setEnabled(enabled);
      break;
    case TCommand::OpenConfig:
      for (QAction* a : {mnuOpenConfig, ToolBtnOpenConfig}) a->setEnabled(enabled);
      break;
    case TCommand::SaveAsConfig:
      for (QAction* a : {mnuSaveAsConfig, ToolBtnSaveAsConfig}) a->setEnabled(enabled);
      break;
    case TCommand::ConfigTool:
      ToolBtnConfig->setEnabled(enabled);
      break;
  }
  emit menuStatesShown();
}

void TfrmMain::ShowStatusText(int panel, const std::string& text) {
  if (QThread::currentThread() != thread())
    return OnWindowThread([this, panel, text] { ShowStatusText(panel, text); });
  // Tested while panel is still signed: cast to size_t, -1 would become a huge index.
  if (panel < 0 || panel >= static_cast<int>(StatusPanels.size())) return;
  StatusPanels[static_cast<size_t>(panel)]->setText(ToQString(text));
}

// Qt has already flipped the tick when this runs, so the bar only follows it. The
// visibilityChanged connection then sets the same tick again, but setChecked does not emit
// triggered, so this is not called a second time.
void TfrmMain::mnuShowToolBarClick() { CoolBar->setVisible(mnuShowToolBar->isChecked()); }

// The desktop's own mail program, handed a mailto: address; no shell sees it.
void TfrmMain::mnuMailToClick() {
  const auto deployment = CurrentDeployment();
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  // DecodedMode takes the mailbox literally, so a percent sign in it is not read as the start of
  // an escape. Without a deployment the address stays empty.
  if (deployment) url.setPath(QString::fromStdString(deployment->supportMailbox), QUrl::DecodedMode);
  QDesktopServices::openUrl(url);
}

// The viewers and the About box are made for one showing and freed after it,
// also when showing them fails. Their modal loop keeps the window's events
// going; the service runs on its own loop meanwhile.
void TfrmMain::mnuQueryLogsClick() { ShowLogViewer<TfrmQueryLogs>(State.AppDir, this); }

void TfrmMain::mnuQueryProcessLogsClick() { ShowLogViewer<TfrmQueryProcessLogs>(State.AppDir, this); }

void TfrmMain::mnuAboutClick() {
  auto dialog = std::make_unique<TfrmAbout>(this);
  dialog->exec();
}

// An override, when set, answers in place of the window's own prompt.
OperatorPrompt& TfrmMain::Prompt() { return promptOverride_ ? *promptOverride_ : *prompt_; }

}  // namespace kelv
