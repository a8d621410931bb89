// Opening, sending on and closing the link; all of it on the service loop.
#include <climits>
#include <cstring>
#include <exception>
#include <string>

#include "messaging/Packet.h"
#include "messaging/UpperHead.h"
#include "platform/Gbk.h"
#include "platform/LinkCodec.h"
#include "service/AsyncUpper/AsyncUpper.h"
#include "service/State/ServiceState.h"

namespace kelv {

TAsyncUpper::TAsyncUpper(TServiceState& state, TUpperLinkEvents& events, TLinkLibraries& libraries)
    : state_(state), events_(events), libraries_(libraries) {}

TAsyncUpper::~TAsyncUpper() { Cleanup(); }

void TAsyncUpper::SetActiveUpper(std::shared_ptr<const TUpperConfig> config) {
  std::lock_guard<std::mutex> g(activeLock_);
  active_ = std::move(config);
}

std::shared_ptr<const TUpperConfig> TAsyncUpper::ActiveUpper() const {
  std::lock_guard<std::mutex> g(activeLock_);
  return active_;
}

void TAsyncUpper::RegisterRoutines() {
  libraries_.SetCallBacks(
      [this](int32_t a, int32_t b, int32_t c, int32_t d) { OnUpperConnected(a, b, c, d); },
      [this](int32_t a, int32_t b) { OnUpperDisconnected(a, b); },
      [this](int32_t a, int32_t b, const char* c, int32_t d) { OnUpperData(a, b, c, d); },
      [](int32_t, int32_t, int32_t) {},
      [this](int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) { OnUpperStatus(a, b, c, d, e); });
}

void TAsyncUpper::ConnectUpper() {
  if (UpperConnected) return;
  const std::shared_ptr<const TUpperConfig> upper = ActiveUpper();
  if (!upper) return;
  RegisterRoutines();
  if (libraries_.Startup() < 0)
    state_.WriteLog(1, Gbk("启动通讯错误。"));
  else
    started_ = true;
  LoginPending = 1;
  ++LinkGeneration;
  UpperHandle = libraries_.AddConnect(comm32::kKindTcpClient, upper->GetAddress(), upper->Port, 0, 0);
  if (UpperHandle < 0) state_.WriteLog(1, Gbk("连接错误,请检查配置"));
}

TUpperSendResult TAsyncUpper::SendToUpper(uint16_t subId, int32_t upperFunc, const TPack& pack, ConnId connId) {
  TUpperHead head;
  head.Flag = 1;
  head.IsAnswer = 0;
  head.SubId = subId;
  head.UpperFunc = static_cast<int16_t>(upperFunc);
  head.PacketId = static_cast<int32_t>(connId);
  head.Reserved = 0;
  head.BodyLen = pack.DataLen();
  head.RetCode = 0;
  // Read before the check: only the service loop opens a connection, so
  // while this runs a connection found logged in is this generation's.
  const uint64_t link = LinkGeneration.load();
  // Before the login is accepted the codec has no session: nothing could
  // leave that the upper system would read.
  if (!UpperConnected || LoginPending) return TUpperSendResult::NotReady;

  try {
    std::string plain;
    plain.reserve(kUpperHeadSize + static_cast<size_t>(pack.DataLen()));
    AppendUpperHead(plain, head);
    plain.append(pack.Data());
    const bool tooLong = plain.size() > static_cast<size_t>(kMaxEncodedRequest) ||
                         libraries_.EncodedSize(static_cast<int32_t>(plain.size())) > kMaxEncodedRequest;
    std::string out(kMaxEncodedRequest, ' ');
    int32_t outLen = kMaxEncodedRequest;
    char errorText[comm32a::kCodecErrorTextBytes] = {};
    const bool encoded = !tooLong && libraries_.Encode(UpperHandle, plain.data(), static_cast<int32_t>(plain.size()),
                                                       out.data(), outLen, errorText) != 0;
    CodecOk = encoded ? 1 : 0;
    {
      std::lock_guard<std::mutex> g(state_.CountLock);
      if (state_.PendingCount == INT32_MAX) state_.PendingCount = 0;
      state_.PendingCount = state_.PendingCount + 1;
    }
    if (tooLong || (encoded && outLen > kMaxEncodedRequest)) return TUpperSendResult::TooLong;
    if (!encoded || outLen < 1) return TUpperSendResult::Invalid;
    if (subId != 0) {
      if (!MarkSent(connId, subId, link)) return TUpperSendResult::NotReady;
      // The connection closed since the check and its loss may have passed
      // this request before it was marked: it is not sent, and says so.
      if (closedLink_.load() >= link) return TUpperSendResult::NotReady;
    }
    return libraries_.Send(UpperHandle, out.data(), outLen) >= 0 ? TUpperSendResult::Sent
                                                                  : TUpperSendResult::NotReady;
  } catch (const std::exception&) {
    return TUpperSendResult::Invalid;
  }
}

void TAsyncUpper::CloseUpper() {
  // Whatever the closed connection still has posted is of no account now.
  ++LinkGeneration;
  libraries_.DelConnect(UpperHandle);
}

void TAsyncUpper::Cleanup() {
  if (!started_) return;
  libraries_.Cleanup();
  started_ = false;
}

}  // namespace kelv
