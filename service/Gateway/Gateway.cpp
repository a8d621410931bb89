/*
 * Joins the gateway's units through callbacks and brings outside calls onto the service loop.
 * Commands from other threads are posted to the loop or run there while the caller waits; socket
 * and timer events arrive on it and pass through Guarded to the intake, the start and stop unit or
 * the link. FormCreate builds the state and starts the system timer, and FormClose takes
 * everything down in a fixed order before it ends the loop. Output goes through a relay, so the
 * units hold one lasting view object whether or not a real view is attached.
 */
#include "service/Gateway/Gateway.h"

#include "platform/Gbk.h"
#include "service/Config/uRCXVParam.h"
#include "service/Downloads/ServiceDownloads.h"
#include "service/Intake/ClientListener.h"
#include "service/State/AppException.h"
#include "service/SystemTimer/ClientCount.h"

namespace kelv {

TGateway::TGateway(GatewayView* view) {
  relay_.Target.store(view);
  // Answers questions while no view is attached; Prompt falls back to it, so it has to exist from
  // the constructor on.
  relay_.Unattended = std::make_unique<AutoAnswerPrompt>(
      UnattendedAnswer(), [this](const std::string& line) { WriteLog(0, line); });
  IntakeSteps.UpperSend = [this](uint16_t subId, int32_t upperFunc, const TPack& pack, ConnId connId) {
    return UpperLink.Upper.SendToUpper(subId, upperFunc, pack, connId);
  };
  IntakeSteps.AnswerSend = [this](ConnId connId) { Answers.SendAnswersNow(connId); };
  // Intake gets the address of the IntakeSteps member, not a copy, so both live as long as the
  // gateway.
  Intake.SetSteps(&IntakeSteps);
  // Making a timer does not start it. FormCreate starts the system timer; SetTimer switches any of
  // the four on and off.
  auto timer = [this](int ms, void (TGateway::*handler)()) {
    return std::make_unique<TLoopTimer>(State.Loop.Context(), ms,
                                        [this, handler] { Guarded([&] { (this->*handler)(); }); });
  };
  TmrSystem = timer(1000, &TGateway::TmrSystemTimer);
  tmrSend = timer(5, &TGateway::tmrSendTimer);
  RegTimer = timer(3000, &TGateway::RegTimerTimer);
  tmrWriteLog = timer(1000, &TGateway::tmrWriteLogTimer);
  State.Steps = this;
  Wiring.OnListenerError = [this](TListenerConfig& listener) { StartStop.ListenerError(listener); };
  // Looked up at each call rather than once, so the link gets the parameters State holds at that
  // moment.
  UpperLink.UpperParam = [this]() -> const TRCXVParam* { return State.UpperParam.get(); };
  UpperLink.RemakeWorker = [this] {
    // The local variable holds on to the active upper during the call; with none active, no worker
    // is remade.
    if (auto active = UpperLink.Upper.ActiveUpper()) StartStop.RemakeWorker(*active);
  };
}

TGateway::~TGateway() {
  // Nothing of the service may run once its units start to go.
  State.Loop.Stop();
}

void TGateway::mnuStartServiceClick() {
  // The post returns before the start has run, so the caller learns nothing here of its outcome.
  State.Loop.Post([this] { Guarded([this] { StartStop.mnuStartServiceClick(); }); });
}

void TGateway::StopService(bool operatorStop) {
  // On the loop the stop runs directly and operatorStop is passed on. From another thread an
  // operator's stop goes through the question first, and any other stop runs on the loop while the
  // caller waits.
  if (State.Loop.OnLoopThread()) {
    StartStop.StopService(operatorStop);
    return;
  }
  if (operatorStop) {
    AskThenStop();
    return;
  }
  State.Loop.RunSync([this] { Guarded([this] { StartStop.StopService(false); }); });
}

// The operator's stop: the question is asked on the operator's thread while
// the service loop goes on, and the stop runs on the loop afterwards.
void TGateway::AskThenStop() {
  bool ask = false;
  // RunSync returns after the work is done, which is what allows the lambdas to capture locals by
  // reference.
  State.Loop.RunSync([&] { Guarded([&] { ask = StartStop.BeginStopQuestion(); }); });
  // With no question to ask, the stop goes ahead at once as one that is not the operator's.
  if (!ask) {
    State.Loop.RunSync([this] { Guarded([this] { StartStop.StopService(false); }); });
    return;
  }
  const bool yes = Prompt().Ask(Gbk("真的要停止系统吗？"), PromptKind::Confirmation);
  // Sent for a no as well, so every question begun is also ended.
  State.Loop.RunSync([&] { Guarded([&] { StartStop.EndStopQuestion(yes); }); });
}

void TGateway::FormCreate() {
  // On the loop (or here, before the loop has its thread): the state and its
  // sockets belong to it.
  State.Loop.RunSync([this] {
    // Comes first because the watchdog below is opened with State.AppDir. Its callbacks are set
    // before Open, so a request finds them in place.
    State.FormCreate();
    Watchdog.OnStart = [this] { Guarded([this] { StartStop.WatchdogStart(); }); };
    Watchdog.OnLog = [this](const std::string& line) { WriteLog(2, line); };
    std::string error;
    // A watchdog that cannot open is only logged; the gateway goes on without it.
    if (!Watchdog.Open(State.AppDir, &error)) WriteLog(1, Gbk("监控程序接口无法打开：") + error);
    TmrSystem->Start();
  });
}

void TGateway::FormClose() {
  State.Loop.RunSync([this] {
    // The timers stop before anything is taken down, so no tick runs into a unit that is half
    // gone.
    for (auto* t : {TmrSystem.get(), tmrSend.get(), RegTimer.get(), tmrWriteLog.get()}) t->Stop();
    // The worker and the sockets go while the state they use is still there.
    Guarded([this] { StartStop.Shutdown(); });
    Watchdog.Close();
    Guarded([this] { Wiring.FreeSockets(); });
    // No link routine may still reach the pending lists the close frees.
    UpperLink.Upper.Cleanup();
    Guarded([this] { State.FormClose(); });
  });
  // Stopped last and from outside the block above, since the whole close has to run on the loop.
  State.Loop.Stop();
}

void TGateway::StartUpperLink() {
  // Copied at each link start, so the answer sender works with the value read here, not with
  // State.Settings itself.
  Answers.ReqErrorLogOn = State.Settings.ReqErrorLogOn;
  UpperLink.SetActiveUpper(State.ActiveUpperSnapshot());
  UpperLink.ConnectUpper();
}

void TGateway::StopUpperLink() {
  UpperLink.SetActiveUpper(nullptr);
  UpperLink.CloseUpper();
}

// State.Menus records three of the commands; a change to any other goes to the view alone.
void TGateway::SetCommand(TCommand command, bool enabled) {
  switch (command) {
    case TCommand::StartService: State.Menus.StartService = enabled; break;
    case TCommand::StopService: State.Menus.StopService = enabled; break;
    case TCommand::SaveAsConfig: State.Menus.SaveAsConfig = enabled; break;
    default: break;
  }
  relay_.ShowCommand(command, enabled);
}

void TGateway::SetTimer(TWindowTimer timer, bool on) {
  // Any value other than System, Send or Reg selects tmrWriteLog.
  TLoopTimer* t = timer == TWindowTimer::System ? TmrSystem.get()
                  : timer == TWindowTimer::Send ? tmrSend.get()
                  : timer == TWindowTimer::Reg  ? RegTimer.get()
                                                : tmrWriteLog.get();
  if (on) t->Start();
  if (!on) t->Stop();
}

void TGateway::LoadConfig() {
  Wiring.LoadConfig();
  // Runs after the load because that is what makes the listeners. Empty entries and listeners
  // without a server are skipped.
  for (const auto& l : State.Listeners)
    if (l && l->Server) AttachListener(*l->Server);
}

void TGateway::AttachListener(TWSocketServer& server) {
  server.OnClientConnect = [this](TWSocketServer* sender, TWSocketClient* client, int error) {
    // The client's own handlers are set before ClientConnect runs, so whatever the intake sets off
    // on the client already finds them.
    client->OnDataAvailable = [this](TWSocketClient* c, int err) { Guarded([&] { ClientDataAvailable(c, err); }); };
    client->OnError = [this](TWSocketClient* c) { Guarded([&] { ClientError(c); }); };
    client->OnOverflow = [this](TWSocketClient* c) { Guarded([&] { Intake.ClientOverflow(c); }); };
    Guarded([&] { ClientConnect(sender, client, error); });
  };
  server.OnClientDisconnect = [this](TWSocketServer* sender, TWSocketClient* client, int error) {
    Guarded([&] { ClientDisconnect(sender, client, error); });
  };
}

void TGateway::ClientConnect(TWSocketServer*, TWSocketClient* client, int) {
  Intake.ClientConnect(client);
  // The count is refreshed after the intake has dealt with the client, so that it shows the new
  // state; the same order holds for a disconnect and an error.
  RefreshClientCount(State);
}

void TGateway::ClientDisconnect(TWSocketServer*, TWSocketClient* client, int) {
  // Slot and id are read before the intake handles the disconnect, as the client may no longer be
  // found by its slot afterwards. An id of 0 means it had no slot, and no jobs are dropped.
  const int32_t slot = Intake.FindSlot(client);
  const ConnId id = slot >= 0 ? State.ConnList[static_cast<size_t>(slot)].ConnId : 0;
  Intake.ClientDisconnect(client);
  RefreshClientCount(State);
  // A closed connection's download jobs go with it.
  if (id != 0 && State.Downloads) State.Downloads->Downloads.DropJobsOf(id);
  // Registrations rest on a live connection of their address.
  if (State.Broadcast) State.Broadcast->ConnectionClosed();
}

void TGateway::ClientError(TWSocketClient* sender) {
  Intake.ClientError(sender);
  RefreshClientCount(State);
}

void TGateway::ClientDataAvailable(TWSocketClient* sender, int errCode) {
  Intake.ClientDataAvailable(sender, errCode);
}

void TGateway::StopServiceByHours() {
  // Tag 1: the stop does not ask.
  StartStop.StopTag = 1;
  // Takes the same way as the operator's command, so the tag has to be set before this call.
  mnuStopServeiceClick();
}

void TGateway::ViewRelay::ShowLogLine(const std::string& line, LogKindColour colour) {
  // Target is loaded once into a local, so a detach between the test and the call cannot turn the
  // pointer null. This does not keep the view alive: its owner must detach it before destroying
  // it. The other forwards work alike.
  if (GatewayView* v = Target.load()) v->ShowLogLine(line, colour);
}
void TGateway::ViewRelay::ShowCounter(Counter which, int32_t value) {
  if (GatewayView* v = Target.load()) v->ShowCounter(which, value);
}
void TGateway::ViewRelay::AddStatisticsRow(const std::string& name, int32_t count) {
  if (GatewayView* v = Target.load()) v->AddStatisticsRow(name, count);
}
void TGateway::ViewRelay::ShowStatisticsCount(int row, int32_t count) {
  if (GatewayView* v = Target.load()) v->ShowStatisticsCount(row, count);
}
void TGateway::ViewRelay::ShowMenuStates(const TMenuStates& states) {
  if (GatewayView* v = Target.load()) v->ShowMenuStates(states);
}
void TGateway::ViewRelay::ShowCaption(const std::string& caption) {
  if (GatewayView* v = Target.load()) v->ShowCaption(caption);
}
void TGateway::ViewRelay::ShowStatusText(int panel, const std::string& text) {
  if (GatewayView* v = Target.load()) v->ShowStatusText(panel, text);
}
OperatorPrompt& TGateway::ViewRelay::Prompt() {
  // The caller gets a reference, either to the view's prompt or to the relay's own, and must not
  // keep it beyond a change of view.
  if (GatewayView* v = Target.load()) return v->Prompt();
  return *Unattended;
}
void TGateway::ViewRelay::ShowCommand(TCommand command, bool enabled) {
  if (GatewayView* v = Target.load()) v->ShowCommand(command, enabled);
}

}  // namespace kelv
