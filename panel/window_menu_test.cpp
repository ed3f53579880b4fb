// The menus in the panel window (there is no global menu bar here): every command by mouse and by
// keyboard, and closing, which quits because there is no Dock to bring a hidden panel back.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/platform/frames.h"
#include "panel/platform/settings.h"
#include "panel/test_support.h"

namespace qv::panel {
namespace {

using testing::FakeWorker;
using testing::TempDir;

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = testing::acknowledged_settings(dir);
    panel = std::make_unique<LevelPanel>(*settings);
    ASSERT_TRUE(testing::launch_with(*panel, worker));
    panel->terminate = [this] { ++quits; };
    panel->panel->activateWindow();
    testing::pump(20);
  }
  void TearDown() override {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    panel->applicationWillTerminate();
    panel.reset();
  }
  QMenuBar* bar() const { return panel->panel->findChild<QMenuBar*>(); }
  QMenu* menu(const QString& title) const {
    for (QAction* a : bar()->actions()) {
      if (QString(a->text()).remove('&') == title) return a->menu();
    }
    return nullptr;
  }
  QAction* item(const QString& menuTitle, const QString& title) const {
    for (QAction* a : menu(menuTitle)->actions()) {
      if (QString(a->text()).remove('&') == title) return a;
    }
    return nullptr;
  }
  // Answers the next application-modal message box with `button`, recording its text.
  void answer(const QString& button) {
    QTimer::singleShot(0, [this, button] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_TRUE(box);
      shown = box->text();
      for (QAbstractButton* b : box->buttons()) {
        if (b->text() == button) b->click();
      }
    });
  }

  TempDir dir;
  FakeWorker worker;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<LevelPanel> panel;
  int quits = 0;
  QString shown;
};

TEST_F(MenuTest, MenuStripAboveTheUnchangedContent) {
  ASSERT_TRUE(bar());
  EXPECT_TRUE(bar()->isVisible());
  EXPECT_EQ(bar()->geometry(), QRect(0, 0, 384, FloatingPanel::kMenuStripHeight));
  EXPECT_EQ(panel->panel->accessory()->geometry().top(), FloatingPanel::kMenuStripHeight);
  EXPECT_EQ(panel->panel->content()->size(), QSize(384, 550));
  EXPECT_EQ(bottom_left_frame(panel->chartTitle), QRect(16, 509, 231, 30));
  EXPECT_EQ(bottom_left_frame(panel->draw), QRect(12, 54, 175, 34));

  struct Item {
    const char* menu;
    const char* title;
    const char* keys;
  } items[] = {
      {"Quorvane", "About Quorvane", ""},   {"Quorvane", "Settings…", "Ctrl+,"},
      {"Quorvane", "Hide Quorvane", "Ctrl+H"}, {"Quorvane", "Quit Quorvane", "Ctrl+Q"},
      {"Edit", "Cut", "Ctrl+X"},            {"Edit", "Copy", "Ctrl+C"},
      {"Edit", "Paste", "Ctrl+V"},          {"Edit", "Select All", "Ctrl+A"},
      {"Window", "Show Quorvane", ""},      {"Window", "Close Window", "Ctrl+W"},
      {"Help", "Trading Risk Disclosure", ""},
  };
  for (const Item& i : items) {
    SCOPED_TRACE(std::string(i.menu) + " > " + i.title);
    ASSERT_TRUE(menu(i.menu));
    QAction* action = item(i.menu, i.title);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->shortcut(), QKeySequence(i.keys));
  }
  // By keyboard: Alt and a letter opens each menu, a letter picks each item; none is shared.
  QSet<QKeySequence> titles;
  for (QAction* title : bar()->actions()) {
    SCOPED_TRACE(title->text().toStdString());
    const QKeySequence key = QKeySequence::mnemonic(title->text());
    EXPECT_FALSE(key.isEmpty());
    EXPECT_FALSE(titles.contains(key));
    titles.insert(key);
    QSet<QKeySequence> keys;
    for (QAction* a : title->menu()->actions()) {
      if (a->isSeparator()) continue;
      SCOPED_TRACE(a->text().toStdString());
      const QKeySequence k = QKeySequence::mnemonic(a->text());
      EXPECT_FALSE(k.isEmpty());
      EXPECT_FALSE(keys.contains(k));
      keys.insert(k);
    }
  }
}

TEST_F(MenuTest, DisclosureByMouseAndByKeyboard) {
  // Mouse: the "Help" title, then its item.
  QMenu* help = menu("Help");
  QTest::mouseClick(bar(), Qt::LeftButton, {}, bar()->actionGeometry(help->menuAction()).center());
  ASSERT_TRUE(testing::wait_until([&] { return QApplication::activePopupWidget() == help; }, 2000));
  answer("Done");
  QTest::mouseClick(help, Qt::LeftButton, {}, help->actionGeometry(item("Help", "Trading Risk Disclosure")).center());
  EXPECT_EQ(shown, "Trading Risk Disclosure");

  // Keyboard: Alt+H opens "Help", Return runs its first item.
  shown.clear();
  panel->panel->activateWindow();  // back from the alert
  testing::pump(20);
  QTest::keyClick(panel->panel, Qt::Key_H, Qt::AltModifier);
  ASSERT_TRUE(testing::wait_until([&] { return QApplication::activePopupWidget() == help; }, 2000));
  answer("Done");
  QTest::keyClick(help, Qt::Key_Return);
  EXPECT_EQ(shown, "Trading Risk Disclosure");
  EXPECT_EQ(settings->integerValue("acknowledgedTradingRiskDisclosureVersion"), 1);
}

// The standard About box: name and version, and wide enough that a title bar with an icon and
// three buttons still shows the whole title.
TEST_F(MenuTest, AboutShowsNameVersionAndTheWholeTitle) {
  QString title, text, informative;
  int width = 0;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box);
    title = box->windowTitle();
    text = box->text();
    informative = box->informativeText();
    width = box->width();
    box->accept();
  });
  item("Quorvane", "About Quorvane")->trigger();
  EXPECT_EQ(title, "About Quorvane");
  EXPECT_EQ(text, "Quorvane");
  // The version the project declares, whole (major, minor and patch).
  EXPECT_EQ(informative.toStdString(), "Version " QUORVANE_PROJECT_VERSION);
  EXPECT_TRUE(QRegularExpression("^Version [0-9]+\\.[0-9]+\\.[0-9]+$").match(informative).hasMatch())
      << informative.toStdString();
  QFont title_font = QApplication::font("QMdiSubWindowTitleBar");
  title_font.setBold(true);
  EXPECT_GE(width, QFontMetrics(title_font).horizontalAdvance(title) + 3 * 32 + 24)
      << "room for the title beside the title bar's icon and three buttons";
}

TEST_F(MenuTest, QuitCloseAndHideByKeyboard) {
  // Alt+Q opens the application menu; Q picks "Quit Quorvane".
  QTest::keyClick(panel->panel, Qt::Key_Q, Qt::AltModifier);
  ASSERT_TRUE(testing::wait_until([&] { return QApplication::activePopupWidget() == menu("Quorvane"); }, 2000));
  QTest::keyClick(menu("Quorvane"), Qt::Key_Q);
  EXPECT_EQ(quits, 1);
  panel->panel->activateWindow();
  testing::pump(20);
  QTest::keyClick(panel->panel, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 2);
  // Close Window quits too, and like a quit it waits for a running action.
  panel->busy = true;
  QTest::keyClick(panel->panel, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(quits, 2);
  EXPECT_EQ(panel->status->text(), "Finishing chart changes…");
  panel->busy = false;
  QTest::keyClick(panel->panel, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(quits, 3);
  EXPECT_TRUE(panel->panel->isVisible());

  // Hide minimises the window (it stays in the window list); Show Quorvane brings it back.
  item("Quorvane", "Hide Quorvane")->trigger();
  EXPECT_TRUE(panel->panel->windowState() & Qt::WindowMinimized);
  item("Window", "Show Quorvane")->trigger();
  EXPECT_FALSE(panel->panel->windowState() & Qt::WindowMinimized);
  EXPECT_TRUE(panel->panel->isVisible());
}

}  // namespace
}  // namespace qv::panel
