// Test main of the panel: the application object exists for the whole run (offscreen unless the
// environment names another platform, as the screenshot test does).
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "panel/controls.h"
#include "panel/test_support.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Panels under test never watch a desktop of this machine: an unmanaged port leaves the
  // connection alone; the connection's own tests give it fake platforms.
  if (qEnvironmentVariableIsEmpty("TV_CDP_PORT")) qputenv("TV_CDP_PORT", "0");
  // CTest runs the tests side by side, each in a process of its own: each gets a runtime folder of
  // its own (private, as the folder must be) instead of sharing the user's or Qt's fallback one,
  // short enough for the sockets made in it whatever the temporary folder's path.
  std::optional<qv::panel::testing::SocketDir> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  ::setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setStyle(new qv::panel::PanelStyle);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
