#pragma once
// The service state the gateway (TGateway) owns for the program's life, and
// the life steps that need no widget: creation, the close question and the
// close. Everything is reported through MainView, so the state runs the
// same with the window or with a test's view.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/SysError.h"
#include "service/Config/Settings.h"
#include "service/State/BasicConfig.h"
#include "service/State/LogWriters.h"
#include "service/State/Records.h"
#include "service/Loop/BoundedLog.h"
#include "service/Loop/ServiceLoop.h"
#include "service/State/Statistics.h"
#include "service/State/MainView.h"

namespace kelv {

class TUpperConfig;
class TBroadcastService;
struct TDownloadJob;
class TRCXVParam;
class TServiceDownloads;

// The steps of the state that need the sockets, the worker and the gateway:
// the configuration load with its listeners, the [XVParam] set-up and the
// service stop. The gateway puts them in place before FormCreate; without
// them the load only reads the settings.
class TServiceSteps {
 public:
  virtual ~TServiceSteps() = default;
  virtual void LoadConfig() = 0;
  virtual void SetUpUpperParam() = 0;
  // operatorStop: the operator's own stop, which asks first while the
  // service runs; every other stop (a failed start, a listener error, the
  // close) does not ask.
  virtual void StopService(bool operatorStop) = 0;
  // The asynchronous upper link's part of the start and the stop: connect
  // with ActiveUpper once the worker runs; drop the connection and end the
  // link's use of the service state before the worker ends.
  virtual void StartUpperLink() {}
  virtual void StopUpperLink() {}
};

// A folder of the working folder that can be neither found nor made. Its
// message is the folder's full path as text (GBK, as every message); Reason
// says why (for standard error).
class TFolderError : public SysError {
 public:
  TFolderError(const std::string& path, std::string reason)
      : SysError(path), Reason(std::move(reason)) {}
  std::string Reason;
};

// "QuorvaneIlvastro(Ver" + version + ")" and, with a configuration file,
// "---[" + its path + "]".
std::string MainCaption(const std::string& version, const std::string& configFile);

// The gateway's own version, set when it is built.
const std::string& GatewayVersion();

class TServiceState {
 public:
  explicit TServiceState(MainView& view);
  ~TServiceState();
  TServiceState(const TServiceState&) = delete;
  TServiceState& operator=(const TServiceState&) = delete;

  // Builds the state in its fixed order. Throws TFolderError when a folder of
  // the working folder cannot be made; what was built before stays.
  void FormCreate();
  // True when the window may close; asks the operator while the service runs.
  bool FormCloseQuery();
  // Closing as an operator answering Yes: the service is stopped without a question.
  void ForceStopForClose();
  // Saves the configuration name and frees the state; "程序退出" to the day's file.
  void FormClose();
  void InitMenus();

  void WriteLog(int32_t kind, const std::string& text) { Log.WriteLog(kind, text); }
  void AppendLogLine(const std::string& fileName, const std::string& text) {
    Log.AppendLogLine(fileName, text);
  }

  // The configuration load, the [XVParam] set-up and the operator's stop,
  // through Steps when the gateway has put them in place.
  void LoadConfig();
  void SetUpUpperParam();
  void mnuStopServeiceClick();
  TServiceSteps* Steps = nullptr;

  // ActiveUpper as the link threads read it: a snapshot that stays valid
  // while the start or the reconnect loop replaces it.
  std::shared_ptr<const TUpperConfig> ActiveUpperSnapshot() const {
    std::lock_guard<std::mutex> g(activeUpperLock_);
    return ActiveUpper;
  }
  // Service loop only.
  void SetActiveUpper(std::shared_ptr<const TUpperConfig> upper) {
    std::lock_guard<std::mutex> g(activeUpperLock_);
    ActiveUpper = std::move(upper);
  }

  std::string BasicConfigPath() const { return AppDir + "/" + kBasicConfigName; }

  MainView& View;
  // The service's own thread and event loop (see TServiceLoop). Made first
  // and gone last: every socket and timer of the service lives on it.
  TServiceLoop Loop;

  // Working folder: the current folder at start, "/" as separator, no closing "/".
  std::string AppDir;
  TLogWriters Log;
  std::mutex& LogLock;
  std::mutex BroadcastLock;
  // Taken on the service loop only; re-entrant, as a timer holds it across a
  // start or stop it triggers.
  std::recursive_mutex ServiceLock;
  std::mutex CountLock;

  int32_t ReceivedCount = 0;
  // The live client connections of every listener: counted again at every
  // accept and close and by the system timer; the worker reads it too.
  std::atomic<int32_t> ClientCount{0};
  // Written under CountLock by the link's threads, read for display without it.
  std::atomic<int32_t> PendingCount{0};
  std::atomic<int32_t> ProcessedCount{0};
  int32_t CleanTicks = 0;
  uint8_t CleanConnectionsOn = 0;
  bool ListPlainFiles = true;

  std::string ConfigFile;
  // The settings dialog is open: the service hours wait until it closes.
  std::atomic<bool> ConfigDialogOpen{false};
  // '1' running, '3' stopped. Written on the service loop; the window reads
  // it for its questions.
  std::atomic<char> ServiceState{'3'};
  TMenuStates Menus;

  std::vector<std::unique_ptr<TListenerConfig>> Listeners;
  std::deque<std::string> BroadcastQueue;  // under BroadcastLock
  std::deque<TClientConn> ConnList;
  // Each slot's pending list by slot index, for the link's threads.
  TPendingDirectory PendingLists;
  std::deque<TBroadcastClient> BroadcastClients;
  std::vector<std::unique_ptr<TDownloadJob>> DownloadJobs;
  // The download service over DownloadJobs, made at the first service start
  // and kept, with its jobs, until the state goes.
  std::unique_ptr<TServiceDownloads> Downloads;
  TLoginQueue LoginQueue;
  // Failed answers' request-error lines, oldest first, under their own lock:
  // the answer path adds while the writer timer takes them.
  std::mutex RequestErrorLinesLock;
  std::vector<std::string> RequestErrorLines;
  // Requests the upper system left unanswered past their age, each answered
  // with the unknown outcome; logged at a bounded rate.
  TBoundedLog ExpiredRequests;
  TProcessCounts ProcessCounts;
  std::vector<std::string> EmptyAnswerIds;
  std::vector<std::string> EchoRequestIds;
  int32_t ConnSerial = 0;
  // Version of the client program offered for download, as last read.
  std::string ClientExeVersion;
  uint8_t Subscribed = 0;
  // The broadcast relay over the fields above, while the gateway has one.
  TBroadcastService* Broadcast = nullptr;

  // The settings of the configuration file in use, as the last load read
  // them (the listeners with their sockets are in Listeners).
  TConfigSettings Settings;
  // The [XVParam] links of ConfigFile; made anew when ConfigFile changes.
  std::unique_ptr<TRCXVParam> UpperParam;
  // The live upper-link settings, from a start to the stop. Replaced, never
  // changed in place: written on the service loop through SetActiveUpper,
  // read elsewhere through ActiveUpperSnapshot.
  std::shared_ptr<const TUpperConfig> ActiveUpper;
  std::string LinkName;
  // Made and read at each start.
  std::string DateToken;
  int32_t MinClientVersion = 71227;
  int32_t LowVersionDate = 20081030;  // YYYYMMDD
  bool BackEnd25Mode = false;
  int32_t StatTicks = 0;

  // The asynchronous link's login request and codec error buffers.
  std::string LoginReqBuf;
  int32_t LoginReqLen = 0;
  std::string CodecErrorText;

 private:
  mutable std::mutex activeUpperLock_;
  // A folder made new gets mode (less the umask); one there stays as it is.
  void MakeFolder(const std::string& path, unsigned mode);
  void ClearConnList();
  void FreeServiceLists();
  bool closed_ = false;
};

}  // namespace kelv
