// The gateway program: one window that owns the service, run until it closes.
#include <cstdio>
#include <exception>

#include "platform/Gbk.h"
#include "service/Main/AppException.h"
#include "service/Main/MainWindow.h"
#include "service/Main/SignalClose.h"

namespace {

// The synchronous upper link's program-wide set-up and clean-up; filled in
// with that link.
void SyncLinkUnitSetUp() {}
void SyncLinkUnitCleanUp() {}

}  // namespace

int Kelvanor(int argc, char** argv) {
  kelv::TKelvApplication app(argc, argv);
  // The window class name: the watchdog finds the gateway by it.
  QApplication::setApplicationName(QLatin1String(kelv::kWindowClassName));
  QApplication::setQuitOnLastWindowClosed(false);
  SyncLinkUnitSetUp();
  int rc = 0;
  {
    kelv::TfrmMain window;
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
      kelv::TSignalClose closer([&window] { window.CloseAsOperatorYes(); });
      QObject::connect(&window, &kelv::TfrmMain::closed, &app, &QCoreApplication::quit,
                       Qt::QueuedConnection);
      window.show();
      rc = app.exec();
    }
  }
  SyncLinkUnitCleanUp();
  return rc;
}

int main(int argc, char** argv) { return Kelvanor(argc, argv); }
