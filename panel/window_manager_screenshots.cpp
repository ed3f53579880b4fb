// The panel window under a real window manager (openbox, started here on the test's own Xvfb
// screen), in the dark and the light theme: "On top" ticked and unticked from the keyboard keeps the
// focus, its ring and the window's place, and a relaunch opens the window where it was; a saved
// position whose title bar would lie above the screen opens with the title bar on the screen. What
// the screen shows is read from the X server itself (where the window is, its frame, its state),
// not from what the panel believes. The PNG files go to the build folder.
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/platform/screens_qt.h"
#include "panel/platform/settings.h"
#include "panel/test_support.h"

namespace qv::panel {
namespace {

using testing::FakeWorker;
using testing::TempDir;
using testing::wait_until;

const QString kFolder = QUORVANE_SCREENSHOT_DIR;
const QString kSavedFrame = "NSWindow Frame QuorvanePanel";

xcb_connection_t* x_connection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

xcb_window_t root_window() { return xcb_setup_roots_iterator(xcb_get_setup(x_connection())).data->root; }

xcb_atom_t atom(const char* name) {
  xcb_connection_t* c = x_connection();
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t out = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return out;
}

// The 32-bit items of a window's property, none when it is not set.
std::vector<uint32_t> property(xcb_window_t window, const char* name) {
  xcb_connection_t* c = x_connection();
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
  std::vector<uint32_t> out;
  if (reply && reply->format == 32) {
    const auto* items = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    out.assign(items, items + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return out;
}

// A window manager runs on the display: it has named its check window on the root window.
bool window_manager_running() { return !property(root_window(), "_NET_SUPPORTING_WM_CHECK").empty(); }

// Where the X server has the panel window: its top-left corner on the screen (none while the
// server has no such window) and the window manager's frame around it (left, right, top, bottom),
// once it has framed it.
struct OnScreen {
  std::optional<QPoint> corner;
  std::vector<uint32_t> frame;
  int titleBar() const { return frame.size() == 4 ? static_cast<int>(frame[2]) : 0; }
  QRect frameRect(const QSize& size) const {
    const QPoint at = corner.value_or(QPoint());
    if (frame.size() != 4) return QRect(at, size);
    return QRect(at.x() - frame[0], at.y() - frame[2], size.width() + frame[0] + frame[1],
                 size.height() + frame[2] + frame[3]);
  }
  std::string text() const {
    if (!corner) return "nowhere";
    return "(" + std::to_string(corner->x()) + ", " + std::to_string(corner->y()) + ")";
  }
};

OnScreen on_screen(QWidget* window) {
  xcb_connection_t* c = x_connection();
  const auto id = static_cast<xcb_window_t>(window->windowHandle()->winId());
  xcb_translate_coordinates_reply_t* reply =
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root_window(), 0, 0), nullptr);
  OnScreen out;
  if (reply) out.corner = QPoint(reply->dst_x, reply->dst_y);
  std::free(reply);
  out.frame = property(id, "_NET_FRAME_EXTENTS");
  return out;
}

// The window manager keeps the window above others.
bool kept_above(QWidget* window) {
  const xcb_atom_t above = atom("_NET_WM_STATE_ABOVE");
  for (uint32_t state : property(static_cast<xcb_window_t>(window->windowHandle()->winId()), "_NET_WM_STATE")) {
    if (state == above) return true;
  }
  return false;
}

void save_screen(const QRect& area, const QString& name) {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  const QRect r = area.adjusted(-8, -8, 8, 8);
  QDir().mkpath(kFolder);
  const QImage image = QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
  ASSERT_TRUE(image.save(kFolder + "/" + name)) << name.toStdString();
}

// The focus ring of `w` as rendered: the pixels around it that change by 3:1 when it loses focus.
int ring(LevelPanel& panel, QWidget* w) {
  const QImage focused = panel.panel->grab().toImage();
  w->clearFocus();
  const QImage plain = panel.panel->grab().toImage();
  w->setFocus(Qt::TabFocusReason);
  const QRect r(w->mapTo(panel.panel, QPoint(0, 0)), w->size());
  return testing::indicator_pixels(focused, plain, r.adjusted(-3, -3, 3, 3));
}

// One user's panel over launches: the fake worker with its feed held and one settings file.
struct Session {
  explicit Session(const QString& theme) : settings(QString::fromStdString((dir.path() / "defaults.json").string())) {
    testing::write_file(worker.dir() / "feed.hold", "");
    settings.setValue("acknowledgedTradingRiskDisclosureVersion", 1);
    settings.setValue("panelTheme", theme);
  }
  ~Session() {
    if (panel) quit();
  }
  // Launches the panel and waits until the window manager has framed its window, the window is
  // active, and the panel knows the window where the X server has it.
  bool launch() {
    panel = std::make_unique<LevelPanel>(settings);
    const Config config = worker.config();
    if (!panel->applicationDidFinishLaunching([config] { return config; }, [] { return testing::worker_catalog(); })) {
      return false;
    }
    QWidget* window = panel->panel;
    window->activateWindow();
    return wait_until([&] {
      const OnScreen shown = on_screen(window);
      return shown.titleBar() > 0 && window->isActiveWindow() && shown.corner == window->geometry().topLeft();
    });
  }
  void quit() {
    panel->applicationWillTerminate();
    settings.sync();
    panel.reset();
  }

  TempDir dir;
  FakeWorker worker;
  Settings settings;
  std::unique_ptr<LevelPanel> panel;
};

class WindowManager : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(QGuiApplication::platformName(), "offscreen") << "needs an X server (xvfb-run)";
    ASSERT_TRUE(x_connection());
    ASSERT_FALSE(window_manager_running()) << "another window manager runs on this display";
    process_.setProgram(OPENBOX_PATH);
    process_.setArguments({"--sm-disable"});
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
    process_.start();
    ASSERT_TRUE(process_.waitForStarted(30000)) << "openbox did not start: " << process_.errorString().toStdString();
    ASSERT_TRUE(wait_until([] { return window_manager_running(); }, 60000)) << "openbox never managed the screen";
  }
  void TearDown() override {
    process_.terminate();
    if (!process_.waitForFinished(30000)) process_.kill();
  }

 private:
  QProcess process_;
};

const auto* const kWindowManager = ::testing::AddGlobalTestEnvironment(new WindowManager);

class WindowManagerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_TRUE(window_manager_running()); }
};

// "On top" reached by Tab and ticked and unticked with Space, three times: each time the window
// manager takes the new state, the window stays where it is on the screen, the saved frame does
// not change, and the focus stays on the box with its ring; Tab then moves on with a ring. Quit
// and relaunch: the window opens at the same place, in the same frame.
TEST_P(WindowManagerTest, OnTopByKeyboardKeepsTheFocusRingAndThePlace) {
  const QString theme = GetParam();
  Session session(theme);
  session.settings.setValue("panelAlwaysOnTop", false);  // so that the first Space ticks it
  ASSERT_TRUE(session.launch()) << "the window was never framed and active";
  LevelPanel& panel = *session.panel;
  QWidget* window = panel.panel;
  const OnScreen first = on_screen(window);
  const QString saved = session.settings.textValue(kSavedFrame).value_or("(none)");
  std::printf("%s: window at %s, title bar %d, saved frame \"%s\"\n", theme.toUtf8().constData(),
              first.text().c_str(), first.titleBar(), saved.toUtf8().constData());

  panel.onTopButton->setFocus(Qt::TabFocusReason);
  QTest::keyClick(panel.onTopButton, Qt::Key_Tab, Qt::ShiftModifier);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), panel.onTopButton);
  for (int i = 1; i <= 3; ++i) {
    const bool ticked = !panel.onTopButton->isChecked();
    SCOPED_TRACE(std::string(ticked ? "ticked" : "unticked") + ", time " + std::to_string(i));
    QTest::keyClick(panel.onTopButton, Qt::Key_Space);
    ASSERT_EQ(panel.onTopButton->isChecked(), ticked);
    EXPECT_TRUE(wait_until([&] { return kept_above(window) == ticked; })) << "the window manager never took it";
    EXPECT_TRUE(wait_until([&] { return on_screen(window).corner == window->geometry().topLeft(); }))
        << "the panel places the window at (" << window->geometry().x() << ", " << window->geometry().y()
        << "), the screen shows it at " << on_screen(window).text();
    EXPECT_EQ(on_screen(window).text(), first.text());
    EXPECT_EQ(session.settings.textValue(kSavedFrame).value_or("(none)").toStdString(), saved.toStdString());
    EXPECT_TRUE(window->isActiveWindow());
    EXPECT_EQ(QApplication::focusWidget(), panel.onTopButton);
    EXPECT_GE(ring(panel, panel.onTopButton), panel.onTopButton->height());
    if (i == 1) save_screen(on_screen(window).frameRect(window->size()), "panel-on-top-ticked-" + theme + ".png");
  }
  if (QApplication::focusWidget()) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), panel.miniModeButton);
    EXPECT_GE(ring(panel, panel.miniModeButton), panel.miniModeButton->height());
  }
  save_screen(on_screen(window).frameRect(window->size()), "panel-on-top-tab-" + theme + ".png");

  session.quit();
  ASSERT_TRUE(session.launch());
  const OnScreen again = on_screen(session.panel->panel);
  std::printf("%s: relaunched at %s, title bar %d, saved frame \"%s\"\n", theme.toUtf8().constData(),
              again.text().c_str(), again.titleBar(),
              session.settings.textValue(kSavedFrame).value_or("(none)").toUtf8().constData());
  EXPECT_EQ(again.text(), first.text());
  EXPECT_EQ(again.frame, first.frame);
}

// A saved position with the window's top at the top of the screen would put the title bar above
// it, out of reach: the window opens with its frame's top at the top of the screen, that place is
// saved, and the next launch opens it there again.
TEST_P(WindowManagerTest, TitleBarOfASavedPositionIsPulledOntoTheScreen) {
  const QString theme = GetParam();
  Session session(theme);
  const std::vector<ScreenInfo> screens = qt_screens()->screens();
  ASSERT_FALSE(screens.empty());
  session.settings.setValue("QuorvanePanel.position." + screens.front().id, "{30, 0}");
  ASSERT_TRUE(session.launch());
  QWidget* window = session.panel->panel;
  const int top = QGuiApplication::primaryScreen()->availableGeometry().top();
  EXPECT_TRUE(wait_until([&] { return on_screen(window).frameRect(window->size()).top() >= top; }))
      << "the frame's top is at " << on_screen(window).frameRect(window->size()).top();
  const OnScreen pulled = on_screen(window);
  EXPECT_EQ(pulled.frameRect(window->size()).top(), top);
  EXPECT_EQ(pulled.corner.value_or(QPoint()).x(), 30);
  save_screen(pulled.frameRect(window->size()), "panel-title-bar-on-screen-" + theme + ".png");
  std::printf("%s: saved {30, 0} opened at %s, title bar %d\n", theme.toUtf8().constData(),
              pulled.text().c_str(), pulled.titleBar());

  session.quit();
  ASSERT_TRUE(session.launch());
  EXPECT_EQ(on_screen(session.panel->panel).text(), pulled.text());
}

INSTANTIATE_TEST_SUITE_P(Themes, WindowManagerTest, ::testing::Values("dark", "light"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qv::panel
