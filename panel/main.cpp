// Quorvane: the floating panel. A second launch shows the running panel instead.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <unistd.h>

#include "panel/app_config.h"
#include "panel/catalog.h"
#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/platform/settings.h"
#include "panel/platform/workspace_linux.h"
#include "panel/platform/single_instance.h"
#include "panel/ui_text.h"

using namespace qv::panel;

int main(int argc, char** argv) {
  selectionBlue();
  QApplication app(argc, argv);
  QApplication::setStyle(new qv::panel::PanelStyle);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName("Quorvane");
  QApplication::setApplicationVersion(QUORVANE_VERSION);

  // The single-instance name is claimed before anything else starts, so that of launches made
  // together exactly one goes on; the others have asked it to show its panel and end here.
  SingleInstance instance("Quorvane-" + QString::number(getuid()));
  const std::optional<int> ended = settle_launch(instance, [](const QString& text) {
    // No panel window shows in this launch: the box is the user's only sign of it, in the
    // panel's theme like the panel's own views.
    const std::unique_ptr<Settings> settings = Settings::standard();
    QApplication::setPalette(themePalette(settings->textValue("panelTheme") == "light"));
    QMessageBox::warning(nullptr, "Quorvane", text);
  });
  if (ended) return *ended;

  // The bundle: the executable in Contents/MacOS finds Contents/Resources beside it; a build-tree
  // panel keeps its resources (runtime.json, categories.json) in its own folder.
  const QString exe_dir = QCoreApplication::applicationDirPath();
  const QDir macos(exe_dir);
  const bool in_bundle = QFileInfo(exe_dir).fileName() == "MacOS" &&
                         QFileInfo(QFileInfo(exe_dir).path()).fileName() == "Contents";
  const QString resources = in_bundle ? QDir::cleanPath(exe_dir + "/../Resources") : exe_dir;
  const QString frameworks = in_bundle ? QDir::cleanPath(exe_dir + "/../Frameworks") : exe_dir;

  std::unique_ptr<Settings> settings = Settings::standard();
  LevelPanel panel(*settings);
  ConfigPlatform platform;
  platform.resourcesDir = resources.toStdString();
  platform.executableDir = exe_dir.toStdString();
  platform.frameworksDir = frameworks.toStdString();
  platform.appSupportDir =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
  platform.homeDir = QDir::homePath().toStdString();
  platform.settings = settings.get();

  // A build-tree or bundled registry of desktop applications (the simulated TradingView Desktop)
  // serves unless the user names one.
  if (qEnvironmentVariableIsEmpty("QUORVANE_APP_REGISTRY") &&
      QFileInfo::exists(resources + "/applications.json")) {
    panel.tradingView.usePlatform(linux_workspace(resources + "/applications.json"), network_probe(),
                                  steady_clock());
  }

  QObject::connect(&app, &QCoreApplication::aboutToQuit, &panel, [&] {
    panel.applicationWillTerminate();
    settings->sync();
  });
  const bool launched = panel.applicationDidFinishLaunching(
      [&] { return load_config(platform); },
      [&] { return load_catalog((resources + "/categories.json").toStdString()); });
  if (!launched) return 1;
  instance.onReopen([&panel] { panel.showPanel(); });
  return app.exec();
}
