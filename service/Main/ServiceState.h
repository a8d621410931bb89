#pragma once
// The service state the main window owns for the program's life, and the
// window's life steps that need no widget: creation, the close question and
// the close. Everything is reported through MainView, so the state runs the
// same with the window or with a test's view.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/SysError.h"
#include "service/Main/BasicConfig.h"
#include "service/Main/LogWriters.h"
#include "service/Main/Records.h"
#include "service/Main/Statistics.h"
#include "service/MainView.h"

namespace kelv {

// A folder of the working folder that can be neither found nor made. Its
// message is the folder's full path; Reason says why (for standard error).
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

  // Steps that the configuration, the upper-link settings and the service
  // stop fill in; empty until those units exist.
  void LoadConfig();
  void SetUpUpperParam();
  void mnuStopServeiceClick();

  std::string BasicConfigPath() const { return AppDir + "/" + kBasicConfigName; }

  MainView& View;

  // Working folder: the current folder at start, "/" as separator, no closing "/".
  std::string AppDir;
  TLogWriters Log;
  std::mutex& LogLock;
  std::mutex BroadcastLock;
  // Taken on the window thread only; re-entrant, as a timer holds it across a
  // start or stop it triggers.
  std::recursive_mutex ServiceLock;
  std::mutex CountLock;

  int32_t ReceivedCount = 0;
  int32_t ClientCount = 0;
  // Written under CountLock by the link's threads, read for display without it.
  std::atomic<int32_t> PendingCount{0};
  std::atomic<int32_t> ProcessedCount{0};
  int32_t CleanTicks = 0;
  uint8_t CleanConnectionsOn = 0;
  bool ListPlainFiles = true;

  std::string ConfigFile;
  char ServiceState = '3';  // '1' running, '3' stopped
  TMenuStates Menus;

  std::vector<std::unique_ptr<TListenerConfig>> Listeners;
  std::deque<std::string> BroadcastQueue;  // under BroadcastLock
  std::deque<TClientConn> ConnList;
  // Each slot's pending list by slot index, for the link's threads.
  TPendingDirectory PendingLists;
  std::deque<TBroadcastClient> BroadcastClients;
  std::vector<std::unique_ptr<TDownloadJob>> DownloadJobs;
  TLoginQueue LoginQueue;
  // Failed answers' request-error lines, oldest first, under their own lock:
  // the answer path adds while the writer timer takes them.
  std::mutex RequestErrorLinesLock;
  std::vector<std::string> RequestErrorLines;
  TProcessCounts ProcessCounts;
  std::vector<std::string> EmptyAnswerIds;
  std::vector<std::string> EchoRequestIds;
  int32_t ConnSerial = 0;
  // Version of the client program offered for download, as last read.
  std::string ClientExeVersion;
  uint8_t Subscribed = 0;

  // The asynchronous link's login request and codec error buffers.
  std::string LoginReqBuf;
  int32_t LoginReqLen = 0;
  std::string CodecErrorText;

 private:
  void MakeFolder(const std::string& path);
  void ClearConnList();
  void FreeServiceLists();
  bool closed_ = false;
};

}  // namespace kelv
