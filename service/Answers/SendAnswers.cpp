#include "service/Answers/SendAnswers.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "messaging/NewFunction.h"
#include "messaging/SysError.h"
#include "platform/Clock.h"
#include "service/Answers/ReplyRules.h"
#include "service/Answers/RequestErrorLine.h"
#include "service/AsyncUpper/Expiry.h"
#include "service/Intake/ClientSocket.h"
#include "service/State/ServiceState.h"

namespace kelv {

TAnswerSender::TAnswerSender(TServiceState& state) : state_(state) {}

namespace {

std::string ErrorLineOf(const TProcessData& e) {
  int32_t id = 0;
  const std::string funcId = e.Head.FuncId();
  detail::ParseDecimalInt32(funcId, id);
  static const std::vector<TMaskField> none;
  return RequestErrorLine(funcId, e.ErrorText,
                          std::string_view(e.Body).substr(0, static_cast<size_t>(std::max<int32_t>(0, e.BodyLen))),
                          id != 0 ? AsyncMaskFields(id) : none);
}

}  // namespace

void TAnswerSender::Send(ConnId connId, bool oneWrite) {
  const int32_t slot = ConnIdToSlot(connId);
  TPendingList* list = state_.PendingLists.Find(slot);
  if (list == nullptr) return;

  std::vector<std::string> errorLines;
  std::vector<std::string> failures;
  int64_t expired = 0;
  {
    std::lock_guard<std::mutex> g(list->Lock);
    if (connId == 0 || list->OwnerConnId != connId || list->OwnerSocket == nullptr) return;
    TClientSocket* socket = list->OwnerSocket;
    auto& items = list->Items;
    const int32_t now = Now().MsOfDay();
    // With oneWrite, every answer ready now leaves in one write, in request
    // order. The buffer is the thread's own and keeps its room: making and
    // freeing one this size per batch would have the allocator hand pages
    // back to the system and fault them in again every time.
    thread_local std::string out;
    out.clear();
    // The socket's send never closes the connection on this thread, so it is
    // called under the list's lock, which keeps the order.
    auto write = [&] {
      try {
        if (!out.empty() && !socket->Send(out)) failures.push_back(ClientSendErrorText());
      } catch (const SysError& x) {
        failures.push_back(x.Message());
      } catch (const std::exception& x) {
        failures.push_back(x.what());
      }
      out.clear();
    };
    while (!items.empty()) {
      TProcessData& e = *items.front();
      if (e.ClientSocket != socket) {
        items.pop_front();
        continue;
      }
      // An answer that came in time is sent even when the request before it
      // kept it waiting past the age; only what still waits expires, and its
      // client learns that the outcome is unknown.
      if (ExpireIfDue(e, now)) ++expired;
      // Still waiting, or matched and being formatted: the answers behind it wait.
      if (e.Answered != 1) break;
      try {
        out += AnswerReply(e.Head, e.ErrorCode, e.ErrorText, e.Answer);
        if (e.ErrorCode != 0 && ReqErrorLogOn) errorLines.push_back(ErrorLineOf(e));
      } catch (const SysError& x) {
        failures.push_back(x.Message());
      } catch (const std::exception& x) {
        failures.push_back(x.what());
      }
      items.pop_front();
      if (!oneWrite) write();
    }
    write();
  }

  if (expired != 0) NoteExpired(state_, expired);
  if (!errorLines.empty()) {
    std::lock_guard<std::mutex> g(state_.RequestErrorLinesLock);
    for (auto& l : errorLines) state_.RequestErrorLines.push_back(std::move(l));
  }
  for (const std::string& why : failures) state_.AppendLogLine(state_.Log.DayLogFile(), "Send error:" + why);
}

void TAnswerSender::ExpireWaiting() {
  std::lock_guard<std::recursive_mutex> service(state_.ServiceLock);
  const int32_t now = Now().MsOfDay();
  std::vector<ConnId> due;
  for (TClientConn& conn : state_.ConnList) {
    if (conn.ClientSocket == nullptr || !conn.Pending) continue;
    std::lock_guard<std::mutex> g(conn.Pending->Lock);
    const auto& items = conn.Pending->Items;
    if (!items.empty() && items.front()->Answered == 0 &&
        PendingAgeMs(items.front()->RecvTime, now) > kPendingMaxAgeMs)
      due.push_back(conn.ConnId);
  }
  for (ConnId id : due) SendAnswersNow(id);
  FlushExpired(state_);
}

void WriteRequestErrorLines(TServiceState& state) {
  std::lock_guard<std::recursive_mutex> service(state.ServiceLock);
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(state.RequestErrorLinesLock);
    lines.swap(state.RequestErrorLines);
  }
  if (lines.empty()) return;
  const std::string file = TodaysRequestErrorFile(state.AppDir);
  for (const std::string& line : lines) state.AppendLogLine(file, line);
}

}  // namespace kelv
