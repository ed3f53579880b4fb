// Screenshots of the panel under a real X server, in the dark and the light theme: at start,
// after a Draw whose list holds a label too long for its column, with the window's menu open, and
// with the Clear-all confirmation open. The PNG files go to the build folder; the assertions check
// what the pictures must show.
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <gtest/gtest.h>

#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/level_table.h"
#include "panel/platform/settings.h"
#include "panel/test_support.h"
#include "worker/core/ny_time.h"

namespace qv::panel {
namespace {

using testing::FakeWorker;
using testing::TempDir;
using testing::wait_until;

const QString kFolder = QUORVANE_SCREENSHOT_DIR;

void save(const QImage& image, const QString& name) {
  QDir().mkpath(kFolder);
  ASSERT_TRUE(image.save(kFolder + "/" + name)) << name.toStdString();
}

// The panel window as the user sees it: the menu strip, the accessory strip and the content.
QImage window_image(LevelPanel& panel) { return panel.panel->grab().toImage(); }

// The screen region holding `area` and a margin.
QImage screen_region(QRect area) {
  area.adjust(-10, -10, 10, 10);
  return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

const char* kLongLabel = "PDH · Prior session high · Premarket high · 5-minute opening range high";

class PanelScreenshots : public ::testing::TestWithParam<const char*> {};

TEST_P(PanelScreenshots, StartDrawMenuAndClearAll) {
  ASSERT_NE(QGuiApplication::platformName(), "offscreen") << "needs an X server (xvfb-run)";
  const QString theme = GetParam();
  TempDir dir;
  FakeWorker worker;
  testing::write_file(worker.dir() / "feed.hold", "");
  Settings settings(QString::fromStdString((dir.path() / "defaults.json").string()));
  settings.setValue("acknowledgedTradingRiskDisclosureVersion", 1);
  settings.setValue("includeUnownedDrawingsWhenClearing", true);
  settings.setValue("panelTheme", theme);
  LevelPanel panel(settings);
  panel.now = [] { return ny_epoch({2025, 3, 4}, 14, 42); };
  const Config config = worker.config();
  ASSERT_TRUE(panel.applicationDidFinishLaunching([config] { return config; },
                                                  [] { return testing::worker_catalog(); }));
  panel.panel->move(40, 40);
  ASSERT_TRUE(wait_until([&] { return panel.panel->isVisible(); }));
  testing::pump(300);
  EXPECT_EQ(panel.status->text(), "Waiting for TradingView…");
  EXPECT_EQ(panel.panel->content()->size(), QSize(384, 550));
  save(window_image(panel), "panel-start-" + theme + ".png");

  // The window's menu open, as a user opens it from the menu strip.
  QMenuBar* bar = panel.panel->findChild<QMenuBar*>();
  ASSERT_TRUE(bar);
  QMenu* app = bar->actions().first()->menu();
  bar->setActiveAction(app->menuAction());
  ASSERT_TRUE(wait_until([&] { return app->isVisible(); }));
  testing::pump(200);
  save(screen_region(panel.panel->frameGeometry().united(app->frameGeometry())), "panel-menu-" + theme + ".png");
  app->close();
  testing::pump(100);

  // A feed document names the chart, then Draw fills the list; one label is too long for its column.
  panel.applySnapshot(Json::parse(R"({"connected": true, "symbol": "NASDAQ:AAPL",
      "scope": "https://www.tradingview.com/chart/abc/|NASDAQ:AAPL|pane:0", "pane": {"pane_id": "0"},
      "target_id": "T1", "levels": []})"), false);
  Json result = Json::parse(testing::read_file(std::string(QUORVANE_PANEL_TESTDATA) + "/draw_result.json"));
  result["levels"][1]["label"] = kLongLabel;
  result["enabled_types"] = Json::array();
  for (const std::string& kind : panel.selectedTypes()) result["enabled_types"].push_back(kind);
  worker.answer("quorvane", result.dump());
  panel.drawLevels();
  ASSERT_TRUE(wait_until([&] { return !panel.busy; }));
  ASSERT_EQ(panel.levels.size(), 7u);
  panel.table->selectRow(0);
  testing::pump(300);
  EXPECT_EQ(panel.chartTitle->text(), "AAPL · Chart 0");
  EXPECT_EQ(panel.contextLabel->text(), "Last drawn today at 10:52 ET");
  EXPECT_EQ(panel.status->text(), "7 levels drawn on AAPL · 10:52 ET");
  EXPECT_EQ(panel.omissionsButton->text(), "1 category skipped");
  EXPECT_EQ(panel.tableModel->index(1, 2).data(Qt::ToolTipRole).toString(), QString(kLongLabel));
  save(window_image(panel), "panel-after-draw-" + theme + ".png");

  panel.clearLevels();
  ASSERT_TRUE(panel.showsSheet());
  testing::pump(500);
  QMessageBox* sheet = panel.sheet;
  EXPECT_EQ(sheet->text(), "Clear all drawings on AAPL · Chart 0?");
  save(screen_region(panel.panel->frameGeometry().united(sheet->frameGeometry())),
       "panel-clear-all-" + theme + ".png");
  sheet->defaultButton()->click();
  testing::pump(100);
  panel.applicationWillTerminate();
}

INSTANTIATE_TEST_SUITE_P(Themes, PanelScreenshots, ::testing::Values("dark", "light"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qv::panel
