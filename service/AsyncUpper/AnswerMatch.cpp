// A decoded upper answer: its length checks, its parse, the waiting request it
// belongs to, and the answer text or error put into that request.
#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "messaging/NewFunction.h"
#include "messaging/Packet.h"
#include "messaging/SysError.h"
#include "messaging/UpperHead.h"
#include "messaging/communication/SendPrepare.h"
#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "service/AsyncUpper/AsyncUpper.h"
#include "service/AsyncUpper/Expiry.h"
#include "service/State/ServiceState.h"

namespace kelv {

namespace {

bool IsEchoId(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string MessageOf(const std::exception& e) {
  if (const auto* s = dynamic_cast<const SysError*>(&e)) return s->Message();
  return e.what();
}

}  // namespace

TProcessData* MatchPending(std::deque<std::unique_ptr<TProcessData>>& items, int32_t upperFunc,
                           const std::string& clientId, uint16_t subId) {
  if (subId != 0) {
    // The request of that number, or none: a late answer whose request has
    // expired is dropped rather than given to the next one of its function.
    for (auto& item : items) {
      TProcessData* e = item.get();
      if (e->SubId != subId) continue;
      if (e->Answered != 0 || (e->UpperFunc != 0 && e->UpperFunc != upperFunc)) return nullptr;
      return e;
    }
    return nullptr;
  }
  TProcessData* byClientId = nullptr;
  TProcessData* oldest = nullptr;
  for (auto& item : items) {
    TProcessData* e = item.get();
    if (e->Answered != 0) continue;
    // A request that went up with its own function takes only that
    // function's answer: a stray or late answer must not be given to it.
    if (e->UpperFunc != 0) {
      if (e->UpperFunc == upperFunc) return e;
      continue;
    }
    if (byClientId == nullptr && e->Head.FuncId() == clientId) byClientId = e;
    if (oldest == nullptr) oldest = e;
  }
  return byClientId != nullptr ? byClientId : oldest;
}

bool TAsyncUpper::TakeAnswer(const char* decoded, int32_t length, TAnswerJob& job) {
  if (length < static_cast<int32_t>(kUpperHeadSize) || length > kMaxDecodedAnswer) return false;
  TUpperHead head;
  if (!DecodeUpperHead(reinterpret_cast<const uint8_t*>(decoded), static_cast<size_t>(length), &head)) return false;
  if (head.BodyLen < 0 || head.BodyLen > length - static_cast<int32_t>(kUpperHeadSize)) return false;

  const ConnId connId = static_cast<ConnId>(head.PacketId);
  TPendingList* list = state_.PendingLists.Find(ConnIdToSlot(connId));
  if (list == nullptr) return false;
  const std::string clientId = UpperToClientFunc(head.UpperFunc);
  const bool echo = IsEchoId(state_.EchoRequestIds, clientId);

  // Expired requests leave once the list's lock is let go, whether or not
  // this answer finds its request: a job without a request sends what the
  // connection has finished, on its answer thread, in order.
  struct TExpiredOut {
    TAsyncUpper& Upper;
    ConnId Id;
    int64_t Count = 0;
    ~TExpiredOut() {
      if (Count == 0) return;
      NoteExpired(Upper.state_, Count);
      TAnswerJob sendOnly;
      sendOnly.Conn = Id;
      Upper.batch_.push_back(std::move(sendOnly));
    }
  } expiry{*this, connId};
  std::lock_guard<std::mutex> g(list->Lock);
  // The slot was freed or serves a newer connection: not this answer's.
  if (list->OwnerConnId == 0 || list->OwnerConnId != connId) return false;
  auto& items = list->Items;
  const int32_t now = Now().MsOfDay();
  // Only what still waits expires: an answer already in waits for its turn.
  // An expired request is answered with the unknown outcome, so a late
  // answer finds it taken and cannot go to a newer request.
  for (auto& e : items) {
    if (e->Answered != 0 || PendingAgeMs(e->RecvTime, now) <= kPendingMaxAgeMs) break;
    if (ExpireIfDue(*e, now)) ++expiry.Count;
  }

  TProcessData* target = MatchPending(items, head.UpperFunc, clientId, head.SubId);
  if (target == nullptr) return false;
  // Taken before the lock goes: the formatting runs without it, and no
  // other answer may match this request meanwhile.
  target->Answered = kAnswerTaken;
  job.Conn = connId;
  job.Target = target;
  job.SubId = target->SubId;
  job.UpperFunc = head.UpperFunc;
  job.RetCode = head.RetCode;
  job.Body.assign(decoded + (length - head.BodyLen), static_cast<size_t>(head.BodyLen));
  job.Echo = echo;
  if (echo) {
    const int32_t n = std::clamp<int32_t>(target->BodyLen, 0, TSendPrepare::kRequestCopySize);
    job.RequestCopy.assign(std::string_view(target->Body).substr(0, static_cast<size_t>(n)));
  }
  job.Account = TrimText(FixedText(target->Account));
  return true;
}

void TAsyncUpper::FinishAnswer(TAnswerJob& job) {
  TUnpack unpack;
  try {
    unpack.ParseAnswer(job.Body.data(), static_cast<int32_t>(job.Body.size()));
  } catch (const std::exception&) {
    // What was read before the fault stays readable; the answer goes on with it.
  }
  std::string answer;
  std::string errorText;
  int32_t errorCode = 0;
  if (job.RetCode == 0) {
    TSendPrepare prepare;
    prepare.SetSection(&unpack.Section(0));
    prepare.SetConnId(static_cast<int32_t>(job.Conn));
    // A signed bank transfer is noted in the day's CA.log of the working folder.
    prepare.AppDir = state_.AppDir;
    prepare.LogSink = [this](const std::string& file, const std::string& line) {
      state_.AppendLogLine(file, line);
    };
    if (job.Echo) prepare.SetRequestCopy(job.RequestCopy);
    prepare.Account = job.Account;
    try {
      answer = Format ? Format(prepare, job.UpperFunc) : prepare.PrepareAnswer(job.UpperFunc);
    } catch (const std::exception& e) {
      errorText = MessageOf(e);
      errorCode = -1;
    }
  } else {
    errorCode = job.RetCode;
    try {
      errorText = unpack.Section(0).FieldByName("error_info").AsString();
    } catch (const std::exception&) {
      // Without the upper system's text the client still learns that the
      // request failed, and the answers behind it are not held back.
      errorText = Gbk("处理失败，错误号：") + std::to_string(job.RetCode);
    }
  }

  TPendingList* list = state_.PendingLists.Find(ConnIdToSlot(job.Conn));
  if (list == nullptr) return;
  std::lock_guard<std::mutex> g(list->Lock);
  if (list->OwnerConnId == 0 || list->OwnerConnId != job.Conn) return;
  for (auto& item : list->Items) {
    TProcessData* e = item.get();
    if (e != job.Target) continue;
    if (e->SubId != job.SubId || e->Answered != kAnswerTaken) return;
    e->Answer = std::move(answer);
    e->ErrorCode = errorCode;
    e->ErrorText = std::move(errorText);
    e->Answered = 1;
    return;
  }
}

void TAsyncUpper::OnUpperAnswer(const char* decoded, int32_t length) {
  TAnswerJob job;
  if (TakeAnswer(decoded, length, job)) batch_.push_back(std::move(job));
  // Without batch ends from the library each answer is a batch of its own.
  if (!batchEnds_ && !batch_.empty()) answerThreads_.Post(batch_);
}

void TAsyncUpper::OnUpperBatchEnd(int32_t) { answerThreads_.Post(batch_); }

}  // namespace kelv
