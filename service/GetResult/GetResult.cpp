// The worker thread's life, the taking of requests, the dispatch, the upper
// exchange every function uses and the reply.

#include "service/GetResult/GetResult.h"

#include <openssl/crypto.h>

#include <chrono>
#include <exception>

#include "messaging/NewFunction.h"
#include "messaging/SysError.h"
#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "service/State/ClientHead.h"
#include "service/State/LogWriters.h"

namespace kelv {

namespace {

// Serves queued client requests one at a time on a single worker thread. Execute keeps the upper
// link open, then runs TakeRequest, Dispatch, SendAnswer and ClearRequest in that order, and
// sleeps once the queue is empty. The steps pass data through members: Dispatch and the functions
// it calls leave ResultCode, Count, ErrorText and Answer behind, and SendAnswer builds the reply
// from them. Those members have no lock and belong to the worker while it runs; mu_ and cv_ cover
// the wake and stop flags.
constexpr int kSendTimeoutSec = 60;
constexpr int kRecvTimeoutSec = 2;
constexpr int kReopenDelayMs = 1000;

std::string Message(const std::exception& e) { return e.what(); }

}  // namespace

TServerGetResult::TServerGetResult(IWorkerHost& host, std::unique_ptr<IUpperLink> link)
    : host_(host) {
  Retry = 0;
  LocalIP = host_.LocalAddress();
  try {
    Client = link ? std::move(link) : std::make_unique<TCommUpperLink>();
  } catch (const std::exception& e) {
    ErrorText = Gbk("线程初始化错误:") + Message(e);
    host_.WriteLog(1, ErrorText);
    // Start refuses to run after this, so Execute never meets the null Client that a failed
    // construction leaves.
    initFailed_ = true;
  }
}

TServerGetResult::~TServerGetResult() {
  Stop();
  if (Client && Client->Connected()) {
    try {
      Client->Close();
    } catch (const std::exception&) {
      // The link goes with the worker either way.
    }
  }
  ClearRequest();
}

bool TServerGetResult::Start() {
  if (initFailed_ || thread_.joinable()) return false;
  stop_ = false;
  thread_ = std::thread([this] { Execute(); });
  return true;
}

void TServerGetResult::Stop() {
  {
    // stop_ is atomic but is still set under the lock: otherwise a waiter that has just tested its
    // condition and not yet blocked would miss the notify, and the join below could hang.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TServerGetResult::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

bool TServerGetResult::WaitForWake() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return wake_ || stop_; });
  wake_ = false;
  return stop_;
}

bool TServerGetResult::WaitStop(int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void TServerGetResult::LogError() { host_.WriteLog(1, ErrorText); }
void TServerGetResult::LogInfo() { host_.WriteLog(0, ErrorText); }

void TServerGetResult::Execute() {
  while (!stop_) {
    taken_ = false;
    try {
      // With the link down, Retry 0 becomes 1, the worker pauses 1000 ms and calls Open. If Open
      // throws, the catch below logs it and the next pass finds Retry at 1, so it takes the else
      // branch, sets Retry back to 0 and decides whether to sleep.
      if (!Client->Connected()) {
        if (Retry == 0) {
          Retry = 1;
          if (WaitStop(kReopenDelayMs)) break;
          Client->Open();
        } else {
          // The link stays down. A request that waits already had its wake
          // spent on the failed attempts: the worker tries again after the
          // pause rather than sleep, so it is answered once the link is back.
          // With nothing waiting it sleeps until the next request.
          Retry = 0;
          if (host_.RequestWaiting()) continue;
          if (WaitForWake()) break;
        }
        continue;
      }
      Retry = 0;
      {
        // Wakes that come from here on are seen by the wait below.
        std::lock_guard<std::mutex> lock(mu_);
        wake_ = false;
      }
      // False has two meanings, told apart by taken_: the queue was empty, or a request was taken
      // whose client is gone. The second is cleared without a reply.
      const bool alive = TakeRequest();
      if (!taken_) {
        if (WaitForWake()) break;
        continue;
      }
      if (alive && Client->Connected()) {
        Dispatch();
        // A stopping service closes its clients; the reply has nowhere to go.
        // Otherwise it is written here, on the worker's thread, through the
        // connection's own send.
        if (!stop_) SendAnswer();
      }
      ClearRequest();
    } catch (const std::exception& e) {
      if (taken_) {
        ErrorText = Gbk("线程处理异常[") + FuncName + Gbk(",版本:") + ClientVersion + "]:" + Message(e);
      } else {
        ErrorText = Gbk("取线程处理业务异常:") + Message(e);
      }
      LogError();
      ClearRequest();
    }
  }
}

// TakeRequest does not reset Password, so this step keeps one request's password from reaching the
// next; the catch in Execute calls it for the same reason.
void TServerGetResult::ClearRequest() {
  WipeText(Password);
  WipeText(Body);
  Answer.clear();
  Head.fill('\0');
}

bool TServerGetResult::TakeRequest() {
  Account = 0;
  ResultCode = 0;
  Body.clear();
  Answer.clear();
  FuncName.clear();
  ErrorText.clear();
  Count = 0;
  taken_ = false;

  TWorkerRequest req;
  if (!host_.TakeRequest(req)) return false;
  taken_ = true;
  Head = req.Head;
  Body = std::move(req.Body);
  WipeText(req.Body);
  ClientConn = req.ConnId;
  Slot = req.Slot;
  Station = req.Station;
  if (!host_.ConnectionAlive(Slot, ClientConn)) return false;

  const std::string_view countField(Head.data() + TClientHead::Count, TClientHead::CountLen);
  int32_t n = 0;
  if (!detail::ParseDecimalInt32(TrimText(countField.substr(0, countField.find('\0'))), n)) n = 0;
  // Kept within 0 to 100: -3 becomes 0 and 250 becomes 100. Text that is no number has already
  // become 0.
  Count = n < 0 ? 0 : (n > 100 ? 100 : n);
  return true;
}

std::string TServerGetResult::RequestField(int32_t n) const { return GetField(Body, n, '|'); }

void TServerGetResult::Dispatch() {
  int32_t id = 0;
  try {
    if (!detail::ParseDecimalInt32(TrimText(std::string_view(Head.data() + TClientHead::FuncIdAt, TClientHead::FuncIdLen)), id))
      id = 0;
    FuncName = GetFuncName(id);
    ClientVersion = TrimText(std::string_view(Head.data() + TClientHead::Version, TClientHead::VersionLen));
    env_ = host_.Env();
    auto account = [this] {
      int32_t a = 0;
      if (!detail::ParseDecimalInt32(TrimText(RequestField(2)), a)) a = 0;
      return a;
    };
    switch (id) {
      case 5100: {
        Account = account();
        Password = RequestField(5);
        const std::string kind = TrimText(RequestField(7));
        // Empty gives a blank, "3" gives '1', "2" gives '3' and everything else, such as "1",
        // gives '2'. The '2' matters later: CommonColumns can blank it, and CustomerLogin makes
        // its 1500 call just for it.
        Identity = kind.empty() ? ' ' : kind == "3" ? '1' : kind == "2" ? '3' : '2';
        CustomerLogin();
        break;
      }
      case 5306:
      case 5424:
      case 5429:
      case 5430:
        Account = account();
        Password = RequestField(3);
        Identity = ' ';
        if (id == 5306) GetBill();
        else if (id == 5424) ChangeGroupClients();
        else if (id == 5429) CheckGroupPrice();
        else QueryGroupOrders();
        break;
      default:
        ResultCode = 99996;
        break;
    }
  } catch (const std::exception& e) {
    // The exception ends here, so Execute still goes on to SendAnswer, with 99999 as the result.
    Count = 0;
    ResultCode = 99999;
    ErrorText = Gbk("线程处理业务异常[") + FuncName + "]:" + Message(e);
    LogInfo();
  }
}

TServerGetResult::Columns TServerGetResult::CommonColumns(int16_t upperFunc,
                                                          bool emptyIdentityFor2) const {
  std::string identity(1, Identity);
  if (emptyIdentityFor2 && Identity == '2') identity.clear();
  return {
      {"version", "1"},
      {"identity_type", identity},
      {"op_entrust_way", std::string(1, EntrustWayToUpper(Head[TClientHead::EntryWay]))},
      {"op_station", Station.empty() ? LocalIP : Station},
      {"branch_no", "0"},
      {"function_id", std::to_string(upperFunc)},
  };
}

void TServerGetResult::UpperExchange(int16_t upperFunc, const Columns& columns, TUnpack& answer) {
  TPack pack;
  TPackSection& s = pack.Section(0);
  // One row whose header gives the column count; names go first, then values in the same order, so
  // a value belongs to its name by position alone.
  s.WriteHeader(static_cast<int32_t>(columns.size()), 1);
  for (const auto& c : columns) s.AddName(c.first);
  for (const auto& c : columns) s.AddValue(std::string_view(c.second));

  Client->SetAskOnTimeout(false);
  Client->SendFrame(SubId, upperFunc, upperFunc, reinterpret_cast<const uint8_t*>(pack.Buffer()),
                    pack.DataLen(), kSendTimeoutSec);
  OPENSSL_cleanse(const_cast<char*>(pack.Buffer()), static_cast<size_t>(pack.DataLen()));
  // Frames of earlier requests that came too late are dropped; a stop ends
  // the wait at the next frame or timeout.
  Client->RecvFrame(kRecvTimeoutSec);
  while (Client->AnsPacketId() != upperFunc) {
    if (stop_) throw SysError(Gbk("线程已停止"));
    Client->RecvFrame(kRecvTimeoutSec);
  }
  ResultCode = Client->ReturnCode();
  Count = 0;
  const std::string_view payload = Client->Payload();
  // With -1 the payload is plain text ended by a NUL, not packed sections, so it must not reach
  // ParseAnswer.
  if (ResultCode == -1) {
    ErrorText = TrimText(payload.substr(0, payload.find('\0')));
    return;
  }
  answer.ParseAnswer(payload);
  if (ResultCode != 0) ErrorText = TrimText(answer.Section(0).FieldByName("error_info").Text());
}

// The columns come by value so that this function owns and can wipe them; callers move theirs in.
// onRows runs before the return, so it may use the caller's locals by reference, and an exception
// it throws also ends as ResultCode -1.
bool TServerGetResult::Exchange(int16_t upperFunc, Columns columns, const RowReader& onRows) {
  try {
    TUnpack answer;
    UpperExchange(upperFunc, columns, answer);
    if (ResultCode == 0 && onRows) {
      TUnpackSection& s = answer.Section(0);
      s.First();
      onRows(s);
    }
  } catch (const std::exception& e) {
    ResultCode = -1;
    ErrorText = Message(e);
  }
  // The values hold the password.
  for (auto& c : columns) WipeText(c.second);
  return ResultCode == 0;
}

void TServerGetResult::SendAnswer() {
  if (ResultCode != 0) Answer.clear();
  const std::string reply = BuildWorkerReply(Head, ResultCode, Count, Account, ErrorText, Answer);
  const std::string date = DateText(Now());
  const TWorkerEnv env = host_.Env();
  if (ResultCode != 0 && Settings.ReqErrorLogOn) {
    const std::string funcId = TrimText(std::string_view(Head.data() + TClientHead::FuncIdAt, TClientHead::FuncIdLen));
    int32_t id = 0;
    if (!detail::ParseDecimalInt32(funcId, id)) id = 0;
    host_.AppendLogLine(env.AppDir + "/Log/ReqError2[" + date + "].log",
                        RequestErrorLine(funcId, ErrorText, Body, WorkerMaskFields(id)));
  }
  host_.AddProcessedCount();
  try {
    // A failed send is logged and goes no further, so Execute clears the request as usual. The
    // request already counts as processed by then.
    host_.SendToClient(Slot, ClientConn, reply);
  } catch (const std::exception& e) {
    host_.AppendLogLine(env.AppDir + "/Log/" + date + ".log", "Send error:" + Message(e));
  }
}

}  // namespace kelv
