// Requests in flight on a connection that closes: their answers can never
// come on the next connection, so each is answered with the loss at once and
// the answers queued behind it are not held back until it expires.
#include <mutex>
#include <vector>

#include "platform/Gbk.h"
#include "service/AsyncUpper/AsyncUpper.h"
#include "service/State/ServiceState.h"

namespace kelv {

bool TAsyncUpper::MarkSent(ConnId connId, uint16_t subId, uint64_t link) {
  TPendingList* list = state_.PendingLists.Find(ConnIdToSlot(connId));
  if (list == nullptr) return false;
  std::lock_guard<std::mutex> g(list->Lock);
  if (connId == 0 || list->OwnerConnId != connId) return false;
  for (auto& e : list->Items) {
    if (e->SubId != subId) continue;
    if (e->Answered != 0) return false;
    e->SentLink = link;
    return true;
  }
  return false;
}

void TAsyncUpper::FailSentOn(uint64_t closed) {
  // The outcome is unknown, not failed: the upper system may have carried
  // the request out before the connection went.
  const std::string& text = UpperLinkLostText();
  std::vector<ConnId> due;
  for (int32_t slot = 0; slot < kMaxConnSlots; ++slot) {
    TPendingList* list = state_.PendingLists.Find(slot);
    if (list == nullptr) continue;
    std::lock_guard<std::mutex> g(list->Lock);
    if (list->OwnerConnId == 0) continue;
    bool any = false;
    for (auto& e : list->Items) {
      if (e->Answered != 0 || e->SentLink == 0 || e->SentLink > closed) continue;
      e->Answer.clear();
      e->ErrorCode = -1;
      e->ErrorText = text;
      e->Answered = 1;
      any = true;
    }
    if (any) due.push_back(list->OwnerConnId);
  }
  // Written on the answer threads, behind the answers they have already taken.
  std::vector<TAnswerJob> jobs(due.size());
  for (size_t i = 0; i < due.size(); ++i) jobs[i].Conn = due[i];
  answerThreads_.Post(jobs);
}

const std::string& UpperNotReadyText() { return Gbk("上级连接未就绪，请稍候再试！"); }

const std::string& UpperLinkLostText() { return Gbk("上级连接中断，结果未知请先查询"); }

void TAsyncUpper::AnswerUnsent(ConnId connId, uint16_t subId, const std::string& text) {
  TPendingList* list = state_.PendingLists.Find(ConnIdToSlot(connId));
  if (list == nullptr || subId == 0) return;
  {
    std::lock_guard<std::mutex> g(list->Lock);
    if (connId == 0 || list->OwnerConnId != connId) return;
    TProcessData* found = nullptr;
    for (auto& e : list->Items)
      if (e->SubId == subId) found = e.get();
    if (found == nullptr || found->Answered != 0) return;
    found->SentLink = 0;
    found->Answer.clear();
    found->ErrorCode = -1;
    found->ErrorText = text;
    found->Answered = 1;
  }
  std::vector<TAnswerJob> jobs(1);
  jobs[0].Conn = connId;
  answerThreads_.Post(jobs);
}

void TAsyncUpper::FailWaiting() {
  std::lock_guard<std::mutex> g(sendLock_);
  while (!waiting_.empty()) {
    const TWaitingSend w = std::move(waiting_.front());
    waiting_.pop_front();
    AnswerUnsent(w.Conn, w.SubId, UpperNotReadyText());
  }
}

}  // namespace kelv
