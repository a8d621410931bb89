// Closing the window: the operator's question while the service runs, then
// the orderly release of the service state.
#include <exception>

#include "platform/Gbk.h"
#include "service/State/BasicConfig.h"
#include "service/State/ServiceState.h"
#include "service/State/OperatorPrompt.h"
#include "service/Config/uRCXVParam.h"
#include "service/Downloads/DownloadJob.h"
#include "service/Downloads/ServiceDownloads.h"

namespace kelv {

bool TServiceState::FormCloseQuery() {
  if (ServiceState == '3') return true;
  if (!View.Prompt().Ask(Gbk("系统不在停止状态，是否强制退出？"), PromptKind::Confirmation))
    return false;
  ForceStopForClose();
  return true;
}

void TServiceState::ForceStopForClose() {
  if (ServiceState == '3') return;
  // Stopped first, so that the stop does not ask its own question.
  ServiceState = '3';
  if (Steps) Steps->StopService(false);
}

void TServiceState::FreeServiceLists() {
  while (!Listeners.empty()) Listeners.pop_back();
  {
    std::lock_guard<std::mutex> g(BroadcastLock);
    BroadcastQueue.clear();
  }
  {
    std::lock_guard<std::mutex> g(LoginQueue.Lock);
    LoginQueue.Items.clear();
  }
  ClearConnList();
  BroadcastClients.clear();
  DownloadJobs.clear();
}

void TServiceState::FormClose() {
  if (closed_) return;
  closed_ = true;
  WriteLastOpenConfigFileName(BasicConfigPath(), ConfigFile);
  EmptyAnswerIds.clear();
  EchoRequestIds.clear();
  RequestErrorLines.clear();
  // A failure while freeing skips the rest of the frees, never the close.
  try {
    FreeServiceLists();
    UpperParam.reset();
    AppendLogLine(Log.DayLogFile(), Gbk("程序退出"));
  } catch (...) {
  }
  ProcessCounts.Clear();
  LoginReqBuf.clear();
  LoginReqLen = 0;
}

}  // namespace kelv
