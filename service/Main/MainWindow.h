#pragma once
// TfrmMain: the gateway's one window. It owns the service state (State) and
// shows it; the work itself lives in the units the state owns, so the window
// stays a thin shell of widgets and handlers.
//
// Two threads meet here. The service runs on State.Loop's thread: sockets,
// timers, start, stop, configuration load. The window thread has the widgets
// only: what the service shows reaches them queued (every MainView call may
// come from the loop), and menu commands reach the service posted to the
// loop, or run there while the window waits (never the other way round).

#include <QMainWindow>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/Answers/SendAnswers.h"
#include "service/Broadcast/BroadcastService.h"
#include "service/AsyncUpper/LinkWindow.h"
#include "service/Intake/Intake.h"
#include "service/Start/ConfigWiring.h"
#include "service/Main/FileCommandsUi.h"
#include "service/State/ServiceState.h"
#include "service/Loop/LoopTimer.h"
#include "service/Start/StartStop.h"
#include "service/SystemTimer/SystemTimer.h"
#include "service/Start/Watchdog.h"
#include "service/State/MainView.h"
#include "service/State/OperatorPrompt.h"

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

 private:
  QWidget* parent_;
  AutoAnswerPrompt unattended_;
};

class TfrmMain : public QMainWindow,
                 public MainView,
                 public IStartStopWindow,
                 public TServiceSteps,
                 public ISystemTimerHost {
  Q_OBJECT

 public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  // The window's creation: builds the service state (see TServiceState).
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

  // MainView
  void ShowLogLine(const std::string& line, LogKindColour colour) override;
  void ShowCounter(Counter which, int32_t value) override;
  void AddStatisticsRow(const std::string& name, int32_t count) override;
  void ShowStatisticsCount(int row, int32_t count) override;
  void ShowMenuStates(const TMenuStates& states) override;
  void ShowCaption(const std::string& caption) override;
  void ShowStatusText(int panel, const std::string& text) override;
  OperatorPrompt& Prompt() override;

  // IStartStopWindow
  void SetCommand(TCommand command, bool enabled) override;
  void SetTimer(TWindowTimer timer, bool on) override;

  // TServiceSteps. The listeners the load makes report their clients to
  // this window's handlers below.
  void LoadConfig() override;
  void SetUpUpperParam() override { Wiring.SetUpUpperParam(); }
  void StopService(bool operatorStop) override;
  void StartUpperLink() override;
  void StopUpperLink() override;

  // ISystemTimerHost
  void StartService() override { mnuStartServiceClick(); }
  void StopServiceByHours() override;
  bool ServiceChanging() override { return StartStop.CurrentPhase() != TStartStop::Phase::Idle; }
  bool HeartbeatOn() override { return StartStop.Heartbeat().On(); }
  void SendHeartbeat(const std::string& text) override { StartStop.SendHeartbeat(text); }
  void ExpireWaiting() override { Answers.ExpireWaiting(); }
  void RefreshWorkerEnv() override { StartStop.Adapter().RefreshEnv(); }
  void CleanConnections() override {}

  TServiceState State;
  // The client connections and request intake over State.
  TIntake Intake{State};
  // The steps of the intake's roads; the upper road's are wired to the link
  // and the answer sender below.
  TIntakeSteps IntakeSteps;
  // Sends the upper system's answers in request order, on this thread.
  TAnswerSender Answers{State};
  // The asynchronous upper link and the handlers of its window messages.
  TUpperLinkWindow UpperLink{State, Answers};
  // The configuration load and the sockets it makes.
  TConfigWiring Wiring{State, Intake};
  // The trade-report relay, its registrations and the logins they rest on.
  TBroadcastService Broadcast{State};
  // The service start and stop, the worker and the heartbeat.
  TStartStop StartStop{State, Intake, Wiring, *this};
  // The one-second tick: counters, statistics, service hours, heartbeat.
  TSystemTimer SystemTimer{State, *this};
  // New, Open, Save as and Settings.
  TFileCommandsUi FileCommands{State};
  // The watchdog's start request, open from the window's creation on.
  WatchdogListener Watchdog{State.Loop.Context()};

  // Gives a listening server the client events below (the configuration
  // load and the service start call it for every listener they open).
  void AttachListener(TWSocketServer& server);
  void ClientConnect(TWSocketServer* sender, TWSocketClient* client, int error);
  void ClientDisconnect(TWSocketServer* sender, TWSocketClient* client, int error);
  void ClientError(TWSocketClient* sender);
  void ClientDataAvailable(TWSocketClient* sender, int errCode);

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
  // The service's timers, on the service loop.
  std::unique_ptr<TLoopTimer> TmrSystem, tmrSend, RegTimer, tmrWriteLog;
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
  void ShowCommand(TCommand command, bool enabled);
  void AskThenStop();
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
  void mnuStartServiceClick();
  void mnuStopServeiceClick() { State.mnuStopServeiceClick(); }
  // Runs Fn on the window thread: at once when called there, else queued.
  void OnWindowThread(std::function<void()> fn);
  void TmrSystemTimer() { SystemTimer.Tick(); }

 private:
  // Handlers that the timer and viewer units fill in.
  void mnuExitClick() { close(); }
  void mnuShowToolBarClick();
  void mnuQueryLogsClick();
  void mnuQueryProcessLogsClick();
  void mnuMailToClick();
  void mnuAboutClick();
  void tmrSendTimer() {
    Broadcast.tmrSendTimer();
    DownloadSendTick(State);
  }
  void RegTimerTimer() { Broadcast.RegTimerTimer(Wiring.SubscribeSocket()); }
  void tmrWriteLogTimer() { WriteRequestErrorLines(State); }

  std::unique_ptr<WindowPrompt> prompt_;
  OperatorPrompt* promptOverride_ = nullptr;
  std::mutex pendingLock_;
  std::vector<std::pair<std::string, LogKindColour>> pendingLines_;
  bool drainPosted_ = false;
  bool closed_ = false;
  int logColour_ = 0;  // 0 black, 1 red: the colour new lines take
};

// The one main window of the program, while it exists.
extern TfrmMain* frmMain;

// A VCL-style filter ("name|pattern|name|pattern") as a Qt file dialog filter.
QString QtFileFilter(const std::string& gbkFilter);

}  // namespace kelv
