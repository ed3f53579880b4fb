// Screenshots of the panel's second half under a real X server, in the dark and the light theme:
// the details of a level, the line-style legend (taller than the panel, kept on the screen), the
// settings popover and mini mode; then the keyboard focus on the tabs, on a category row and on
// the appearance switch, and a category help popover over the list; then the focus at launch, on
// a category's ⓘ, back on Draw after a Draw, in the level table and past it. The PNG files go to
// the build folder; the assertions check the texts, frames and focus the pictures must show.
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTableView>
#include <QKeyEvent>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/platform/frames.h"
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

// The screen region holding the panel and its popover, as the user sees them together.
QImage region(LevelPanel& panel) {
  QRect area = panel.panel->frameGeometry();
  if (panel.popover) area = area.united(panel.popover->frameGeometry());
  area.adjust(-8, -8, 8, 8);
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .toImage();
}

// The panel on the fake worker in `theme`, the disclosure acknowledged and the feed held, launched
// at a fixed New York moment; `visible` says whether it came up.
struct LaunchedPanel {
  explicit LaunchedPanel(const QString& theme)
      : settings(QString::fromStdString((dir.path() / "defaults.json").string())),
        prepared(prepare(theme)),
        panel(settings) {
    panel.now = [] { return ny_epoch({2025, 3, 4}, 14, 42); };
    const Config config = worker.config();
    visible = panel.applicationDidFinishLaunching([config] { return config; },
                                                  [] { return testing::worker_catalog(); }) &&
              wait_until([&] { return panel.panel->isVisible(); });
  }

  // Moves the window to `offset` from the top-left corner of the screen's visible area and waits
  // until it is the active window.
  bool activateAt(QPoint offset) {
    panel.panel->move(QGuiApplication::primaryScreen()->availableGeometry().topLeft() + offset);
    panel.panel->activateWindow();
    return wait_until([&] { return panel.panel->isActiveWindow(); });
  }

  TempDir dir;
  FakeWorker worker;
  Settings settings;
  bool prepared;  // the settings and the held feed are in place before the panel reads them
  LevelPanel panel;
  bool visible = false;

 private:
  bool prepare(const QString& theme) {
    testing::write_file(worker.dir() / "feed.hold", "");
    settings.setValue("acknowledgedTradingRiskDisclosureVersion", 1);
    settings.setValue("panelTheme", theme);
    return true;
  }
};

QWidget* focus() { return QApplication::focusWidget(); }

// A key pressed and released where the focus is, through the application as typed keys go.
void press(Qt::Key key) {
  QWidget* target = focus();
  ASSERT_TRUE(target);
  const QString text = key == Qt::Key_Space ? " " : key == Qt::Key_Tab ? "\t" : QString();
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &down);
  QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &up);
  testing::pump(150);
}

class WindowScreenshots : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowScreenshots, DetailsLegendSettingsAndMini) {
  ASSERT_NE(QGuiApplication::platformName(), "offscreen") << "needs an X server (xvfb-run)";
  const QString theme = GetParam();
  LaunchedPanel launched(theme);
  ASSERT_TRUE(launched.visible);
  LevelPanel& panel = launched.panel;
  const Config config = launched.worker.config();
  // The launch default: 20 points from the right of the screen's visible area, 60 below its top.
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(panel.panel->geometry().right() + 1, available.right() + 1 - 20);
  EXPECT_EQ(panel.panel->geometry().top(), available.top() + 60);

  Json result = Json::parse(testing::read_file(std::string(QUORVANE_PANEL_TESTDATA) + "/draw_result.json"));
  panel.applySnapshot(result, true);
  ASSERT_EQ(panel.levels.size(), 7u);
  // The broken-support area: its label names the band, so the heading leaves it out.
  int row = -1;
  for (size_t i = 0; i < panel.levels.size(); ++i) {
    if (panel.levels[i].label.rfind("Broken support", 0) == 0) row = static_cast<int>(i);
  }
  ASSERT_GE(row, 0);
  panel.table->selectRow(row);
  testing::pump(300);
  const QString details = panel.detailText->toPlainText();
  EXPECT_TRUE(details.startsWith("Broken support\n$")) << details.toStdString();
  EXPECT_TRUE(details.contains("$224.50–$225.30")) << details.toStdString();
  EXPECT_FALSE(panel.detailText->isHidden());
  EXPECT_EQ(bottom_left_frame(panel.table), QRect(0, 163, 352, 158));
  save(panel.panel->grab().toImage(), "panel-details-" + theme + ".png");
  EXPECT_EQ(testing::read_file(std::filesystem::path(config.panelDirectory()) / "theme.json"),
            "{\"theme\":\"" + theme.toStdString() + "\"}");

  // The legend is taller than the panel: it stays inside the screen's visible area, every
  // explanation whole.
  panel.showLegend();
  testing::pump(300);
  ASSERT_TRUE(panel.popover);
  EXPECT_EQ(panel.popover->findChild<QLabel*>("legendTitle")->text(), "Drawing styles");
  EXPECT_TRUE(available.contains(panel.popover->frameGeometry()));
  for (QLabel* explanation : panel.popover->findChildren<QLabel*>("legendExplanation")) {
    EXPECT_GE(explanation->height(), explanation->heightForWidth(explanation->width()))
        << explanation->text().toStdString();
  }
  save(region(panel), "panel-legend-" + theme + ".png");
  panel.popover->close();
  testing::pump(100);

  panel.showSettings();
  testing::pump(300);
  ASSERT_TRUE(panel.popover);
  EXPECT_EQ(panel.popover->size(), QSize(314, 155));
  EXPECT_EQ(panel.popover->findChild<BlueTabs*>("appearanceSwitch")->selectedSegment(), theme == "light" ? 0 : 1);
  save(region(panel), "panel-settings-" + theme + ".png");
  panel.popover->close();
  testing::pump(100);

  panel.miniModeButton->click();
  testing::pump(300);
  EXPECT_EQ(panel.panel->content()->size(), QSize(248, 52));
  EXPECT_TRUE(panel.draw->isVisible());
  EXPECT_TRUE(panel.clear->isVisible());
  EXPECT_FALSE(panel.chartTitle->isVisible());
  save(panel.panel->grab().toImage(), "panel-mini-" + theme + ".png");
  panel.applicationWillTerminate();
}

// Tab from the settings button reaches the tabs, then the category list and its first row; Space on
// the settings button opens the settings with the focus on the appearance switch. With the panel
// at the left edge of the screen, a category help popover lies over the list's checkboxes.
TEST_P(WindowScreenshots, KeyboardFocusAndAPopoverOverThePanel) {
  ASSERT_NE(QGuiApplication::platformName(), "offscreen") << "needs an X server (xvfb-run)";
  const QString theme = GetParam();
  LaunchedPanel launched(theme);
  ASSERT_TRUE(launched.visible);
  LevelPanel& panel = launched.panel;
  ASSERT_TRUE(launched.activateAt({0, 40}));
  testing::pump(200);

  panel.settingsButton->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Tab);
  ASSERT_EQ(focus(), panel.tabs);
  save(panel.panel->grab().toImage(), "panel-focus-tabs-" + theme + ".png");

  press(Qt::Key_Tab);
  ASSERT_EQ(focus(), panel.filterScroll);
  press(Qt::Key_Tab);  // the first group's heading
  press(Qt::Key_Tab);  // its first category
  ASSERT_TRUE(focus());
  EXPECT_EQ(focus(), panel.optionButtons.front().second);
  save(panel.panel->grab().toImage(), "panel-focus-category-" + theme + ".png");

  panel.settingsButton->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  ASSERT_TRUE(panel.popover);
  EXPECT_EQ(focus(), panel.popover->findChild<BlueTabs*>("appearanceSwitch"));
  save(region(panel), "panel-focus-appearance-" + theme + ".png");
  press(Qt::Key_Escape);
  EXPECT_EQ(focus(), panel.settingsButton);

  // The help popover of the list's third category, opened from the keyboard, over the list.
  QPushButton* help = nullptr;
  for (QPushButton* b : panel.filterScroll->widget()->findChildren<QPushButton*>()) {
    if (b->accessibleName() == "Explain " + QString::fromStdString(panel.optionButtons.at(2).first.title)) help = b;
  }
  ASSERT_TRUE(help);
  help->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  ASSERT_TRUE(panel.popover);
  EXPECT_TRUE(panel.panel->frameGeometry().contains(panel.popover->frameGeometry().topLeft()));
  EXPECT_EQ(focus(), panel.popover->findChild<QTextEdit*>("popoverText"));
  save(region(panel), "panel-help-over-list-" + theme + ".png");
  press(Qt::Key_Escape);
  EXPECT_EQ(focus(), help);
  panel.applicationWillTerminate();
}

// At launch the focus is on the category list, its ring showing; Tab walks to the first category's
// ⓘ. Space on Draw runs the Draw and gives the focus back to Draw. In the drawn levels, Tab from
// the tabs enters the table, Down selects a level, and the next Tab leaves the table for "Close
// details" ⓧ.
TEST_P(WindowScreenshots, KeyboardFocusAtLaunchAndAroundADraw) {
  ASSERT_NE(QGuiApplication::platformName(), "offscreen") << "needs an X server (xvfb-run)";
  const QString theme = GetParam();
  LaunchedPanel launched(theme);
  ASSERT_TRUE(launched.visible);
  LevelPanel& panel = launched.panel;
  ASSERT_TRUE(launched.activateAt({40, 40}));
  ASSERT_TRUE(wait_until([&] { return focus() == panel.filterScroll; }));
  testing::pump(200);
  save(panel.panel->grab().toImage(), "panel-focus-at-launch-" + theme + ".png");

  press(Qt::Key_Tab);  // the first group's heading
  press(Qt::Key_Tab);  // its first category
  press(Qt::Key_Tab);  // the category's ⓘ
  ASSERT_TRUE(focus());
  EXPECT_EQ(focus()->accessibleName(), "Explain " + QString::fromStdString(panel.optionButtons.front().first.title));
  save(panel.panel->grab().toImage(), "panel-focus-help-" + theme + ".png");

  // The Draw's result names the checked categories, so the button reads "Draw levels" after it.
  Json result = Json::parse(testing::read_file(std::string(QUORVANE_PANEL_TESTDATA) + "/draw_result.json"));
  result["enabled_types"] = Json::array();
  for (const std::string& kind : panel.selectedTypes()) result["enabled_types"].push_back(kind);
  launched.worker.answer("quorvane", result.dump());
  panel.draw->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  ASSERT_TRUE(wait_until([&] { return !panel.busy; }));
  ASSERT_EQ(panel.levels.size(), 7u);
  EXPECT_EQ(focus(), panel.draw);
  testing::pump(150);
  save(panel.panel->grab().toImage(), "panel-focus-after-draw-" + theme + ".png");

  panel.tabs->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Tab);
  ASSERT_EQ(focus(), panel.table);
  press(Qt::Key_Down);
  EXPECT_FALSE(panel.table->selectionModel()->selectedRows().isEmpty());
  EXPECT_FALSE(panel.detailText->isHidden());
  save(panel.panel->grab().toImage(), "panel-focus-table-" + theme + ".png");
  press(Qt::Key_Tab);
  EXPECT_EQ(focus(), panel.closeDetailsButton);
  save(panel.panel->grab().toImage(), "panel-focus-past-table-" + theme + ".png");
  panel.applicationWillTerminate();
}

INSTANTIATE_TEST_SUITE_P(Themes, WindowScreenshots, ::testing::Values("dark", "light"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qv::panel
