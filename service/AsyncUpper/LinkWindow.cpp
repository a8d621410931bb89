#include "service/AsyncUpper/LinkWindow.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "platform/LinkCodec.h"
#include "service/Answers/SendAnswers.h"
#include "service/State/ServiceState.h"
#include "service/State/OperatorPrompt.h"
#include "service/Config/uRCXVParam.h"

namespace kelv {

namespace {

std::string TrimmedText(const std::string& buffer) {
  std::string_view s(buffer.data(), std::strlen(buffer.c_str()));
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

// A copy of Current on another link of the configuration.
std::shared_ptr<const TUpperConfig> OnLink(const TUpperConfig& current, const std::string& name,
                                           const std::string& address, uint16_t port, uint16_t protocol,
                                           uint8_t isMain) {
  auto next = std::make_shared<TUpperConfig>();
  next->UpperId = current.UpperId;
  next->KeyCipher = current.KeyCipher;
  next->Name = name;
  next->SetAddress(address);
  next->Port = port;
  next->Protocol = protocol;
  next->IsMain = isMain;
  next->Loaded = current.Loaded;
  return next;
}

}  // namespace

TUpperLinkWindow::TUpperLinkWindow(TServiceState& state, TAnswerSender& answers, TLinkLibraries& libraries)
    : Upper(state, *this, libraries),
      state_(state),
      answers_(answers),
      errorWait_(state.Loop.Context(), 1, [this] { ErrorTick(); }),
      reconnectWait_(state.Loop.Context(), 1, [this] { ReconnectTick(); }) {
  // A few threads are enough to keep formatting and client writes off the
  // link's thread; more would only contend with the service loop.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  Upper.SetAnswerThreads(std::clamp(cores / 2, 2, 4));
}

TUpperLinkWindow::~TUpperLinkWindow() {
  // The library's thread ends before the handlers it posts to go.
  Upper.Cleanup();
}

void TUpperLinkWindow::PostUpperMessage(TUpperMessage message, int32_t wParam) {
  // Tagged with the link it is about: a message still queued when the link
  // was closed or opened anew (a start that failed and stopped, say) is of
  // a link that no longer exists, and acting on it would reach nobody.
  const uint64_t link = Upper.LinkGeneration.load();
  state_.Loop.Post(
      [this, message, wParam, link] {
        if (link != Upper.LinkGeneration.load()) return;
        switch (message) {
          case TUpperMessage::Connected: WMUpperConnected(wParam); break;
          case TUpperMessage::LoginDone: WMUpperLoginDone(wParam); break;
          case TUpperMessage::Error: WMUpperError(wParam); break;
          case TUpperMessage::Disconnected: WMUpperDisconnected(wParam); break;
        }
      });
}

void TUpperLinkWindow::SendAnswers(ConnId connId) { answers_.SendAnswers(connId); }

bool TUpperLinkWindow::Running() const { return state_.ServiceState == '1'; }

bool TUpperLinkWindow::WaitingAfterError() const { return errorWait_.IsActive(); }

void TUpperLinkWindow::CloseUpper() {
  errorWait_.Stop();
  reconnectWait_.Stop();
  reconnecting_ = false;
  Upper.CloseUpper();
}

void TUpperLinkWindow::WMUpperConnected(int32_t wParam) {
  if (!Upper.LoginPending) return;
  TLinkLibraries& lib = Upper.Libraries();
  // The length goes in as the buffer's room; the call leaves the request's.
  state_.LoginReqBuf.resize(comm32a::kLoginReqBufBytes, ' ');
  state_.CodecErrorText.resize(comm32a::kCodecErrorTextBytes, ' ');
  state_.LoginReqLen = static_cast<int32_t>(state_.LoginReqBuf.size());
  const bool made = lib.GenerateLoginReq(state_.LoginReqBuf.data(), state_.LoginReqLen,
                                         state_.CodecErrorText.data()) != 0;
  Upper.CodecOk = made ? 1 : 0;
  if (!made) {
    state_.View.Prompt().Ask("GenerateLoginReq error!" + TrimmedText(state_.CodecErrorText), PromptKind::Error);
    return;
  }
  if (lib.Send(wParam, state_.LoginReqBuf.data(), state_.LoginReqLen) < 0)
    state_.View.Prompt().Ask(Gbk("连接错误"), PromptKind::Error);
}

void TUpperLinkWindow::WMUpperLoginDone(int32_t) {
  if (!Running() && Upper.ActiveUpper()) Upper.ConnectUpper();
}

void TUpperLinkWindow::WMUpperError(int32_t wParam) {
  if (!Running()) return;
  errorHandle_ = wParam;
  errorRounds_ = 0;
  errorWait_.Start();
}

void TUpperLinkWindow::ErrorTick() {
  if (!Running()) {
    errorWait_.Stop();
    return;
  }
  if (!Upper.LoginPending) {
    errorWait_.Stop();
    // Only the connection the error was about: a newer one that has just
    // logged in stays.
    if ((Upper.UpperHandle & 0xFFFF) == errorHandle_) Upper.CloseUpper();
    return;
  }
  if (++errorRounds_ >= kWaitRounds) errorWait_.Stop();
}

void TUpperLinkWindow::WMUpperDisconnected(int32_t) {
  if (!Running() || !Upper.LoginPending) return;
  // A failed attempt of the reconnect reports its own loss: the running
  // reconnect takes it in.
  if (reconnecting_) return;
  reconnecting_ = true;
  pass_ = 0;
  ReconnectPass();
}

void TUpperLinkWindow::ReconnectPass() {
  if (!Running()) {
    EndReconnect();
    return;
  }
  if (!Upper.LoginPending) {
    state_.WriteLog(0, Gbk("重新建立连接成功！"));
    EndReconnect();
    return;
  }
  ++pass_;
  state_.WriteLog(1, Gbk("连接中断，正在尝试重连"));
  if (pass_ == 3) {
    pass_ = 0;
    SwapLink();
    // The reconnect goes on whatever the worker's remaking does: an error
    // escaping here would leave it marked as running with no timer to end it.
    try {
      if (RemakeWorker) RemakeWorker();
    } catch (const SysError& e) {
      state_.WriteLog(1, Gbk("启动线程失败！") + e.Message());
    } catch (const std::exception& e) {
      state_.WriteLog(1, Gbk("启动线程失败！") + e.what());
    }
    // The worker's remaking may have stopped the service.
    if (!Running()) {
      EndReconnect();
      return;
    }
  }
  Upper.ConnectUpper();
  reconnectRounds_ = 0;
  reconnectWait_.Start();
}

void TUpperLinkWindow::ReconnectTick() {
  if (!reconnecting_) {
    reconnectWait_.Stop();
    return;
  }
  if (!Running() || !Upper.LoginPending || ++reconnectRounds_ >= kWaitRounds) {
    reconnectWait_.Stop();
    ReconnectPass();
  }
}

void TUpperLinkWindow::EndReconnect() {
  reconnectWait_.Stop();
  reconnecting_ = false;
}

void TUpperLinkWindow::SwapLink() {
  const std::shared_ptr<const TUpperConfig> current = Upper.ActiveUpper();
  const TRCXVParam* param = UpperParam ? UpperParam() : nullptr;
  if (!current || param == nullptr) return;
  if (current->IsMain == 1 && !param->BAddress.empty()) {
    Upper.SetActiveUpper(OnLink(*current, param->BName, param->BAddress, param->BPort, param->BProtocol, 0));
    state_.WriteLog(0, Gbk("正在尝试使用备用连接..."));
  } else if (current->IsMain == 0 && !param->Address.empty()) {
    Upper.SetActiveUpper(OnLink(*current, param->Name, param->Address, param->Port, param->Protocol, 1));
    state_.WriteLog(0, Gbk("正在尝试使用主连接..."));
  }
}

}  // namespace kelv
