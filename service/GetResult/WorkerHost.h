#pragma once
// What the worker thread needs from the rest of the gateway: its requests, the
// connection check, the client send, the log writers and the settings of
// the service start. The worker sees the service only through these, so it
// runs the same under the main window and under a test's host.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "messaging/FuncTables.h"

namespace kelv {

inline constexpr int32_t kClientHeadSize = 80;
// The longest answer text a client reply carries.
inline constexpr int32_t kMaxAnswerSize = 16384;

// One login-type request as the intake queued it.
struct TWorkerRequest {
  ::kelv::ConnId ConnId = 0;  // the connection the reply goes to
  int32_t Slot = 0;     // that connection's slot index
  std::string Station;  // the client's address, taken at intake ("" when unknown)
  std::string ListenPort;
  std::string Account;  // first at most 10 bytes of body field 2
  std::array<char, kClientHeadSize> Head{};
  std::string Body;     // BodyLen bytes, deciphered and inflated
  int32_t RecvTime = 0; // milliseconds of the day at queuing
};

// The thirteen settings every new worker receives before it starts.
struct TWorkerSettings {
  std::string ShowSpecialService = "2";  // "1" when set, else "2"
  std::string ShowExchangeRisk = "0";
  std::string LocalBillMode = "1";
  std::string ShowFundFee = "0";
  std::string BillLinkAddress;
  int32_t MaxClientCount = std::numeric_limits<int32_t>::max();
  std::string ShowMarginRatio = "0";
  std::string LoginNotice;
  std::string MonthBillMode;
  std::string AutoConfirmBill;
  bool ReqErrorLogOn = false;
  std::string ShowPositionFee = "0";
  std::string CheckFundPassword = "0";
};

// Program-wide values the service start writes before the worker runs.
struct TWorkerEnv {
  std::string DateToken;
  int32_t MinClientVersion = 0;
  int32_t LowVersionDate = 0;  // YYYYMMDD; refusals of old clients start that day
  int32_t ClientCount = 0;  // the live count, read at each Env call
  std::string ClientExeVersion;
  std::string AppDir;  // the working folder, "/" as separator, no closing "/"
};

class IWorkerHost {
 public:
  virtual ~IWorkerHost() = default;

  // Worker thread. Removes the oldest queued request whose FuncId is one of
  // the worker's (IsWorkerFuncId) and gives it in out; entries with other ids
  // stay. False when there is none. Takes the login queue's lock.
  virtual bool TakeRequest(TWorkerRequest& out) = 0;
  // Worker thread: true while a request of the worker's waits in the queue.
  // Takes the login queue's lock.
  virtual bool RequestWaiting() = 0;
  // Any thread: true while the slot still holds that connection. Off the
  // service loop this is a first filter only.
  virtual bool ConnectionAlive(int32_t slot, ConnId id) = 0;
  // Worker thread: sends bytes on the connection when the slot still holds
  // it; false when the client has gone. Throws when the send fails.
  virtual bool SendToClient(int32_t slot, ConnId id, const std::string& bytes) = 0;
  // Any thread.
  virtual void WriteLog(int32_t kind, const std::string& text) = 0;
  virtual void AppendLogLine(const std::string& fileName, const std::string& text) = 0;
  // ProcessedCount + 1 under CountLock.
  virtual void AddProcessedCount() = 0;
  virtual TWorkerEnv Env() = 0;
  // This host's own address, for op_station when the client's is unknown.
  virtual std::string LocalAddress() = 0;
};

// True for the ids the worker serves: 5100, 5306, 5424, 5429, 5430, exactly
// (the header's four FuncId bytes).
bool IsWorkerFuncId(const std::array<char, kClientHeadSize>& head);

}  // namespace kelv
