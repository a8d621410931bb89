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
    : state_(state),
      events_(events),
      libraries_(libraries),
      answerThreads_([this](TAnswerJob& job) { FinishAnswer(job); },
                     [this](ConnId connId) { events_.SendAnswers(connId); }) {}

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
      [this](int32_t handle, int32_t, int32_t) { OnUpperSent(handle); },
      [this](int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) { OnUpperStatus(a, b, c, d, e); });
  batchEnds_ = libraries_.SetBatchEnd([this](int32_t handle) { OnUpperBatchEnd(handle); });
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
    {
      std::lock_guard<std::mutex> g(state_.CountLock);
      if (state_.PendingCount == INT32_MAX) state_.PendingCount = 0;
      state_.PendingCount = state_.PendingCount + 1;
    }
    if (tooLong) return TUpperSendResult::TooLong;

    std::lock_guard<std::mutex> g(sendLock_);
    SendWaiting();
    const int32_t needed = libraries_.EncodedSize(static_cast<int32_t>(plain.size()));
    if (waiting_.empty() && libraries_.Room(UpperHandle) >= needed)
      return SealAndQueue(plain, subId, connId, link);
    // A busy link, not a lost one: the request waits its turn in its
    // pending list, behind those that found the queue full before it.
    if (subId == 0 || waiting_.size() >= kMaxWaitingSends || libraries_.Room(UpperHandle) < 0)
      return TUpperSendResult::NotReady;
    waiting_.push_back(TWaitingSend{connId, subId, link, std::move(plain)});
    return TUpperSendResult::Sent;
  } catch (const std::exception&) {
    return TUpperSendResult::Invalid;
  }
}

TUpperSendResult TAsyncUpper::SealAndQueue(const std::string& plain, uint16_t subId, ConnId connId, uint64_t link) {
  // Marked before it is sealed: a request that left its list while it
  // waited (answered, expired, its client gone) must not use up a number.
  if (subId != 0) {
    if (!MarkSent(connId, subId, link)) return TUpperSendResult::NotReady;
    // The connection closed since the check and its loss may have passed
    // this request before it was marked: it is not sent, and says so.
    if (closedLink_.load() >= link) return TUpperSendResult::NotReady;
  }
  // Encode's output needs no clearing: only the outLen bytes it wrote are sent.
  char out[kMaxEncodedRequest];
  int32_t outLen = kMaxEncodedRequest;
  char errorText[comm32a::kCodecErrorTextBytes] = {};
  const bool encoded =
      libraries_.Encode(UpperHandle, plain.data(), static_cast<int32_t>(plain.size()), out, outLen, errorText) != 0;
  CodecOk = encoded ? 1 : 0;
  TUpperSendResult result = TUpperSendResult::Sent;
  if (encoded && outLen > kMaxEncodedRequest)
    result = TUpperSendResult::TooLong;
  else if (!encoded || outLen < 1)
    result = TUpperSendResult::Invalid;
  else if (libraries_.Send(UpperHandle, out, outLen) < 0)
    result = TUpperSendResult::NotReady;
  // Not gone up after all: a loss of the link must not call it unknown.
  if (result != TUpperSendResult::Sent && subId != 0) MarkSent(connId, subId, 0);
  return result;
}

void TAsyncUpper::SendWaiting() {
  while (!waiting_.empty()) {
    TWaitingSend& w = waiting_.front();
    const bool current = w.Link == LinkGeneration.load() && closedLink_.load() < w.Link;
    if (current) {
      const int32_t room = libraries_.Room(UpperHandle);
      if (room >= 0 && room < libraries_.EncodedSize(static_cast<int32_t>(w.Plain.size()))) return;
    }
    TWaitingSend next = std::move(w);
    waiting_.pop_front();
    const TUpperSendResult result =
        current ? SealAndQueue(next.Plain, next.SubId, next.Conn, next.Link) : TUpperSendResult::NotReady;
    if (result != TUpperSendResult::Sent) AnswerUnsent(next.Conn, next.SubId, UpperNotReadyText());
  }
}

size_t TAsyncUpper::WaitingSends() const {
  std::lock_guard<std::mutex> g(sendLock_);
  return waiting_.size();
}

void TAsyncUpper::OnUpperSent(int32_t handle) {
  if (handle != UpperHandle) return;
  std::lock_guard<std::mutex> g(sendLock_);
  SendWaiting();
}

void TAsyncUpper::CloseUpper() {
  // Whatever the closed connection still has posted is of no account now.
  ++LinkGeneration;
  libraries_.DelConnect(UpperHandle);
}

void TAsyncUpper::Cleanup() {
  if (started_) {
    libraries_.Cleanup();
    started_ = false;
  }
  // Nothing more is matched: what was, is finished and written.
  answerThreads_.Stop();
}

}  // namespace kelv
