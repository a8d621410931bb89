#include "service/Start/ConfigWiring.h"


#include "platform/Clock.h"
#include "platform/FileVersion.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "platform/ProcessLimits.h"
#include "service/Intake/ClientListener.h"
#include "service/Intake/Intake.h"
#include "service/Intake/OutputBudget.h"
#include "service/Loop/BoundedLog.h"
#include "service/State/AppException.h"
#include "service/Broadcast/BroadcastService.h"
#include "service/Broadcast/BroadcastSockets.h"
#include "service/State/ServiceState.h"
#include "service/Config/uRCXVParam.h"

namespace kelv {

TConfigWiring::TConfigWiring(TServiceState& state, TIntake& intake)
    : state_(state), intake_(intake), outputBudget_(std::make_shared<TOutputBudget>(state.Loop.Context())) {
  // Clients closed for the bound come by the hundred when they come: counted,
  // one line a span.
  outputBudget_->OnShedLine = [this](TWSocketClient* heaviest, size_t held, int64_t n) {
    std::string where;
    std::string peer;
    if (heaviest != nullptr && heaviest->PeerAddress(peer))
      where = Gbk("[端口：") + heaviest->ListenPort() + "]" + peer + Gbk("，待发") + std::to_string(held) + Gbk("字节");
    state_.WriteLog(1, Gbk("客户端不接收应答，全部连接待发数据超过上限") + std::to_string(outputBudget_->Limit) +
                           Gbk("字节，关闭待发最多的连接") + where + Gbk("，本次累计：") + std::to_string(n) +
                           Gbk("，总计：") + std::to_string(outputBudget_->ShedTotal()));
  };
}

TConfigWiring::~TConfigWiring() {
  FreeSockets();
  // Clients that outlive the wiring keep the budget, not its line.
  outputBudget_->OnShedLine = nullptr;
}

std::unique_ptr<TWSocket> TConfigWiring::MakeSubscribeSocket() {
  auto s = std::make_unique<TWSocket>(state_.Loop.Context());
  TWSocket* raw = s.get();
  s->OnError = [this](TMyCustomWSocket* sender, int, const std::string&) {
    if (state_.Broadcast) state_.Broadcast->SubscribeSocketError(sender);
  };
  s->OnData = [this, raw](TMyCustomWSocket*, int socket) {
    if (state_.Broadcast) state_.Broadcast->SubscribeSocketDataAvailable(raw, socket);
  };
  s->OnOversized = [this](TMyCustomWSocket*, const sockaddr_in& from, std::size_t size) {
    if (state_.Broadcast) state_.Broadcast->OversizedDatagram(from, size, false);
  };
  // In subscription mode the reports arrive here.
  s->ReceiveBuffer = kReportReceiveBuffer;
  return s;
}

void TConfigWiring::RemakeSubscribeSocket() {
  if (!subscribeSocket_) return;
  subscribeSocket_->Close();
  subscribeSocket_ = MakeSubscribeSocket();
}

void TConfigWiring::LoadConfig() {
  if (state_.ConfigFile.empty()) return;
  IniFile ini(state_.ConfigFile);
  TConfigSettings settings;
  const std::vector<std::string> problems = LoadSettings(ini, settings);

  if (subscribeSocket_)
    subscribeSocket_->Close();
  else
    subscribeSocket_ = MakeSubscribeSocket();
  if (broadcastServer_) {
    broadcastServer_->Close();
  } else {
    broadcastServer_ = std::make_unique<TUDPServer>(state_.Loop.Context());
    TUDPServer* raw = broadcastServer_.get();
    broadcastServer_->OnError = [this](TMyCustomWSocket* sender, int, const std::string& msg) {
      if (state_.Broadcast) state_.Broadcast->BroadcastServerError(sender, msg);
    };
    broadcastServer_->OnData = [this, raw](TMyCustomWSocket*, int socket) {
      if (state_.Broadcast) state_.Broadcast->BroadcastServerData(raw, socket);
    };
    broadcastServer_->OnOversized = [this](TMyCustomWSocket*, const sockaddr_in& from, std::size_t size) {
      if (state_.Broadcast) state_.Broadcast->OversizedDatagram(from, size, false);
    };
    broadcastServer_->ReceiveBuffer = kReportReceiveBuffer;
  }

  FreeListeners();
  for (const TListenerConfig& line : settings.Listeners) MakeListener(line);
  // The live records are state_.Listeners; the copy here would only carry
  // pointers to nothing.
  settings.Listeners.clear();

  state_.Settings = std::move(settings);
  const TConfigSettings& s = state_.Settings;
  state_.ListPlainFiles = s.ListPlainFiles;
  state_.CleanConnectionsOn = s.CleanConnectionsOn ? 1 : 0;
  intake_.Settings.MaxClientCount = s.MaxClientCount;
  intake_.Settings.HistoryLimit = s.HistoryLimit;
  intake_.Settings.CodeTemplates = s.CodeTemplates;

  // The client program offered for download lives in the working folder's
  // Download folder, where 9001 reads it too.
  std::string version;
  FileVersionOf(state_.AppDir + "/Download/Brevandil.exe", version);
  state_.ClientExeVersion = version;
  state_.View.ShowCaption(MainCaption(GatewayVersion(), state_.ConfigFile));

  for (const std::string& line : problems) state_.WriteLog(1, line);
}

void TConfigWiring::SetUpUpperParam() {
  if (state_.ConfigFile.empty() || state_.UpperParam) return;
  state_.UpperParam = std::make_unique<TRCXVParam>(state_.ConfigFile);
  for (const std::string& line : kelv::SetUpUpperParam(*state_.UpperParam, RegistryRoot))
    state_.WriteLog(1, line);
}

void TConfigWiring::MakeListener(const TListenerConfig& line) {
  auto record = std::make_unique<TListenerConfig>(line);
  record->Handheld = 0;
  auto server = std::make_unique<TWSocketServer>(state_.Loop.Context());
  server->Budget = outputBudget_;
  // Its clients are handed to the intake by the gateway, once the load is
  // over (TGateway::AttachListener).
  TListenerConfig* rec = record.get();
  // The listening socket's own failures after it listens (accept errors).
  server->OnAcceptError = [this, rec](TWSocketServer*, const std::string&) {
    Guarded([&] {
      if (OnListenerError) OnListenerError(*rec);
    });
  };
  // A shortage of descriptors or memory only pauses accepting; it is logged
  // at a bounded rate, with the limit that was reached.
  auto paused = std::make_shared<TBoundedLog>();
  server->OnAcceptPaused = [this, rec, paused](TWSocketServer*, const std::string& why) {
    const int64_t n = paused->Note(CurrentClock().MonotonicMs());
    if (n == 0) return;
    std::string line = Gbk("本地侦听暂停接受连接，端口：") + FixedText(rec->ListenPort) + Gbk("，原因：") + why +
                       Gbk("，描述符上限：") + std::to_string(DescriptorLimit());
    if (n > 1) line += Gbk("，期间共") + std::to_string(n) + Gbk("次");
    state_.WriteLog(2, line);
  };
  record->Server = server.get();
  std::unique_ptr<TWSocket> sender;
  if (record->OwnSender) {
    sender = std::make_unique<TWSocket>(state_.Loop.Context());
    TWSocket* raw = sender.get();
    sender->OnError = [this](TMyCustomWSocket* s, int, const std::string&) {
      if (state_.Broadcast) state_.Broadcast->BroadcastSenderError(s);
    };
    sender->OnData = [this, raw](TMyCustomWSocket*, int socket) {
      if (state_.Broadcast) state_.Broadcast->BroadcastSenderDataAvailable(raw, socket);
    };
    sender->OnOversized = [this](TMyCustomWSocket*, const sockaddr_in& from, std::size_t size) {
      if (state_.Broadcast) state_.Broadcast->OversizedDatagram(from, size, true);
    };
  }
  record->Sender = sender.get();
  state_.Listeners.push_back(std::move(record));
  servers_.push_back(std::move(server));
  senders_.push_back(std::move(sender));
}

void TConfigWiring::FreeListeners() {
  // Last to first, as they were made; a server's clients leave the intake
  // as the server goes.
  while (!state_.Listeners.empty()) {
    if (!servers_.empty()) {
      if (servers_.back()) servers_.back()->Close();
      servers_.pop_back();
    }
    if (!senders_.empty()) {
      if (senders_.back()) senders_.back()->Close();
      senders_.pop_back();
    }
    state_.Listeners.pop_back();
  }
  servers_.clear();
  senders_.clear();
  // No registration may keep a sender that is gone.
  ForgetSender(state_.BroadcastClients, nullptr);
  if (state_.Broadcast) state_.Broadcast->SendersFreed();
}

void TConfigWiring::FreeSockets() {
  FreeListeners();
  subscribeSocket_.reset();
  broadcastServer_.reset();
}

}  // namespace kelv
