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

void TAsyncUpper::OnUpperAnswer(const char* decoded, int32_t length) {
  if (length < static_cast<int32_t>(kUpperHeadSize) || length > kMaxDecodedAnswer) return;
  TUpperHead head;
  if (!DecodeUpperHead(reinterpret_cast<const uint8_t*>(decoded), static_cast<size_t>(length), &head)) return;
  if (head.BodyLen < 0 || head.BodyLen > length - static_cast<int32_t>(kUpperHeadSize)) return;
  const char* body = decoded + (length - head.BodyLen);

  TUnpack unpack;
  try {
    unpack.ParseAnswer(body, head.BodyLen);
  } catch (const std::exception&) {
    // What was read before the fault stays readable; the answer goes on with it.
  }
  TSendPrepare prepare;
  prepare.SetSection(&unpack.Section(0));
  prepare.SetConnId(head.PacketId);
  // A signed bank transfer is noted in the day's CA.log of the working folder.
  prepare.AppDir = state_.AppDir;
  prepare.LogSink = [this](const std::string& file, const std::string& line) { state_.AppendLogLine(file, line); };

  const ConnId connId = static_cast<ConnId>(head.PacketId);
  TPendingList* list = state_.PendingLists.Find(ConnIdToSlot(connId));
  if (list == nullptr) return;
  const std::string clientId = UpperToClientFunc(head.UpperFunc);

  {
    std::lock_guard<std::mutex> g(list->Lock);
    // The slot was freed or serves a newer connection: not this answer's.
    if (list->OwnerConnId == 0 || list->OwnerConnId != connId) return;
    auto& items = list->Items;
    const int32_t now = Now().MsOfDay();
    // Only what still waits expires: an answer already in waits for its turn.
    while (!items.empty() && items.front()->Answered == 0 &&
           PendingAgeMs(items.front()->RecvTime, now) > kPendingMaxAgeMs)
      items.pop_front();

    TProcessData* target = MatchPending(items, head.UpperFunc, clientId, head.SubId);
    if (target == nullptr) return;

    if (IsEchoId(state_.EchoRequestIds, clientId)) {
      const int32_t n = std::clamp<int32_t>(target->BodyLen, 0, TSendPrepare::kRequestCopySize);
      prepare.SetRequestCopy(std::string_view(target->Body).substr(0, static_cast<size_t>(n)));
    }
    prepare.Account = TrimText(FixedText(target->Account));

    if (head.RetCode == 0) {
      try {
        target->Answer = Format ? Format(prepare, head.UpperFunc) : prepare.PrepareAnswer(head.UpperFunc);
        target->ErrorCode = 0;
      } catch (const std::exception& e) {
        target->ErrorText = MessageOf(e);
        target->ErrorCode = -1;
      }
    } else {
      target->ErrorCode = head.RetCode;
      try {
        target->ErrorText = unpack.Section(0).FieldByName("error_info").AsString();
      } catch (const std::exception&) {
        // Without the upper system's text the client still learns that the
        // request failed, and the answers behind it are not held back.
        target->ErrorText = Gbk("处理失败，错误号：") + std::to_string(head.RetCode);
      }
    }
    target->Answered = 1;
  }
  events_.SendAnswers(connId);
}

}  // namespace kelv
