#pragma once
// TGateway: the running gateway as one object. It owns the service state
// (with the service loop in it) and every unit over it, wires them together
// and offers the operator's commands. What it shows goes to the view it is
// given; a window is one such view, and without one the gateway runs the same.
//
// Two threads meet here. The service runs on State.Loop's thread: sockets,
// timers, start, stop, configuration load. Whoever shows the view keeps its
// own thread: every view call may come from the loop, and the commands below
// reach the service posted to the loop, or run there while the caller waits
// (never the other way round).

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "service/Answers/SendAnswers.h"
#include "service/AsyncUpper/LinkWindow.h"
#include "service/Broadcast/BroadcastService.h"
#include "service/Downloads/ServiceDownloads.h"
#include "service/Intake/Intake.h"
#include "service/Loop/LoopTimer.h"
#include "service/Start/ConfigWiring.h"
#include "service/Start/StartStop.h"
#include "service/Start/Watchdog.h"
#include "service/State/MainView.h"
#include "service/State/OperatorPrompt.h"
#include "service/State/ServiceState.h"
#include "service/SystemTimer/SystemTimer.h"

namespace kelv {

class TWSocketClient;
class TWSocketServer;

// What the gateway shows: MainView, and the enabled state of one command
// (its menu item with its tool button unless named apart).
class GatewayView : public MainView {
 public:
  virtual void ShowCommand(TCommand command, bool enabled) = 0;
};

class TGateway : public IStartStopWindow, public TServiceSteps, public ISystemTimerHost {
 public:
  // View: where the gateway shows what it does; nullptr until one is
  // attached (see AttachView).
  explicit TGateway(GatewayView* view = nullptr);
  ~TGateway() override;
  TGateway(const TGateway&) = delete;
  TGateway& operator=(const TGateway&) = delete;

  // The view the gateway reports to from now on; nullptr detaches it. Set
  // while the service loop runs nothing of the gateway's (before Start, or
  // after Stop). Without a view nothing is shown, lines still reach the log
  // files, and questions get the unattended answer.
  void AttachView(GatewayView* view) { relay_.Target.store(view); }

  // The creation: builds the service state (see TServiceState), opens the
  // watchdog's endpoint and starts the system timer.
  void FormCreate();
  // The close once the operator may close: on the loop, the timers, the
  // worker, the sockets and the state go; then the loop ends.
  void FormClose();

  void WriteLog(int32_t kind, const std::string& text) { State.WriteLog(kind, text); }
  void AppendLogLine(const std::string& fileName, const std::string& text) {
    State.AppendLogLine(fileName, text);
  }
  void InitMenus() { State.InitMenus(); }
  OperatorPrompt& Prompt() { return relay_.Prompt(); }

  // The operator's commands, from any thread but the loop's. The start goes
  // to the loop; the stop's question is asked on the caller's thread, the
  // stop itself runs on the loop.
  void mnuStartServiceClick();
  void mnuStopServeiceClick() { State.mnuStopServeiceClick(); }
  void TmrSystemTimer() { SystemTimer.Tick(); }

  // IStartStopWindow
  void SetCommand(TCommand command, bool enabled) override;
  void SetTimer(TWindowTimer timer, bool on) override;

  // TServiceSteps. The listeners the load makes report their clients to
  // the handlers below.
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
  void ExpireWaiting() override {
    Answers.ExpireWaiting();
    Intake.CloseStalePartials();
  }
  void RefreshWorkerEnv() override { StartStop.Adapter().RefreshEnv(); }
  void CleanConnections() override {}

 private:
  // Forwards to the attached view; with none, shows nothing and asks no one.
  struct ViewRelay : GatewayView {
    std::atomic<GatewayView*> Target{nullptr};
    std::unique_ptr<AutoAnswerPrompt> Unattended;
    void ShowLogLine(const std::string& line, LogKindColour colour) override;
    void ShowCounter(Counter which, int32_t value) override;
    void AddStatisticsRow(const std::string& name, int32_t count) override;
    void ShowStatisticsCount(int row, int32_t count) override;
    void ShowMenuStates(const TMenuStates& states) override;
    void ShowCaption(const std::string& caption) override;
    void ShowStatusText(int panel, const std::string& text) override;
    OperatorPrompt& Prompt() override;
    void ShowCommand(TCommand command, bool enabled) override;
  };
  ViewRelay relay_;

 public:
  TServiceState State{relay_};
  // The client connections and request intake over State.
  TIntake Intake{State};
  // The steps of the intake's roads; the upper road's are wired to the link
  // and the answer sender below.
  TIntakeSteps IntakeSteps;
  // Sends the upper system's answers in request order.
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
  // The watchdog's start request, open from the creation on.
  WatchdogListener Watchdog{State.Loop.Context()};
  // The service's timers, on the service loop.
  std::unique_ptr<TLoopTimer> TmrSystem, tmrSend, RegTimer, tmrWriteLog;

  // Gives a listening server the client events below: the intake's, the
  // client count, and the download jobs and registrations that go with a
  // connection (the configuration load calls it for every listener it opens).
  void AttachListener(TWSocketServer& server);
  void ClientConnect(TWSocketServer* sender, TWSocketClient* client, int error);
  void ClientDisconnect(TWSocketServer* sender, TWSocketClient* client, int error);
  void ClientError(TWSocketClient* sender);
  void ClientDataAvailable(TWSocketClient* sender, int errCode);

 private:
  void AskThenStop();
  void tmrSendTimer() {
    Broadcast.tmrSendTimer();
    DownloadSendTick(State);
  }
  void RegTimerTimer() { Broadcast.RegTimerTimer(Wiring.SubscribeSocket()); }
  void tmrWriteLogTimer() { WriteRequestErrorLines(State); }
};

}  // namespace kelv
