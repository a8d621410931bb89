// Test main for the tests that need Qt: one QApplication, offscreen unless a
// display was asked for.
#include <QApplication>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/common/TestLoop.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  kelv::test::ProcessQtEvents = [] { QCoreApplication::processEvents(); };
  return RUN_ALL_TESTS();
}
