// Test main for the tests that need Qt: one QApplication, offscreen unless a
// display was asked for.
#include <QApplication>
#include <cstdlib>

#include <gtest/gtest.h>

#include "service/Main/MainWindow.h"
#include "tests/common/TestLoop.h"
#include "tests/service/ServiceTestSupport.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  kelv::test::ProcessQtEvents = [] { QCoreApplication::processEvents(); };
  kelv::test::WindowLoop = []() -> kelv::TServiceLoop* {
    return kelv::frmMain != nullptr ? &kelv::frmMain->State.Loop : nullptr;
  };
  kelv::test::ProcessQtEventsFor = [](int ms) { QCoreApplication::processEvents(QEventLoop::AllEvents, ms); };
  return RUN_ALL_TESTS();
}
