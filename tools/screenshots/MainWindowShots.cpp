// The main window as the operator first sees it, with no configuration.
#include "service/Main/MainWindow.h"
#include "tools/screenshots/Shots.h"

namespace {

kelv::shots::Register mainWindow("main-window", [] {
  auto* w = new kelv::TfrmMain;
  w->resize(900, 600);
  return static_cast<QWidget*>(w);
});

}  // namespace
