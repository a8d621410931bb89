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
  const std::string& text = Gbk("上级连接中断，请求结果未知，请查询后再试！");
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
  for (ConnId id : due) events_.SendAnswers(id);
}

}  // namespace kelv
