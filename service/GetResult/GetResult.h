#pragma once
// The worker thread: takes the login-type requests (5100, 5306, 5424, 5429,
// 5430) one at a time from the login queue, runs each against the upper
// system over its own synchronous link and sends the reply on its own
// thread.
//
// The thread sleeps on a condition variable while it has nothing to do; the
// intake calls Wake after queuing a request, and a wake that comes while the
// worker is busy is kept, so no request waits for the next one.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/Wipe.h"
#include <vector>

#include "messaging/NewFunction.h"
#include "messaging/Packet.h"
#include "service/GetResult/UpperLink.h"
#include "service/GetResult/WorkerHost.h"

namespace kelv {

// The client's entry way to the upper system's op_entrust_way and back.
char EntrustWayToUpper(char c);
char EntrustWayFromUpper(char c);

// S with every character other than the digits 1 to 8 removed.
std::string RightsDigits(std::string_view s);
// D + the number of days of the month its first six characters name as
// YYYYMM; D + "31" when they name none.
std::string MonthEnd(std::string_view d);
// LastDate of [INIVersion] in the client's ini of the download folder
// (default 20070516) as text; "0" when the file does not exist.
std::string ClientIniVersion(const std::string& appDir);
// The local date and time as days since 30 December 1899 with the time of
// day as fraction, at most 15 significant digits, "." as separator.
std::string DateSerialText();


// The request-error line: "&" + FuncId + "&" + the error's first 31 bytes
// (cut before CR LF) + " 请求内容：" + the body with the mask fields, then
// field 3, replaced by "*".
std::string RequestErrorLine(std::string_view funcId, std::string_view errorText,
                             std::string_view body, const std::vector<int32_t>& maskFields);
// The fields the worker sends upstream as passwords, besides field 3.
std::vector<int32_t> WorkerMaskFields(int32_t funcId);

// The reply to a worker request: the request's header with the worker's
// changes, then the answer (success) or nothing (error).
std::string BuildWorkerReply(const std::array<char, kClientHeadSize>& head, int32_t resultCode,
                             int32_t count, int32_t account, const std::string& errorText,
                             const std::string& answer);

class TServerGetResult {
 public:
  // Without a link the worker makes its own TCommUpperLink. A link that
  // cannot be made is logged ("线程初始化错误:") and the worker never starts.
  explicit TServerGetResult(IWorkerHost& host, std::unique_ptr<IUpperLink> link = nullptr);
  // Ends the thread first, then closes the link; never under a request.
  ~TServerGetResult();
  TServerGetResult(const TServerGetResult&) = delete;
  TServerGetResult& operator=(const TServerGetResult&) = delete;

  // Given by the service start before Start.
  void SetSettings(const TWorkerSettings& settings) { Settings = settings; }
  IUpperLink* Link() { return Client.get(); }
  bool Failed() const { return initFailed_; }

  // Starts the thread (once). False when the worker could not be made.
  bool Start();
  // Tells the thread to end and waits for it. A wait on the upper link ends
  // within the link's timeout; a reply not yet sent is dropped.
  void Stop();
  // A request was queued: runs a sleeping worker on.
  void Wake();
  bool Running() const { return thread_.joinable(); }

  // One pass of the thread's steps, public so that tests drive them alone.
  bool TakeRequest();
  void Dispatch();
  // Worker thread.
  void SendAnswer();
  // Wipes what the request brought (its password above all).
  void ClearRequest();

  // The five functions, with Account, Password and Identity set.
  void CustomerLogin();
  void GetBill();
  void ChangeGroupClients();
  void CheckGroupPrice();
  // The member's enable_amount as the upper system wrote it ("" when none):
  // formatted from its decimal text like every answer's "%10.0f".
  std::string CheckMemberPrice(const std::string& fundAccount, const std::string& exchType,
                               const std::string& contractCode, const std::string& direction,
                               const std::string& entrustBs, const std::string& hedgeFlag,
                               const std::string& price);
  void QueryGroupOrders();

  std::unique_ptr<IUpperLink> Client;
  uint16_t SubId = 0;
  int32_t Account = 0;
  char Identity = ' ';
  std::string Password;
  int32_t ResultCode = 0;
  std::array<char, kClientHeadSize> Head{};
  std::string Body;
  std::string Answer;
  int32_t Count = 0;
  ConnId ClientConn = 0;
  int32_t Slot = 0;
  std::string Station;
  std::string FuncName;
  std::string ClientVersion;
  std::string ErrorText;
  int32_t Retry = 0;
  std::string LocalIP;
  TWorkerSettings Settings;

 private:
  using Columns = std::vector<std::pair<std::string, std::string>>;
  using RowReader = std::function<void(TUnpackSection&)>;

  void Execute();
  // Waits until woken or told to end; true when told to end.
  bool WaitForWake();
  bool WaitStop(int ms);
  void LogError();
  void LogInfo();

  Columns CommonColumns(int16_t upperFunc, bool emptyIdentityFor2) const;
  // Sends one request and reads its answer; sets ResultCode, Count and, on an
  // upper error, ErrorText. onRows reads the rows of a ReturnCode 0 answer.
  // Every error on the way becomes ResultCode -1 with its message.
  bool Exchange(int16_t upperFunc, Columns columns, const RowReader& onRows);
  void UpperExchange(int16_t upperFunc, const Columns& columns, TUnpack& answer);
  std::string RequestField(int32_t n) const;

  IWorkerHost& host_;
  TWorkerEnv env_;
  bool initFailed_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;
  bool taken_ = false;
};

}  // namespace kelv
