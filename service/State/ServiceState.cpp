#include "service/State/ServiceState.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Gbk.h"
#include "service/State/AppException.h"
#include "service/State/BasicConfig.h"
#include "messaging/HotConfig.h"
#include "platform/IniFile.h"
#include "service/Config/FileCommands.h"
#include "service/Config/uRCXVParam.h"
#include "service/State/OperatorPrompt.h"
#include "service/Downloads/DownloadJob.h"
#include "service/Downloads/ServiceDownloads.h"

#ifndef KELVANOR_VERSION
#define KELVANOR_VERSION ""
#endif

namespace kelv {

std::string MainCaption(const std::string& version, const std::string& configFile) {
  std::string caption = "QuorvaneIlvastro(Ver" + version + ")";
  if (!configFile.empty()) caption += "---[" + configFile + "]";
  return caption;
}

const std::string& GatewayVersion() {
  static const std::string v = KELVANOR_VERSION;
  return v;
}

TServiceState::TServiceState(MainView& view) : View(view), Log(AppDir, view), LogLock(Log.LogLock) {}

TServiceState::~TServiceState() {
  if (AppExceptionInstalledFor(&Log)) InstallAppException(nullptr);
}

namespace {
bool IsFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
// Something is there, or cannot even be looked at (which the read then says).
bool AnythingAt(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}
}  // namespace

void TServiceState::MakeFolder(const std::string& path, unsigned mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return;
  const int err = errno;
  if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  // Messages are GBK; the path is the file system's bytes.
  throw TFolderError(Utf8ToGbk(path), std::strerror(err));
}

void TServiceState::FormCreate() {
  // The locks are members and exist already; the handler comes first so that
  // whatever fails below is logged.
  InstallAppException(&Log);
  ProcessCounts.Clear();
  ReceivedCount = 0;
  ClientCount = 0;
  CleanTicks = 0;
  CleanConnectionsOn = 0;

  std::error_code ec;
  AppDir = std::filesystem::current_path(ec).string();
  while (AppDir.size() > 1 && AppDir.back() == '/') AppDir.pop_back();

  Listeners.clear();
  {
    std::lock_guard<std::mutex> g(BroadcastLock);
    BroadcastQueue.clear();
  }
  ListPlainFiles = true;

  const std::string basic = BasicConfigPath();
  // Why the remembered file is not taken, told once the log exists. A name
  // with nothing behind it is forgotten without a word.
  std::string refusal;
  if (IsFile(basic)) {
    ConfigFile = ReadLastOpenConfigFileName(basic);
    if (!ConfigFile.empty() && AnythingAt(ConfigFile)) refusal = ConfigFileRefusal(ConfigFile);
    if (!refusal.empty() || !IsFile(ConfigFile)) ConfigFile.clear();
  } else {
    ConfigFile.clear();
    WriteNewBasicConfig(basic);
  }

  // Log and Entrust hold account numbers and orders: the gateway's user
  // alone may enter them. Download holds what every client is sent anyway.
  MakeFolder(AppDir + "/Log", 0700);
  MakeFolder(AppDir + "/Entrust", 0700);
  MakeFolder(AppDir + "/Download", 0777);

  WriteLog(0, Gbk("程序启动"));
  if (!refusal.empty()) {
    WriteLog(1, refusal);
    View.Prompt().Ask(refusal, PromptKind::Error);
  }

  LoadConfig();
  if (!ConfigFile.empty()) SetUpUpperParam();

  ClearConnList();
  BroadcastClients.clear();
  DownloadJobs.clear();
  {
    std::lock_guard<std::mutex> g(LoginQueue.Lock);
    LoginQueue.Items.clear();
  }
  ConnList.resize(kConnSlots);
  for (int i = 0; i < kConnSlots; ++i) PendingLists.Publish(i, ConnList[static_cast<size_t>(i)].Pending.get());
  BroadcastClients.resize(kBroadcastSlots);

  ServiceState = '3';
  InitMenus();
  Subscribed = 0;

  FillStatistics(ProcessCounts, View);

  LoginReqBuf.assign(2048, ' ');
  LoginReqLen = 2048;
  CodecErrorText.assign(256, ' ');

  EmptyAnswerIds = MakeEmptyAnswerIds();
  EchoRequestIds = MakeEchoRequestIds();

  // The version is the gateway's own build version: there is no program file
  // with a version resource beside it on this platform.
  View.ShowCaption(MainCaption(GatewayVersion(), ConfigFile));

  RequestErrorLines.clear();
}

void TServiceState::ClearConnList() {
  // The link's threads stop finding the lists before they go.
  PendingLists.Clear();
  ConnList.clear();
}

void TServiceState::InitMenus() {
  const bool haveConfig = !ConfigFile.empty();
  Menus.StartService = haveConfig;
  Menus.Config = haveConfig;
  Menus.SaveAsConfig = haveConfig;
  Menus.StopService = false;
  View.ShowMenuStates(Menus);
}

void TServiceState::LoadConfig() {
  if (Steps) {
    Steps->LoadConfig();
    return;
  }
  if (ConfigFile.empty()) return;
  IniFile ini(ConfigFile);
  for (const std::string& line : LoadSettings(ini, Settings)) WriteLog(1, line);
}

void TServiceState::SetUpUpperParam() {
  if (Steps) {
    Steps->SetUpUpperParam();
    return;
  }
  if (ConfigFile.empty() || UpperParam) return;
  UpperParam = std::make_unique<TRCXVParam>(ConfigFile);
  for (const std::string& line : kelv::SetUpUpperParam(*UpperParam)) WriteLog(1, line);
}

void TServiceState::mnuStopServeiceClick() {
  if (Steps) Steps->StopService(true);
}

}  // namespace kelv
