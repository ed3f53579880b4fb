#include "panel/panel_window.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QTableView>
#include <QTextEdit>
#include <QWindow>

#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/platform/frames.h"
#include "panel/platform/settings.h"
#include "panel/test_support.h"

namespace qv::panel {
namespace {

using testing::FakeWorker;
using testing::TempDir;

class FakeScreens : public Screens {
 public:
  std::vector<ScreenInfo> list;
  std::vector<ScreenInfo> screens() const override { return list; }
};

// The main screen: 1440 × 900 with a 25-point menu bar at the top; a second screen to its right.
const ScreenInfo kMain{QRectF(0, 0, 1440, 900), QRectF(0, 0, 1440, 875), "MAIN-UUID"};
const ScreenInfo kSide{QRectF(1440, 100, 1280, 800), QRectF(1440, 100, 1280, 800), "SIDE-UUID"};

TEST(PanelWindow, FrameTextRoundTripAndGarbage) {
  const QString text = frame_text(QRectF(1036, 243.5, 384, 572), kMain.frame);
  EXPECT_EQ(text, "1036 243.5 384 572 0 0 1440 900 ");
  EXPECT_EQ(parse_frame_text(text), QRectF(1036, 243.5, 384, 572));
  struct Case {
    const char* name;
    const char* text;
    std::optional<QRectF> want;
  } cases[] = {
      {"double spaces are one", "  10  20 30   40 ", QRectF(10, 20, 30, 40)},
      {"only four numbers count", "1 2 3 4 junk", QRectF(1, 2, 3, 4)},
      {"three numbers", "1 2 3", std::nullopt},
      {"a word among the first four", "1 2 x 3 4", std::nullopt},
      {"garbage", "{{not a frame}}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_frame_text(c.text), c.want);
  }
  EXPECT_EQ(point_text(QPointF(20, 60.5)), "{20, 60.5}");
  EXPECT_EQ(parse_point_text("{20, 60.5}"), QPointF(20, 60.5));
  EXPECT_EQ(parse_point_text("{-3, 4e1}"), QPointF(-3, 40));
  EXPECT_EQ(parse_point_text("nonsense"), QPointF(0, 0));
}

TEST(PanelWindow, ScreenContainingUsesTheCentre) {
  const std::vector<ScreenInfo> both{kMain, kSide};
  EXPECT_EQ(screen_containing(both, QRectF(1300, 300, 384, 572))->id, "SIDE-UUID");  // centre x 1492
  EXPECT_EQ(screen_containing(both, QRectF(1000, 300, 384, 572))->id, "MAIN-UUID");
  // Maximum edges are exclusive: a centre on x = 1440 is on the side screen.
  EXPECT_EQ(screen_containing(both, QRectF(1340, 300, 200, 200))->id, "SIDE-UUID");
  EXPECT_FALSE(screen_containing(both, QRectF(-900, 300, 384, 572)));
  EXPECT_FALSE(screen_containing({kMain}, QRectF(1300, 300, 384, 572)));
}

TEST(PanelWindow, PlacementRules) {
  const QSizeF full(384, 572), mini(248, 74);
  const QRectF old(100, 100, 384, 572);
  struct Case {
    const char* name;
    std::optional<QPointF> offset;
    std::optional<QRectF> saved;
    bool restoring;
    QSizeF size;
    QPointF want;  // (x, top)
    double title_bar = 0;
  } cases[] = {
      {"first launch: 20 from the right, 60 below the top", {}, {}, true, full, {1036, 815}},
      {"stored offset", QPointF(40, 100), {}, true, full, {40, 775}},
      {"saved frame on this screen", {}, QRectF(300, 200, 384, 572), true, full, {300, 772}},
      {"saved frame elsewhere: the launch default", {}, QRectF(2000, 200, 384, 572), true, mini, {1172, 815}},
      {"a mode change without anything stored stays", {}, {}, false, mini, {100, 672}},
      {"clamped right", QPointF(1300, 10), {}, false, full, {1056, 865}},
      {"clamped above the top", QPointF(-50, -40), {}, false, full, {0, 875}},
      {"clamped below the bottom", QPointF(10, 800), {}, false, full, {10, 572}},
      // A window manager's title bar 20 high above the window stays inside the visible area.
      {"title bar above the top", QPointF(40, 0), {}, true, full, {40, 855}, 20},
      {"title bar of a saved frame above the top", {}, QRectF(300, 320, 384, 572), true, full, {300, 855}, 20},
      {"title bar below the top stays", QPointF(40, 20), {}, true, full, {40, 855}, 20},
      {"title bar wins over the bottom edge", QPointF(40, 0), {}, true, QSizeF(384, 870), {40, 855}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_window(kMain, c.offset, c.saved, c.restoring, old, c.size, c.title_bar), c.want);
  }
}

// The window's height above the content: the menu strip (no global menu bar here) and the
// accessory strip; a full panel's window is 596 high, a mini panel's 98.
constexpr int kStrips = FloatingPanel::kMenuStripHeight + FloatingPanel::kAccessoryHeight;

class WindowTest : public ::testing::Test {
 protected:
  void launch(std::vector<ScreenInfo> list) {
    if (!settings) settings = std::make_unique<Settings>(QString::fromStdString((dir.path() / "defaults.json").string()));
    screens->list = std::move(list);
    panel = std::make_unique<LevelPanel>(*settings);
    panel->screens = screens;
    const Config c = worker.config();
    ASSERT_TRUE(panel->applicationDidFinishLaunching([c] { return c; }, [] { return testing::worker_catalog(); }));
  }
  void quit() {
    panel->applicationWillTerminate();
    panel.reset();
  }
  QRectF frame() const { return panel->panelFrame(); }
  QString text(const QString& key) const { return settings->textValue(key).value_or("(none)"); }

  TempDir dir;
  FakeWorker worker;
  std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();
  std::unique_ptr<Settings> settings;
  std::unique_ptr<LevelPanel> panel;
};

TEST_F(WindowTest, MiniModeOnOneScreen) {
  launch({kMain});
  // First launch: right edge 20 points left of the visible area's right edge, top 60 below its top.
  EXPECT_EQ(frame(), QRectF(1036, 875 - 60 - 596, 384, 596));
  EXPECT_EQ(text("QuorvanePanel.position.MAIN-UUID"), "{1036, 60}");
  EXPECT_EQ(text("NSWindow Frame QuorvanePanel"), "1036 219 384 596 0 0 1440 900 ");

  // The user moves the full panel; the move is remembered for this mode and screen.
  panel->movePanelTopLeft(200, 700);
  testing::pump(50);
  EXPECT_EQ(text("QuorvanePanel.position.MAIN-UUID"), "{200, 175}");

  panel->miniModeButton->click();
  EXPECT_TRUE(panel->showingMiniMode);
  EXPECT_EQ(panel->panel->content()->size(), QSize(248, 52));
  EXPECT_EQ(frame().size(), QSizeF(248, 52 + kStrips));
  EXPECT_TRUE(panel->panel->windowTitle().isEmpty());
  EXPECT_EQ(panel->miniModeButton->toolTip(), "Expand the full Quorvane panel");
  EXPECT_EQ(bottom_left_frame(panel->draw), QRect(8, 10, 113, 32));
  EXPECT_EQ(bottom_left_frame(panel->clear), QRect(127, 10, 113, 32));
  EXPECT_TRUE(panel->chartTitle->isHidden());
  EXPECT_TRUE(panel->tabs->isHidden());
  EXPECT_FALSE(panel->draw->isHidden());
  // Nothing stored for mini mode: it stays where the full panel's top-left corner was.
  EXPECT_EQ(frame().topLeft() + QPointF(0, frame().height()), QPointF(200, 700));
  panel->movePanelTopLeft(600, 300);
  testing::pump(50);
  EXPECT_EQ(text("QuorvaneMiniPanel.position.MAIN-UUID"), "{600, 575}");

  panel->miniModeButton->click();
  EXPECT_FALSE(panel->showingMiniMode);
  EXPECT_EQ(panel->panel->content()->size(), QSize(384, 550));
  EXPECT_EQ(frame(), QRectF(200, 700 - 596, 384, 596));
  EXPECT_EQ(bottom_left_frame(panel->draw), QRect(12, 54, 175, 34));
  EXPECT_FALSE(panel->chartTitle->isHidden());
  EXPECT_EQ(panel->panel->windowTitle(), "Quorvane");

  // Quit in mini mode and start again: mini mode, where it was left.
  panel->miniModeButton->click();
  quit();
  launch({kMain});
  EXPECT_TRUE(panel->showingMiniMode);
  EXPECT_EQ(frame(), QRectF(600, 300 - 98, 248, 98));
}

// The offscreen platform frames its windows like a window manager, 2 pixels on every side. A
// saved position with the window's top at the top of the visible area would put that frame's top
// edge, where a title bar is, above the area: once the window is framed it is moved down so the
// whole frame shows, that place is saved, and the next launch opens the window there again.
TEST_F(WindowTest, SavedPositionWhoseTitleBarWouldBeAboveTheScreenIsPulledBack) {
  settings = std::make_unique<Settings>(QString::fromStdString((dir.path() / "defaults.json").string()));
  settings->setValue("QuorvanePanel.position.MAIN-UUID", "{100, 0}");
  launch({kMain});
  // The visible area's top in the window system's coordinates: 25 below the top of the screen.
  const int visible_top = 900 - 875;
  ASSERT_TRUE(testing::wait_until([&] { return panel->titleBarHeight() > 0; })) << "the window is never framed";
  const double title_bar = panel->titleBarHeight();
  EXPECT_TRUE(testing::wait_until([&] { return panel->panel->frameGeometry().top() >= visible_top; }))
      << "frame top " << panel->panel->frameGeometry().top();
  EXPECT_EQ(panel->panel->frameGeometry().top(), visible_top);
  EXPECT_EQ(panel->panel->geometry().left(), 100);
  EXPECT_EQ(text("QuorvanePanel.position.MAIN-UUID").toStdString(), point_text(QPointF(100, title_bar)).toStdString());
  const QRect frame = panel->panel->frameGeometry();
  const QRect window = panel->panel->geometry();
  quit();

  launch({kMain});
  ASSERT_TRUE(testing::wait_until([&] { return panel->panel->windowHandle()->isExposed(); }));
  EXPECT_EQ(panel->panel->frameGeometry(), frame);
  EXPECT_EQ(panel->panel->geometry(), window);
}

TEST_F(WindowTest, TwoScreensAndADetachedOne) {
  // Last session: the full panel on the side screen.
  settings = std::make_unique<Settings>(QString::fromStdString((dir.path() / "defaults.json").string()));
  settings->setValue("NSWindow Frame QuorvanePanel", "1500 200 384 596 1440 100 1280 800 ");
  launch({kMain, kSide});
  // Launch seeds the side screen's offset from the saved frame and restores the panel there.
  EXPECT_EQ(text("QuorvanePanel.position.SIDE-UUID"), "{60, 104}");
  EXPECT_EQ(frame(), QRectF(1500, 200, 384, 596));
  quit();

  // The side screen is gone: the main screen without an offset gets the launch default.
  launch({kMain});
  EXPECT_EQ(frame(), QRectF(1036, 219, 384, 596));
  // A stored offset of the main screen applies, clamped into its visible area.
  quit();
  settings->setValue("QuorvanePanel.position.MAIN-UUID", "{1400, 10}");
  settings->setValue("NSWindow Frame QuorvanePanel", "1500 200 384 596 1440 100 1280 800 ");
  launch({kMain});
  EXPECT_EQ(frame(), QRectF(1056, 865 - 596, 384, 596));
  // A launch never overwrites a stored offset with a seed.
  EXPECT_EQ(text("QuorvanePanel.position.SIDE-UUID"), "{60, 104}");
}

TEST_F(WindowTest, ThemeFileAndTheme) {
  // Under a permissive umask the theme file and a folder made for it are still the user's alone.
  const mode_t old_umask = ::umask(0);
  launch({kMain});
  ::umask(old_umask);
  const auto theme_file = std::filesystem::path(worker.config().panelDirectory()) / "theme.json";
  EXPECT_EQ(testing::read_file(theme_file), R"({"theme":"dark"})");
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(theme_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(theme_file.parent_path()).permissions(), fs::perms::owner_all);
  settings->setValue("panelTheme", "Light");  // only "light" is light
  panel->applyTheme();
  EXPECT_EQ(testing::read_file(theme_file), R"({"theme":"dark"})");
  settings->setValue("panelTheme", "light");
  panel->applyTheme();
  EXPECT_EQ(testing::read_file(theme_file), R"({"theme":"light"})");
  EXPECT_TRUE(std::filesystem::directory_iterator(theme_file.parent_path()) != std::filesystem::directory_iterator());
  for (const auto& entry : std::filesystem::directory_iterator(theme_file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "theme.json");  // no temporary file stays behind
  }
  // The panel's colours follow the light palette.
  EXPECT_GT(panel->table->palette().color(QPalette::Base).lightness(), 200);

  // A state folder that cannot be created: the status line says so, the appearance stays.
  quit();
  Config c = worker.config();
  testing::write_file(dir.path() / "blocker", "a file");
  c.state = (dir.path() / "blocker" / "state").string();
  panel = std::make_unique<LevelPanel>(*settings);
  panel->screens = screens;
  ASSERT_TRUE(panel->applicationDidFinishLaunching([c] { return c; }, [] { return testing::worker_catalog(); }));
  panel->applyTheme();
  EXPECT_TRUE(panel->status->text().startsWith("Could not save the drawing theme: ")) << panel->status->text().toStdString();
}

TEST_F(WindowTest, ThemeChangeKeepsTheSelectedRowQuietly) {
  launch({kMain});
  panel->applySnapshot(Json::parse(R"({"scope": "s", "levels": [{"price": 12.5, "label": "A", "explanation": "Why A."},
      {"price": 11, "label": "B", "explanation": "Why B."}]})"), false);
  panel->table->selectRow(1);
  ASSERT_FALSE(panel->detailText->isHidden());
  panel->detailText->setPlainText("marker");  // a selection handler run would replace it
  settings->setValue("panelTheme", "light");
  panel->applyTheme();
  EXPECT_EQ(panel->table->selectionModel()->selectedRows().value(0).row(), 1);
  EXPECT_EQ(panel->detailText->toPlainText(), "marker");
}

}  // namespace
}  // namespace qv::panel
