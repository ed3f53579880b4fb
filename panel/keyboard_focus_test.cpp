// Keyboard focus on a launched panel: a category row reached by Tab or Shift+Tab from outside the
// list scrolls into view, and a popover opened from the keyboard takes the focus and hands it
// back to the control that opened it when it closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QWindow>

#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/platform/settings.h"
#include "panel/test_support.h"

namespace qv::panel {
namespace {

using testing::FakeWorker;
using testing::TempDir;
using testing::wait_until;

class KeyboardFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = testing::acknowledged_settings(dir);
    panel = std::make_unique<LevelPanel>(*settings);
    ASSERT_TRUE(testing::launch_with(*panel, worker));
    panel->panel->activateWindow();
    ASSERT_TRUE(wait_until([&] { return panel->panel->isActiveWindow(); }));
  }
  void TearDown() override {
    panel->applicationWillTerminate();
    panel.reset();
  }

  QWidget* focus() const { return QApplication::focusWidget(); }
  // Presses a key where the keyboard focus is, as the user does.
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = focus();
    if (!target) target = QApplication::activePopupWidget();
    ASSERT_TRUE(target);
    QTest::keyClick(target, key, modifiers);
    testing::pump(30);
  }
  // The help buttons of the category list, in list order.
  std::vector<QPushButton*> helpButtons() const {
    std::vector<QPushButton*> out;
    for (QPushButton* b : panel->filterScroll->widget()->findChildren<QPushButton*>()) {
      if (b->accessibleName().startsWith("Explain ")) out.push_back(b);
    }
    std::sort(out.begin(), out.end(), [](QPushButton* a, QPushButton* b) { return a->y() < b->y(); });
    return out;
  }
  // `w` lies whole inside the list's visible part.
  bool shownInList(QWidget* w) const {
    QWidget* viewport = panel->filterScroll->viewport();
    return viewport->rect().contains(QRect(w->mapTo(viewport, QPoint(0, 0)), w->size()));
  }

  TempDir dir;
  FakeWorker worker;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<LevelPanel> panel;
};

// Shift+Tab from Draw lands on the last ⓘ of the list, far below its visible part; Tab from the
// tabs lands on the list and then its first row, at the top again.
TEST_F(KeyboardFocusTest, ARowReachedFromOutsideTheListScrollsIntoView) {
  const std::vector<QPushButton*> help = helpButtons();
  ASSERT_FALSE(help.empty());
  ASSERT_FALSE(shownInList(help.back())) << "the list is longer than its view";

  panel->draw->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_EQ(focus(), help.back());
  EXPECT_TRUE(shownInList(help.back())) << "scrolled to " << panel->filterScroll->verticalScrollBar()->value();

  panel->tabs->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Tab);
  ASSERT_EQ(focus(), panel->filterScroll);
  press(Qt::Key_Tab);
  ASSERT_TRUE(focus() && panel->filterScroll->widget()->isAncestorOf(focus()));
  EXPECT_TRUE(shownInList(focus())) << focus()->accessibleName().toStdString();
}

// "On top" ticked and unticked from the keyboard, in both themes: the window system is told, the
// window stays active, the focus stays on the box with its ring, and Tab goes on with a ring.
TEST_F(KeyboardFocusTest, OnTopTickedByKeyboardKeepsTheFocusAndItsRing) {
  // The ring of `w` as rendered: the pixels around it that change by 3:1 when it loses the focus.
  auto ring = [&](QWidget* w) {
    const QImage focused = panel->panel->grab().toImage();
    w->clearFocus();
    const QImage plain = panel->panel->grab().toImage();
    w->setFocus(Qt::TabFocusReason);
    const QRect r(w->mapTo(panel->panel, QPoint(0, 0)), w->size());
    return testing::indicator_pixels(focused, plain, r.adjusted(-3, -3, 3, 3));
  };
  auto name = [](QWidget* w) { return w ? w->accessibleName().toStdString() : std::string("(no focus)"); };
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    settings->setValue("panelTheme", theme);
    panel->applyTheme();
    panel->onTopButton->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Tab, Qt::ShiftModifier);
    press(Qt::Key_Tab);
    ASSERT_EQ(focus(), panel->onTopButton) << name(focus());
    for (int i = 0; i < 2; ++i) {
      const bool ticked = !panel->onTopButton->isChecked();
      SCOPED_TRACE(ticked ? "ticked" : "unticked");
      press(Qt::Key_Space);
      ASSERT_EQ(panel->onTopButton->isChecked(), ticked);
      EXPECT_EQ(panel->panel->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint), ticked);
      EXPECT_TRUE(panel->panel->isActiveWindow());
      ASSERT_EQ(focus(), panel->onTopButton) << name(focus());
      EXPECT_GE(ring(panel->onTopButton), std::min(panel->onTopButton->width(), panel->onTopButton->height()));
    }
    press(Qt::Key_Tab);
    ASSERT_EQ(focus(), panel->miniModeButton) << name(focus());
    EXPECT_GE(ring(panel->miniModeButton), std::min(panel->miniModeButton->width(), panel->miniModeButton->height()));
  }
}

// The keys act in the popover at once: its text scrolls with Page Down without a Tab first.
// Escape closes it and the focus is back on the control that opened it.
TEST_F(KeyboardFocusTest, APopoverOpenedFromTheKeyboardTakesAndReturnsTheFocus) {
  struct Case {
    const char* name;
    std::function<QWidget*()> opener;
    const char* focusInPopover;  // object name of the view that takes the focus
  };
  // A help text long enough to scroll.
  std::string longText;
  for (int i = 0; i < 60; ++i) longText += "A line of the category's explanation.\n";
  panel->optionButtons.at(0).first.explanation = longText;
  const Case cases[] = {
      {"category help", [&]() -> QWidget* { return helpButtons().front(); }, "popoverText"},
      {"legend", [&]() -> QWidget* { return panel->legendButton; }, "popoverScroll"},
      {"settings", [&]() -> QWidget* { return panel->settingsButton; }, "appearanceSwitch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* opener = c.opener();
    opener->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(focus(), opener);
    press(Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] { return panel->popover && panel->popover->isVisible(); }));
    ASSERT_TRUE(focus());
    EXPECT_EQ(focus()->objectName().toStdString(), c.focusInPopover);
    EXPECT_TRUE(panel->popover->isAncestorOf(focus()));

    if (auto* text = qobject_cast<QTextEdit*>(focus())) {
      ASSERT_GT(text->verticalScrollBar()->maximum(), 0);
      press(Qt::Key_PageDown);
      EXPECT_GT(text->verticalScrollBar()->value(), 0) << "Page Down scrolls the text";
    } else if (auto* scroll = qobject_cast<QScrollArea*>(focus())) {
      ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
      press(Qt::Key_PageDown);
      EXPECT_GT(scroll->verticalScrollBar()->value(), 0) << "Page Down scrolls the legend";
    }

    QPointer<QWidget> popover = panel->popover;
    press(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return popover.isNull() || !popover->isVisible(); }));
    EXPECT_EQ(focus(), opener) << (focus() ? focus()->objectName().toStdString() : "(no focus)");
  }

  // Opened as the menu's "Settings…" opens it, while the focus is on the tabs: the settings
  // button is the anchor and takes the focus when the popover closes.
  panel->tabs->setFocus(Qt::TabFocusReason);
  panel->showSettings();
  ASSERT_TRUE(wait_until([&] { return panel->popover && panel->popover->isVisible(); }));
  testing::pump(50);
  EXPECT_EQ(focus(), panel->popover->findChild<BlueTabs*>("appearanceSwitch"));
  QPointer<QWidget> settingsPopover = panel->popover;
  press(Qt::Key_Escape);
  ASSERT_TRUE(wait_until([&] { return settingsPopover.isNull() || !settingsPopover->isVisible(); }));
  EXPECT_TRUE(wait_until([&] { return focus() == panel->settingsButton; }))
      << (focus() ? focus()->objectName().toStdString() : "(no focus)");
}

}  // namespace
}  // namespace qv::panel
