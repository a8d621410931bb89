#pragma once
// TfrmMain: the gateway's one window, over the gateway (TGateway) that owns
// the service state and every unit. It forwards the operator's commands to
// the gateway and shows what the gateway reports, so it stays a thin shell of
// widgets and handlers.
//
// The window thread has the widgets only: what the service shows reaches them
// queued (every view call may come from the service loop), and menu commands
// reach the service through the gateway (see TGateway).

#include <QMainWindow>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "console/QueuedCalls.h"
#include "service/Gateway/Gateway.h"
#include "service/Main/FileCommandsUi.h"
#include "service/Main/LogLineQueue.h"

class QAction;
class QFileDialog;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QTableWidget;
class QToolBar;

namespace kelv {

class TfrmConfig;
class TWSocketClient;
class TWSocketServer;

// Asks with a message box, or, with no one at the screen (offscreen), answers
// from the unattended setting and logs the question.
class WindowPrompt : public OperatorPrompt {
 public:
  WindowPrompt(QWidget* parent, AutoAnswerPrompt::LineWriter writer);
  // Off the window thread (the service loop) an error or a notice is shown
  // later and answered Yes at once, and a question is answered No: the loop
  // never waits for the operator.
  bool Ask(const std::string& text, PromptKind kind) override;
  // The box itself, as someone at the screen sees it (window thread). A
  // question answers No on Enter: its Yes carries out what it asks about.
  bool AskOperator(const std::string& text, PromptKind kind);

 private:
  QWidget* parent_;
  AutoAnswerPrompt::LineWriter writer_;
  AutoAnswerPrompt unattended_;
  // Made on the window thread with the prompt; what it has not run yet goes
  // with the prompt.
  TQueuedCalls calls_;
};

class TfrmMain : public QMainWindow, public GatewayView {
  Q_OBJECT

 public:
  // The window over a gateway of its own.
  explicit TfrmMain(QWidget* parent = nullptr);
  // The window over Gateway, which outlives it; the window is its view until
  // the window goes.
  explicit TfrmMain(TGateway& gateway, QWidget* parent = nullptr);
  ~TfrmMain() override;

  // The window's creation: builds the gateway's service state (see
  // TGateway::FormCreate).
  void FormCreate();
  // What a SIGTERM or SIGINT does: close as an operator answering Yes.
  void CloseAsOperatorYes();
  // Puts a prompt in place of the window's own; nullptr puts it back.
  void SetPrompt(OperatorPrompt* prompt) { promptOverride_ = prompt; }

  void WriteLog(int32_t kind, const std::string& text) { State.WriteLog(kind, text); }
  void AppendLogLine(const std::string& fileName, const std::string& text) {
    State.AppendLogLine(fileName, text);
  }
  void InitMenus() { State.InitMenus(); }

  // GatewayView
  void ShowLogLine(const std::string& line, LogKindColour colour) override;
  void ShowCounter(Counter which, int32_t value) override;
  void AddStatisticsRow(const std::string& name, int32_t count) override;
  void ShowStatisticsCount(int row, int32_t count) override;
  void ShowMenuStates(const TMenuStates& states) override;
  void ShowCaption(const std::string& caption) override;
  void ShowStatusText(int panel, const std::string& text) override;
  OperatorPrompt& Prompt() override;

  void ShowCommand(TCommand command, bool enabled) override;

 private:
  TfrmMain(std::unique_ptr<TGateway> own, TGateway* gateway, QWidget* parent);
  std::unique_ptr<TGateway> ownGateway_;

 public:
  TGateway& Gateway;
  // The gateway's parts under the names the window's handlers use.
  TServiceState& State;
  TIntake& Intake;
  TIntakeSteps& IntakeSteps;
  TAnswerSender& Answers;
  TUpperLinkWindow& UpperLink;
  TConfigWiring& Wiring;
  TBroadcastService& Broadcast;
  TStartStop& StartStop;
  TSystemTimer& SystemTimer;
  WatchdogListener& Watchdog;
  std::unique_ptr<TLoopTimer>& TmrSystem;
  std::unique_ptr<TLoopTimer>& tmrSend;
  std::unique_ptr<TLoopTimer>& RegTimer;
  std::unique_ptr<TLoopTimer>& tmrWriteLog;
  // New, Open, Save as and Settings.
  TFileCommandsUi FileCommands{State};

  void LoadConfig() { Gateway.LoadConfig(); }
  void StopService(bool operatorStop) { Gateway.StopService(operatorStop); }
  void AttachListener(TWSocketServer& server) { Gateway.AttachListener(server); }

  QMenu *mnuFile = nullptr, *mnuService = nullptr, *mnuView = nullptr, *mnuHelp = nullptr;
  QAction *mnuNewConfig = nullptr, *mnuOpenConfig = nullptr, *mnuSaveAsConfig = nullptr,
          *mnuConfig = nullptr, *mnuExit = nullptr;
  QAction *mnuStartService = nullptr, *mnuStopServeice = nullptr;
  QAction *mnuShowToolBar = nullptr, *mnuQueryLogs = nullptr, *mnuQueryProcessLogs = nullptr;
  QAction *mnuHelpTopics = nullptr, *mnuMailTo = nullptr, *mnuAbout = nullptr;
  QToolBar* CoolBar = nullptr;
  QAction *ToolBtnNewConfig = nullptr, *ToolBtnOpenConfig = nullptr, *ToolBtnSaveAsConfig = nullptr,
          *ToolBtnConfig = nullptr, *ToolBtnStartService = nullptr, *ToolBtnStopService = nullptr;
  QLabel *lblProcessCount = nullptr, *lblClientCount = nullptr, *lblPreProcess = nullptr,
         *lblAllProcessCount = nullptr;
  QTableWidget* lvProcessCount = nullptr;
  QPlainTextEdit* redtLog = nullptr;
  std::array<QLabel*, 6> StatusPanels{};
  QFileDialog *OpenDialog = nullptr, *SaveDialog = nullptr;

  // Runs the settings dialog's modal loop. With no one at the screen
  // (offscreen) it is closed unsaved at once, as the file dialogs are.
  std::function<void(TfrmConfig& dialog)> ExecConfigDialog;

 signals:
  // The window closed and the service state is freed: time to end the loop.
  void closed();
  // The menus were set for the service state (a start or stop among others).
  void menuStatesShown();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildMenus();
  void BuildToolBar();
  void BuildPanes();
  void BuildStatusBar();
  void BuildTimersAndDialogs();
  void DrainLogLines();
  // File > Settings (newFile false) and File > New (true).
  void ShowConfigDialog(bool newFile, bool lockRunning);
  // The values a save in the settings dialog gives the window at once.
  void ApplySavedConfig(const std::string& file);
  void AddToLog(const std::string& line, LogKindColour colour);

 public:
  void mnuNewConfigClick() { FileCommands.mnuNewConfigClick(); }
  void mnuOpenConfigClick() { FileCommands.mnuOpenConfigClick(); }
  void mnuSaveAsConfigClick() { FileCommands.mnuSaveAsConfigClick(); }
  void mnuConfigClick() { FileCommands.mnuConfigClick(); }
  // Window thread: the start goes to the loop; the stop's question is asked
  // here, the stop itself runs on the loop.
  void mnuStartServiceClick() { Gateway.mnuStartServiceClick(); }
  void mnuStopServeiceClick() { Gateway.mnuStopServeiceClick(); }
  // Runs Fn on the window thread: at once when called there, else queued.
  void OnWindowThread(std::function<void()> fn);
  void TmrSystemTimer() { Gateway.TmrSystemTimer(); }

 private:
  // Handlers that the timer and viewer units fill in.
  void mnuExitClick() { close(); }
  void mnuShowToolBarClick();
  void mnuQueryLogsClick();
  void mnuQueryProcessLogsClick();
  void mnuMailToClick();
  void mnuAboutClick();

  std::unique_ptr<WindowPrompt> prompt_;
  OperatorPrompt* promptOverride_ = nullptr;
  std::mutex pendingLock_;
  TLogLineQueue pendingLines_;
  bool drainPosted_ = false;
  bool closed_ = false;
  int logColour_ = 0;  // 0 black, 1 red: the colour new lines take
  // Calls from the service's threads; last, so that what it has not run yet
  // is dropped before anything it would touch goes.
  TQueuedCalls calls_;
};

// The one main window of the program, while it exists.
extern TfrmMain* frmMain;

// A VCL-style filter ("name|pattern|name|pattern") as a Qt file dialog filter.
QString QtFileFilter(const std::string& gbkFilter);

}  // namespace kelv
