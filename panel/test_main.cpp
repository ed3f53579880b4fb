// Test main of the panel: the application object exists for the whole run (offscreen unless the
// environment names another platform, as the screenshot test does).
#include <QApplication>
#include <gtest/gtest.h>

#include "panel/controls.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Panels under test never watch a desktop of this machine: an unmanaged port leaves the
  // connection alone; the connection's own tests give it fake platforms.
  if (qEnvironmentVariableIsEmpty("TV_CDP_PORT")) qputenv("TV_CDP_PORT", "0");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setStyle(new qv::panel::PanelStyle);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
