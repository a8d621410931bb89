// The main window as the operator sees it once it has started: its
// statistics built, its first log line written and the version in its
// caption. It makes its folders and files in the tool's working folder.
#include "service/Main/MainWindow.h"
#include "tools/screenshots/Shots.h"

namespace {

kelv::shots::Register mainWindow("main-window", [] {
  auto* w = new kelv::TfrmMain;
  w->FormCreate();
  w->resize(900, 600);
  return static_cast<QWidget*>(w);
});

}  // namespace
