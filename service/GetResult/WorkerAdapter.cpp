#include "service/GetResult/WorkerAdapter.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>

#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "service/Answers/ReplyRules.h"
#include "service/GetResult/GetResult.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/LocalAddress.h"
#include "service/State/ServiceState.h"

namespace kelv {

TWorkerRequest WorkerRequestOf(TLoginRequest& r) {
  TWorkerRequest w;
  w.ConnId = r.ConnId;
  w.Slot = r.Slot;
  w.Station = r.Station;
  w.ListenPort = FixedText(r.ListenPort);
  w.Account = FixedText(r.Account);
  w.Head = r.Head.Bytes;
  const int32_t len = std::clamp<int32_t>(r.BodyLen, 0, std::min<int32_t>(kBodySize, static_cast<int32_t>(r.Body.size())));
  w.Body.assign(r.Body, 0, static_cast<size_t>(len));
  w.RecvTime = r.RecvTime;
  // The queued copy carries the password: it goes once it has been handed on.
  WipeText(r.Body);
  r.BodyLen = 0;
  return w;
}

TWorkerAdapter::TWorkerAdapter(TServiceState& state) : state_(state), localAddress_(kelv::LocalAddress()) {}

void TWorkerAdapter::RefreshEnv() {
  std::lock_guard<std::mutex> g(envLock_);
  env_.DateToken = state_.DateToken;
  env_.MinClientVersion = state_.MinClientVersion;
  env_.LowVersionDate = state_.LowVersionDate;
  env_.ClientExeVersion = state_.ClientExeVersion;
  env_.AppDir = state_.AppDir;
}

bool TWorkerAdapter::TakeRequest(TWorkerRequest& out) {
  std::lock_guard<std::mutex> g(state_.LoginQueue.Lock);
  auto& items = state_.LoginQueue.Items;
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (*it && IsWorkerFuncId((*it)->Head.Bytes)) {
      out = WorkerRequestOf(**it);
      items.erase(it);
      return true;
    }
  }
  return false;
}

bool TWorkerAdapter::RequestWaiting() {
  std::lock_guard<std::mutex> g(state_.LoginQueue.Lock);
  for (const auto& item : state_.LoginQueue.Items)
    if (item && IsWorkerFuncId(item->Head.Bytes)) return true;
  return false;
}

bool TWorkerAdapter::ConnectionAlive(int32_t slot, ConnId id) {
  // Off the service loop the slot's pending list is the one thing that may
  // be read; its owner is the slot's ConnId.
  TPendingList* list = state_.PendingLists.Find(slot);
  if (list == nullptr) return false;
  std::lock_guard<std::mutex> g(list->Lock);
  return id != 0 && list->OwnerConnId == id;
}

bool TWorkerAdapter::SendToClient(int32_t slot, ConnId id, const std::string& bytes) {
  // The slot's pending list names its connection and socket: under its lock
  // a send cannot reach the slot's next client.
  TPendingList* list = state_.PendingLists.Find(slot);
  if (list == nullptr) return false;
  std::lock_guard<std::mutex> g(list->Lock);
  if (id == 0 || list->OwnerConnId != id || list->OwnerSocket == nullptr) return false;
  if (!list->OwnerSocket->Send(bytes)) throw SysError(ClientSendErrorText());
  return true;
}

void TWorkerAdapter::WriteLog(int32_t kind, const std::string& text) { state_.WriteLog(kind, text); }

void TWorkerAdapter::AppendLogLine(const std::string& fileName, const std::string& text) {
  state_.AppendLogLine(fileName, text);
}

void TWorkerAdapter::AddProcessedCount() {
  std::lock_guard<std::mutex> g(state_.CountLock);
  state_.ProcessedCount.fetch_add(1);
}

TWorkerEnv TWorkerAdapter::Env() {
  TWorkerEnv env;
  {
    std::lock_guard<std::mutex> g(envLock_);
    env = env_;
  }
  // The connection limit is judged by the connections open now, not by a
  // copy up to a second old.
  env.ClientCount = state_.ClientCount.load();
  return env;
}

std::string TWorkerAdapter::LocalAddress() { return localAddress_; }

namespace {

std::deque<std::unique_ptr<TLoginRequest>> TakeAll(TLoginQueue& queue) {
  std::deque<std::unique_ptr<TLoginRequest>> all;
  std::lock_guard<std::mutex> g(queue.Lock);
  all.swap(queue.Items);
  return all;
}

}  // namespace

void TWorkerAdapter::RefuseQueued(const std::string& text) {
  for (auto& r : TakeAll(state_.LoginQueue)) {
    if (!r) continue;
    WipeText(r->Body);
    try {
      SendToClient(r->Slot, r->ConnId, RefusalReply(r->Head, text));
    } catch (const std::exception&) {
      // A client whose send fails is being closed anyway.
    }
  }
}

void TWorkerAdapter::DropQueued() {
  for (auto& r : TakeAll(state_.LoginQueue))
    if (r) WipeText(r->Body);
}

}  // namespace kelv
