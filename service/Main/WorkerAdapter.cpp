/*
 * Carries login requests, replies, log lines and counts between the worker thread and the service
 * state, with a separate lock for the queue, the pending list, the connection list, the counters
 * and the environment copy. A request leaves the login queue under that queue's lock and is copied
 * into the worker's own record. On the way back a reply is tied to slot and ConnId together,
 * because a slot may meanwhile hold another client.
 */
#include "service/Main/WorkerAdapter.h"

#include <cstring>

#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "service/Answers/ReplyRules.h"
#include "service/GetResult/GetResult.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/LocalAddress.h"
#include "service/Main/ServiceState.h"

namespace kelv {

TWorkerRequest WorkerRequestOf(TLoginRequest& r) {
  TWorkerRequest w;
  w.ConnId = r.ConnId;
  w.Slot = r.Slot;
  w.Station = r.Station;
  w.ListenPort = FixedText(r.ListenPort);
  w.Account = FixedText(r.Account);
  w.Head = r.Head.Bytes;
  // A negative length counts as 0 and one above kBodySize is cut to it, so the copy never reads
  // past Body.
  const int32_t len = r.BodyLen < 0 ? 0 : (r.BodyLen > kBodySize ? kBodySize : r.BodyLen);
  w.Body.assign(r.Body, static_cast<size_t>(len));
  w.RecvTime = r.RecvTime;
  // The queued copy carries the password: it goes once it has been handed on.
  std::memset(r.Body, 0, sizeof r.Body);
  r.BodyLen = 0;
  return w;
}

TWorkerAdapter::TWorkerAdapter(TServiceState& state, QObject* window)
    : state_(state), poster_(window), localAddress_(kelv::LocalAddress()) {}

void TWorkerAdapter::RefreshEnv() {
  std::lock_guard<std::mutex> g(envLock_);
  env_.DateToken = state_.DateToken;
  env_.MinClientVersion = state_.MinClientVersion;
  env_.LowVersionDate = state_.LowVersionDate;
  env_.ClientCount = state_.ClientCount;
  env_.ClientExeVersion = state_.ClientExeVersion;
  env_.AppDir = state_.AppDir;
}

bool TWorkerAdapter::TakeRequest(TWorkerRequest& out) {
  std::lock_guard<std::mutex> g(state_.LoginQueue.Lock);
  auto& items = state_.LoginQueue.Items;
  for (auto it = items.begin(); it != items.end(); ++it) {
    // Entries the worker does not handle stay queued in their order; the first match is taken, so
    // the worker's requests go oldest first if the queue is filled at its end.
    if (*it && IsWorkerFuncId((*it)->Head.Bytes)) {
      out = WorkerRequestOf(**it);
      items.erase(it);
      return true;
    }
  }
  return false;
}

bool TWorkerAdapter::ConnectionAlive(int32_t slot, ConnId id) {
  // Off the window thread the slot's pending list is the one thing that may
  // be read; its owner is the slot's ConnId.
  TPendingList* list = state_.PendingLists.Find(slot);
  if (list == nullptr) return false;
  std::lock_guard<std::mutex> g(list->Lock);
  // Id 0 stands for no connection and must not match an owner that is also 0.
  return id != 0 && list->OwnerConnId == id;
}

void TWorkerAdapter::PostToWindow(std::function<void()> fn) { poster_.Post(std::move(fn)); }

bool TWorkerAdapter::SendToClient(int32_t slot, ConnId id, const std::string& bytes) {
  // Held through the send, so the slot's check and the use of its socket are one step for other
  // holders of ServiceLock.
  std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);
  if (slot < 0 || static_cast<size_t>(slot) >= state_.ConnList.size()) return false;
  TClientConn& conn = state_.ConnList[static_cast<size_t>(slot)];
  if (conn.ClientSocket == nullptr || id == 0 || conn.ConnId != id) return false;
  // False means the connection is gone; a failed send on a matching connection raises instead.
  if (!conn.ClientSocket->Send(bytes)) throw SysError(ClientSendErrorText());
  return true;
}

void TWorkerAdapter::WriteLog(int32_t kind, const std::string& text) { state_.WriteLog(kind, text); }

void TWorkerAdapter::AppendLogLine(const std::string& fileName, const std::string& text) {
  state_.AppendLogLine(fileName, text);
}

void TWorkerAdapter::AddProcessedCount() {
  // Start and stop reset ProcessedCount together with PendingCount under this lock, so no
  // increment falls between the two.
  std::lock_guard<std::mutex> g(state_.CountLock);
  state_.ProcessedCount.fetch_add(1);
}

TWorkerEnv TWorkerAdapter::Env() {
  std::lock_guard<std::mutex> g(envLock_);
  return env_;
}

std::string TWorkerAdapter::LocalAddress() { return localAddress_; }

}  // namespace kelv
