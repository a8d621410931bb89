/*
 * Turns an overdue pending request into an answered one with error -1, and logs expiries through a
 * shared counter that decides when a line is due.
 */
#include "service/AsyncUpper/Expiry.h"

#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "service/State/ServiceState.h"

namespace kelv {

namespace {

void WriteExpiredLine(TServiceState& state, int64_t n) {
  // Zero means no line is due yet.
  if (n <= 0) return;
  state.WriteLog(2, Gbk("上级应答超时，已答复请求结果未知，笔数：") + std::to_string(n));
}

}  // namespace

const std::string& UpperTimeoutText() { return Gbk("上级应答超时，结果未知请先查询"); }

bool ExpireIfDue(TProcessData& e, int32_t now) {
  // An age of exactly kPendingMaxAgeMs is still in time, and an answer already there is kept.
  if (e.Answered != 0 || PendingAgeMs(e.RecvTime, now) <= kPendingMaxAgeMs) return false;
  e.Answer.clear();
  e.ErrorCode = -1;
  e.ErrorText = UpperTimeoutText();
  e.Answered = 1;
  return true;
}

void NoteExpired(TServiceState& state, int64_t n) {
  WriteExpiredLine(state, state.ExpiredRequests.Note(CurrentClock().MonotonicMs(), n));
}

void FlushExpired(TServiceState& state) {
  WriteExpiredLine(state, state.ExpiredRequests.Due(CurrentClock().MonotonicMs()));
}

}  // namespace kelv
