#include "service/Start/StartStop.h"

#include "messaging/HotConfig.h"
#include "messaging/NewFunction.h"
#include "messaging/SysError.h"
#include "platform/Clock.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "service/Config/Ports.h"
#include "service/Downloads/ServiceDownloads.h"
#include "service/GetResult/GetResult.h"
#include "service/Intake/ClientListener.h"
#include "service/Intake/Intake.h"
#include "service/Broadcast/BroadcastService.h"
#include "service/State/AppException.h"
#include "service/Broadcast/BroadcastSockets.h"
#include "service/Start/ConfigWiring.h"
#include "service/State/ServiceState.h"
#include "service/Start/UpperLinkSteps.h"
#include "service/State/OperatorPrompt.h"
#include "service/Config/uRCXVParam.h"

namespace kelv {

bool ParseListenPort(const std::string& text, uint16_t& port) { return PortOfText(text, 1, 65535, port); }

bool ParseSendPort(const std::string& text, uint16_t& port) { return PortOfText(text, 1000, 65535, port); }

std::unique_ptr<IUpperLink> MakeCommUpperLink(const TUpperLinkParams& p) {
  auto link = std::make_unique<TCommUpperLink>();
  link->Client.SetParams(p.Protocol, p.Address, p.Port, p.KeyCipher, p.Key, p.KeyLen);
  return link;
}

TStartStop::TStartStop(TServiceState& state, TIntake& intake, TConfigWiring& wiring, IStartStopWindow& window)
    : state_(state), intake_(intake), wiring_(wiring), window_(window), adapter_(state),
      heartbeat_(state.Loop.Context()),
      workerRetry_(state.Loop.Context(), WorkerRetryMs, [this] { RetryWorker(); }) {}

TStartStop::~TStartStop() { Shutdown(); }

// ---------------------------------------------------------------- start

void TStartStop::mnuStartServiceClick() {
  if (shutDown_) return;
  if (phase_ != Phase::Idle) {
    state_.WriteLog(2, Gbk("服务正在启动或停止，本次启动已忽略"));
    return;
  }
  state_.WriteLog(0, Gbk("*****************************开始启动服务...****************************"));
  window_.SetCommand(TCommand::StartService, false);
  window_.SetCommand(TCommand::StopService, true);
  window_.SetCommand(TCommand::NewConfigMenu, false);
  window_.SetCommand(TCommand::NewConfigTool, false);
  window_.SetCommand(TCommand::OpenConfig, false);
  window_.SetCommand(TCommand::SaveAsConfig, false);
  window_.SetTimer(TWindowTimer::System, false);

  state_.StatTicks = 0;
  // ConnSerial runs on from the last run: a ConnId that a late answer or a
  // queued request of that run still carries never names a client of this one.
  {
    std::lock_guard<std::mutex> g(state_.CountLock);
    state_.ProcessedCount = 0;
    state_.PendingCount = 1;
  }

  try {
    state_.MinClientVersion = ReadMinClientVersion(state_.ConfigFile);
    state_.LowVersionDate = LowVersionDateOf(ReadLowVersionDate(state_.ConfigFile));
    state_.BackEnd25Mode = ReadBackEnd25Mode(state_.ConfigFile);
    state_.DateToken = MakeDateToken(TodayText());
  } catch (const std::exception& e) {
    // Not the start's own error: the handler of unhandled errors has it. The
    // service stays stopped and the system timer runs again.
    AppException(e.what());
    window_.SetTimer(TWindowTimer::System, true);
    return;
  }
  intake_.Settings.BackEnd25Mode = state_.BackEnd25Mode;
  intake_.Settings.DateToken = state_.DateToken;
  adapter_.RefreshEnv();

  phase_ = Phase::Starting;
  const uint64_t run = ++run_;
  Guard(run, [&] {
    if (!DeploymentReady()) {
      StopService(false);
      EndStart(false);
      return;
    }
    CheckConfiguredPorts();
    if (state_.ServiceState == '3')
      StartUpperLinks(run);
    else
      StartServing(run);
  });
}

// Without the values shared with the clients and the upper system no upper
// link can log in, no client can log in and no enciphered request can be
// read: the start says so instead of failing later on the upper link. The
// file is read at every start, so one changed or put right since the
// program started serves at once; one that cannot be read refuses the start
// even when an earlier copy is held, which is no longer what the file says.
bool TStartStop::DeploymentReady() {
  const bool held = CurrentDeployment() != nullptr;
  std::string why;
  if (LoadDeployment(DeploymentFilePath(state_.AppDir), &why)) {
    if (!held) state_.WriteLog(0, Gbk("部署设置已加载"));
    return true;
  }
  state_.WriteLog(1, Gbk("部署设置未加载：") + why);
  state_.WriteLog(1, Gbk("没有部署设置，上级连接和客户都无法登录，加密的请求无法解密，"
                         "交易、查询、转帐等经上级系统处理的请求都无法处理，服务未启动"));
  return false;
}

// Every port of the configuration is checked before any socket opens, so a
// bad one leaves nothing half-opened behind; raises the first one's error.
void TStartStop::CheckConfiguredPorts() const {
  std::vector<const TListenerConfig*> listeners;
  for (const auto& l : state_.Listeners) listeners.push_back(l.get());
  const std::string error = ConfiguredPortError(state_.Settings, listeners);
  if (!error.empty()) throw SysError(error);
}

// Runs one step of the start under its error handler.
void TStartStop::Guard(uint64_t run, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    if (run == run_ && phase_ == Phase::Starting) StartFailed(e);
  }
}

void TStartStop::Later(uint64_t run, void (TStartStop::*step)(uint64_t)) {
  // The loop's other events run first; the step then finds out whether
  // this start is still the one under way.
  state_.Loop.Post([this, run, step] {
    if (shutDown_ || run != run_ || phase_ != Phase::Starting) return;
    Guard(run, [&] { (this->*step)(run); });
  });
}

void TStartStop::StartUpperLinks(uint64_t run) {
  if (!state_.ConfigFile.empty() && (!state_.UpperParam || state_.UpperParam->FileName != state_.ConfigFile)) {
    state_.UpperParam = std::make_unique<TRCXVParam>(state_.ConfigFile);
  }
  if (state_.ConfigFile.empty()) state_.UpperParam.reset();
  if (state_.UpperParam) state_.UpperParam->Load();

  auto active = std::make_shared<TUpperConfig>();
  state_.SetActiveUpper(active);
  const UpperLink first = state_.UpperParam ? FirstUpperLink(*state_.UpperParam) : UpperLink::None;
  if (first == UpperLink::None) {
    state_.WriteLog(1, Gbk("请检查上级连接配置是否完整！"));
    StopService(false);
    EndStart(false);
    return;
  }
  // Before the worker's link is made: a port that is no port fails the start
  // rather than being reported as a link that cannot be reached.
  if (const std::string error = UpperPortError(*state_.UpperParam); !error.empty()) throw SysError(error);
  const TUpperLinkParams link = UpperLinkParamsOf(*state_.UpperParam, first);
  ApplyUpperLink(*active, link);
  if (first == UpperLink::Backup) state_.WriteLog(0, Gbk("正在尝试使用备用连接..."));
  state_.LinkName = link.Name;
  const bool made = MakeWorker(link);
  Later(run, made ? &TStartStop::WorkersMade : &TStartStop::FirstWorkerFailed);
}

void TStartStop::FirstWorkerFailed(uint64_t run) {
  // The worker on the first link could not be made.
  const TRCXVParam& param = *state_.UpperParam;
  const UpperLink first = FirstUpperLink(param);
  state_.WriteLog(1, first == UpperLink::Main ? Gbk("启动线程失败！请检查主连接是否可用！")
                                              : Gbk("启动线程失败！请检查备用连接是否可用！"));
  if (FallbackUpperLink(param, first) != UpperLink::Backup) {
    WorkersMade(run);
    return;
  }
  const TUpperLinkParams link = UpperLinkParamsOf(param, UpperLink::Backup);
  // Replaced, not changed: a reader may hold the first one.
  auto active = std::make_shared<TUpperConfig>();
  ApplyUpperLink(*active, link);
  state_.SetActiveUpper(active);
  state_.WriteLog(0, Gbk("正在使用备用连接..."));
  state_.LinkName = link.Name;
  if (!MakeWorker(link)) state_.WriteLog(1, Gbk("启动线程失败！请检查备用连接是否可用！"));
  Later(run, &TStartStop::WorkersMade);
}

void TStartStop::WorkersMade(uint64_t run) {
  if (!worker_) {
    StopService(false);
    EndStart(false);
    return;
  }
  try {
    StartAsyncUpperLink(state_);
  } catch (const std::exception&) {
    state_.WriteLog(1, Gbk("上级连接--") + state_.LinkName + Gbk("失败！") + Gbk("请检查上级连接") +
                           state_.LinkName + Gbk("是否可用！"));
  }
  StartServing(run);
}

void TStartStop::StartServing(uint64_t /*run*/) {
  OpenBroadcastReceiver();

  state_.ServiceState = '1';
  state_.ProcessCounts.ResetCounts();

  OpenListeners();

  window_.SetTimer(TWindowTimer::Send, true);
  window_.SetCommand(TCommand::NewConfigMenu, true);
  window_.SetCommand(TCommand::ConfigTool, true);
  window_.SetTimer(TWindowTimer::System, true);
  if (state_.Settings.ReqErrorLogOn) window_.SetTimer(TWindowTimer::WriteLog, true);
  EndStart(true);
}

void TStartStop::OpenBroadcastReceiver() {
  const TConfigSettings& s = state_.Settings;
  if (state_.Broadcast) state_.Broadcast->Configure();
  if (!s.BroadcastUdpMode) {
    TWSocket* sub = wiring_.SubscribeSocket();
    if (sub == nullptr) throw SysError(Gbk("没有接收广播的套接字"));
    sub->Port = std::to_string(3400 + Now().msec % 1000);
    sub->Open();
    if (sub->State() != TMyCustomWSocket::kBound) throw SysError(sub->SocketErrorText());
    if (state_.Broadcast) state_.Broadcast->ReceiverOpened(*sub);
    if (state_.Broadcast) state_.Broadcast->SendSubscription(*sub);
    state_.Subscribed = 1;
    window_.SetTimer(TWindowTimer::Reg, true);
  } else {
    TUDPServer* server = wiring_.BroadcastServer();
    if (server == nullptr) throw SysError(Gbk("没有接收广播的套接字"));
    server->Port = TrimText(FixedText(s.BroadcastPort));
    server->Open();
    if (server->State() != TMyCustomWSocket::kBound) throw SysError(server->SocketErrorText());
    if (state_.Broadcast) state_.Broadcast->ReceiverOpened(*server);
  }
  state_.WriteLog(0, Gbk("接收本地广播准备完毕，接收端口：") + FixedText(s.BroadcastPort));
}

void TStartStop::OpenListeners() {
  for (const auto& l : state_.Listeners) {
    TListenerConfig& c = *l;
    const std::string listenText = FixedText(c.ListenPort);
    uint16_t port = 0;
    if (!ParseListenPort(listenText, port))
      throw SysError(Gbk("本地侦听端口输入非法：") + listenText);
    if (c.Server != nullptr && !c.Server->IsListening() && !c.Server->Listen(port))
      throw SysError(c.Server->ErrorString() + " (" + TrimText(listenText) + ")");
    state_.WriteLog(0, Gbk("开始本地侦听，端口：") + listenText);

    if (c.Sender != nullptr) {
      uint16_t sendPort = 0;
      if (!ParseSendPort(FixedText(c.SendPort), sendPort))
        throw SysError(Gbk("发送广播端口输入非法，必须是1000～65535之间的数字！"));
      c.Sender->Port = std::to_string(sendPort);
      c.Sender->Open();
      if (c.Sender->State() != TMyCustomWSocket::kBound) throw SysError(c.Sender->SocketErrorText());
      state_.WriteLog(0, Gbk("发送本地广播准备完毕，端口：") + c.Sender->Port);
    }
  }
}

void TStartStop::StartFailed(const std::exception& e) {
  window_.SetCommand(TCommand::NewConfigMenu, true);
  window_.SetCommand(TCommand::ConfigTool, true);
  window_.SetTimer(TWindowTimer::System, true);
  state_.WriteLog(1, Gbk("启动服务错误：") + e.what());
  // A failed start never asks: the question is the operator's own stop's.
  StopService(false);
  EndStart(true);
}

void TStartStop::EndStart(bool twinsAndHeartbeat) {
  if (twinsAndHeartbeat) {
    StartDownloads(state_);
    heartbeat_.Open(HeartbeatHost, HeartbeatPort);
  }
  phase_ = Phase::Idle;
  window_.SetTimer(TWindowTimer::System, true);
}

bool TStartStop::MakeWorker(const TUpperLinkParams& link, bool quiet) {
  EndWorker();
  // A SetParams error is the start's, not the worker's.
  std::unique_ptr<IUpperLink> upper = MakeLink(link);
  auto worker = std::make_unique<TServerGetResult>(adapter_, std::move(upper));
  if (worker->Failed()) return false;
  worker->SetSettings(WorkerSettingsOf(state_.Settings));
  if (!quiet) state_.WriteLog(0, Gbk("启动线程--") + state_.LinkName);
  try {
    worker->Link()->Open();
    if (!worker->Start()) return false;
  } catch (const std::exception&) {
    return false;
  }
  worker_ = std::move(worker);
  TServerGetResult* running = worker_.get();
  intake_.Steps().WakeWorkers = [running] { running->Wake(); };
  // Requests that came while there was no worker.
  worker_->Wake();
  return true;
}

void TStartStop::RemakeWorker(const TUpperConfig& active) {
  if (state_.ServiceState != '1' || !state_.UpperParam) return;
  retryIsMain_ = active.IsMain;
  EndWorker();
  const TUpperLinkParams link =
      UpperLinkParamsOf(*state_.UpperParam, active.IsMain != 0 ? UpperLink::Main : UpperLink::Backup);
  state_.LinkName = link.Name;
  // The reconnect goes on without a worker rather than stopping half-way:
  // an error here (a link setting SetParams refuses) is logged, not raised.
  try {
    if (!MakeWorker(link)) state_.WriteLog(1, Gbk("启动线程失败！"));
  } catch (const SysError& e) {
    state_.WriteLog(1, Gbk("启动线程失败！") + e.Message());
  } catch (const std::exception& e) {
    state_.WriteLog(1, Gbk("启动线程失败！") + e.what());
  }
  if (worker_)
    LeaveWorkerMissing();
  else
    EnterWorkerMissing();
}

void TStartStop::EnterWorkerMissing() {
  intake_.Steps().NoWorker = true;
  // What was queued before would wait for nobody as well.
  adapter_.RefuseQueued(Gbk("交易服务暂不可用，请稍候再试！"));
  if (!workerMissing_) {
    workerMissing_ = true;
    state_.WriteLog(1, Gbk("交易线程未能建立，登录类请求暂停服务，正在定时重试"));
  }
  if (!workerRetry_.IsActive()) workerRetry_.Start();
}

void TStartStop::LeaveWorkerMissing() {
  intake_.Steps().NoWorker = false;
  workerRetry_.Stop();
  if (!workerMissing_) return;
  workerMissing_ = false;
  state_.WriteLog(0, Gbk("交易线程已建立，登录类请求恢复服务"));
}

void TStartStop::RetryWorker() {
  if (state_.ServiceState != '1' || !state_.UpperParam) {
    workerRetry_.Stop();
    return;
  }
  // A start or stop under way decides about the worker itself.
  if (phase_ != Phase::Idle) return;
  if (worker_) {
    LeaveWorkerMissing();
    return;
  }
  const TUpperLinkParams link =
      UpperLinkParamsOf(*state_.UpperParam, retryIsMain_ != 0 ? UpperLink::Main : UpperLink::Backup);
  state_.LinkName = link.Name;
  // Quiet: the state was logged once when it began, and a failure here is
  // that state going on.
  try {
    MakeWorker(link, true);
  } catch (const std::exception&) {
  }
  if (worker_) LeaveWorkerMissing();
}

void TStartStop::EndWorker() {
  intake_.Steps().WakeWorkers = nullptr;
  if (!worker_) return;
  // Joins the thread; a reply it was handing to this thread is dropped.
  worker_->Stop();
  worker_.reset();
}

// ---------------------------------------------------------------- stop

bool TStartStop::BeginStopQuestion() {
  if (StopTag != 0 || state_.ServiceState == '3') return false;
  questionPhase_ = phase_;
  // The heartbeat goes on while the operator thinks; the service hours wait.
  phase_ = Phase::Stopping;
  return true;
}

void TStartStop::EndStopQuestion(bool yes) {
  phase_ = questionPhase_;
  if (!yes || shutDown_) return;
  StopService(false);
}

void TStartStop::StopService(bool operatorStop) {
  if (operatorStop && StopTag == 0 && state_.ServiceState != '3') {
    const Phase before = phase_;
    phase_ = Phase::Stopping;
    // The system timer runs on while the question is open: the watchdog
    // must go on hearing the heartbeat.
    const bool yes = state_.View.Prompt().Ask(Gbk("真的要停止系统吗？"), PromptKind::Confirmation);
    phase_ = before;
    if (!yes || shutDown_) return;
  }
  // Whatever start is under way is over.
  ++run_;
  phase_ = Phase::Stopping;

  window_.SetTimer(TWindowTimer::Reg, false);
  window_.SetTimer(TWindowTimer::WriteLog, false);
  state_.SetActiveUpper(nullptr);
  StopTag = 0;
  state_.ServiceState = '3';
  window_.SetTimer(TWindowTimer::Send, false);

  window_.SetCommand(TCommand::StartService, true);
  window_.SetCommand(TCommand::StopService, false);
  window_.SetCommand(TCommand::NewConfigMenu, true);
  window_.SetCommand(TCommand::NewConfigTool, true);
  window_.SetCommand(TCommand::OpenConfig, true);
  window_.SetCommand(TCommand::SaveAsConfig, true);

  for (const auto& l : state_.Listeners) {
    TWSocketServer* server = l->Server;
    if (server != nullptr && server->IsListening()) {
      server->CloseClients();
      server->Close();
    }
    if (l->Sender != nullptr) l->Sender->Close();
  }
  wiring_.RemakeSubscribeSocket();
  if (TUDPServer* b = wiring_.BroadcastServer()) b->Close();

  // The link's threads end before anything they use goes.
  StopAsyncUpperLink(state_);
  {
    std::lock_guard<std::mutex> g(state_.CountLock);
    state_.PendingCount = 1;
    state_.ProcessedCount = 0;
  }
  workerRetry_.Stop();
  workerMissing_ = false;
  intake_.Steps().NoWorker = false;
  if (worker_) {
    EndWorker();
    state_.WriteLog(0, Gbk("停止线程[") + "1" + "]");
  }
  EmptyQueues();
  state_.ReceivedCount = 0;
  state_.WriteLog(0, Gbk("停止服务"));
  state_.Subscribed = 0;
  if (heartbeat_.On()) heartbeat_.StopByAdmin();

  phase_ = Phase::Idle;
  window_.SetTimer(TWindowTimer::System, true);
}

void TStartStop::EmptyQueues() {
  adapter_.DropQueued();
  for (TClientConn& conn : state_.ConnList) {
    if (!conn.Pending) continue;
    std::lock_guard<std::mutex> g(conn.Pending->Lock);
    for (auto& e : conn.Pending->Items) WipeText(e->Body);
    conn.Pending->Items.clear();
  }
}

void TStartStop::ListenerError(TListenerConfig& listener) {
  state_.WriteLog(1, Gbk("本地侦听错误，端口：") + FixedText(listener.ListenPort));
  if (state_.ServiceState == '1' && phase_ == Phase::Idle) StopService(false);
}

// ---------------------------------------------------------------- watchdog

void TStartStop::WatchdogStart() {
  if (shutDown_) return;
  if (phase_ == Phase::Starting) {
    state_.WriteLog(2, Gbk("监控程序的启动请求已忽略：服务正在启动"));
    return;
  }
  if (phase_ == Phase::Stopping) {
    state_.WriteLog(2, Gbk("监控程序的启动请求已忽略：服务正在停止"));
    return;
  }
  if (state_.ServiceState == '1') {
    state_.WriteLog(2, Gbk("监控程序的启动请求已忽略：服务正在运行"));
    return;
  }
  mnuStartServiceClick();
}

void TStartStop::SendHeartbeat(const std::string& text) { heartbeat_.Send(text); }

void TStartStop::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  ++run_;
  workerRetry_.Stop();
  StopAsyncUpperLink(state_);
  EndWorker();
  heartbeat_.Close();
  phase_ = Phase::Idle;
}

}  // namespace kelv
