// The gateway program: the gateway and its one window over it, run until the
// window closes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "console/QtTranslation.h"
#include "messaging/Comm32CDll.h"
#include "platform/AsyncLink.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "platform/ProcessLimits.h"
#include "service/State/AppException.h"
#include "service/Gateway/Gateway.h"
#include "service/Main/KelvApplication.h"
#include "service/Main/MainWindow.h"
#include "service/Main/SignalClose.h"

namespace {

// The synchronous link's transport and its cipher and check-algorithm lists
// exist before the window; without an algorithm the program cannot serve.
bool SyncLinkUnitSetUp() {
  const std::string error = kelv::LoadAlgorismLists();
  if (error.empty()) return true;
  std::fprintf(stderr, "kelvanor: %s\n", kelv::GbkToUtf8(error).c_str());
  return false;
}
void SyncLinkUnitCleanUp() { kelv::FreeAlgorismLists(); }

// The values shared with the clients and the upper system, read before the
// window loads its configuration, whose bill address is the deployment's.
// Returns why they could not be read (GBK, for the log), empty when they were.
// Without them the service does not start (the start says so and tries the
// file again); the window still opens, so the operator can read why.
std::string LoadDeploymentFile() {
  std::error_code ec;
  std::string folder = std::filesystem::current_path(ec).string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string error;
  if (kelv::LoadDeployment(kelv::DeploymentFilePath(folder), &error)) return {};
  return error;
}

}  // namespace

int Kelvanor(int argc, char** argv) {
  // Before any thread: a log write past the file-size limit fails as on a
  // full disk instead of ending the program, and every descriptor the hard
  // limit allows is there for client connections.
  kelv::IgnoreFileSizeSignal();
  const uint64_t descriptors = kelv::RaiseDescriptorLimit();
  std::fprintf(stderr, "kelvanor: open descriptor limit %llu\n", static_cast<unsigned long long>(descriptors));
  kelv::TKelvApplication app(argc, argv);
  // The window class name: the watchdog finds the gateway by it.
  QApplication::setApplicationName(QLatin1String(kelv::kWindowClassName));
  QApplication::setQuitOnLastWindowClosed(false);
  // Qt's own buttons and file dialogs speak the console's language; without
  // the translation they stay English and the program goes on.
  if (!kelv::InstallQtTranslation(app)) std::fprintf(stderr, "kelvanor: Qt's Chinese translation not found\n");
  if (!SyncLinkUnitSetUp()) {
    SyncLinkUnitCleanUp();
    return 1;
  }
  int rc = 0;
  {
    const std::string deploymentError = LoadDeploymentFile();
    // The gateway outlives its window, the view it reports to while it exists.
    kelv::TGateway gateway;
    kelv::TfrmMain window(gateway);
    // Signals are caught from before the first log line on: one that comes
    // while the window is still being made is handled once the loop runs.
    kelv::TSignalClose closer([&window] { window.CloseAsOperatorYes(); });
    bool usable = true;
    try {
      window.FormCreate();
    } catch (const kelv::TFolderError& e) {
      kelv::AppException(e.Message());
      std::fprintf(stderr, "kelvanor: cannot create folder %s: %s\n",
                   kelv::GbkToUtf8(e.Message()).c_str(), e.Reason.c_str());
      usable = false;
      rc = 1;
    } catch (const std::exception& e) {
      kelv::AppException(e.what());
    }
    if (usable) {
      // The reason is GBK already, as every log text.
      if (!deploymentError.empty()) window.WriteLog(1, kelv::Gbk("部署设置文件不可用：") + deploymentError);
      // From here on the service runs on its own thread; this one keeps the
      // window.
      window.State.Loop.Start();
      // For scripts and tests that run it offscreen: the caption, which
      // names the configuration in use, on standard output.
      if (std::getenv("KELVANOR_PRINT_CAPTION")) {
        std::printf("caption: %s\n", window.windowTitle().toLocal8Bit().constData());
        std::fflush(stdout);
      }
      QObject::connect(&window, &kelv::TfrmMain::closed, &app, &QCoreApplication::quit,
                       Qt::QueuedConnection);
      window.show();
      rc = app.exec();
    }
  }
  // The window's link has ended the library's thread if it started it; this
  // is the program's own end of the asynchronous link library.
  kelv::comm32::Cleanup();
  SyncLinkUnitCleanUp();
  return rc;
}

int main(int argc, char** argv) { return Kelvanor(argc, argv); }
