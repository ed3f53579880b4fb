// Keyboard focus on a launched panel: where it starts, a category row reached by Tab or Shift+Tab
// from outside the list scrolls into view, the level table is one Tab stop, a popover opened from
// the keyboard takes the focus and hands it back to the control that opened it when it closes,
// and Draw and Clear get it back when their run ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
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
    launch();
  }
  void TearDown() override {
    panel->applicationWillTerminate();
    panel.reset();
  }
  // Launches a panel on the settings as they are, its window active.
  void launch() {
    panel = std::make_unique<LevelPanel>(*settings);
    ASSERT_TRUE(testing::launch_with(*panel, worker));
    panel->panel->activateWindow();
    ASSERT_TRUE(wait_until([&] { return panel->panel->isActiveWindow(); }));
  }
  // Quits the running panel and launches a new one on the same settings.
  void relaunch() {
    panel->applicationWillTerminate();
    panel.reset();
    launch();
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
  int selectedRow() const {
    const QModelIndexList rows = panel->table->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
  }
  // The pixels around `w` that its focus changes by 3:1 or more in the rendered window.
  int ringPixels(QWidget* w) {
    const QImage focused = panel->panel->grab().toImage();
    w->clearFocus();
    const QImage plain = panel->panel->grab().toImage();
    w->setFocus(Qt::OtherFocusReason);
    const QRect r(w->mapTo(panel->panel, QPoint(0, 0)), w->size());
    return testing::indicator_pixels(focused, plain, r.adjusted(-3, -3, 3, 3));
  }
  static std::string name(QWidget* w) {
    return w ? std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() : "(no focus)";
  }

  TempDir dir;
  FakeWorker worker;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<LevelPanel> panel;
};

// At launch the keyboard starts where the main road begins, with its ring showing: on the category
// list, or on Draw in mini mode, where the list is hidden. Not on "On top", where a Space
// unticked the saved choice.
TEST_F(KeyboardFocusTest, FocusStartsWhereTheMainRoadBeginsWithItsRing) {
  struct Case {
    const char* name;
    bool mini;
    std::function<QWidget*()> start;
  };
  const Case cases[] = {
      {"full panel", false, [&]() -> QWidget* { return panel->filterScroll; }},
      {"mini mode", true, [&]() -> QWidget* { return panel->draw; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings->setValue("panelMiniMode", c.mini);
    relaunch();
    QWidget* start = c.start();
    ASSERT_TRUE(wait_until([&] { return focus() == start; })) << name(focus());
    testing::pump(20);
    EXPECT_GE(ringPixels(start), std::min(start->width(), start->height())) << "the ring shows";
    if (!c.mini) {
      // A Space where the focus starts changes no saved choice.
      press(Qt::Key_Space);
      EXPECT_TRUE(settings->boolValue("panelAlwaysOnTop"));
      EXPECT_TRUE(panel->onTopButton->isChecked());
      EXPECT_FALSE(settings->contains("enabledLevelCategories"));
    }
  }
}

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
      EXPECT_GE(ringPixels(panel->onTopButton), std::min(panel->onTopButton->width(), panel->onTopButton->height()));
    }
    press(Qt::Key_Tab);
    ASSERT_EQ(focus(), panel->miniModeButton) << name(focus());
    EXPECT_GE(ringPixels(panel->miniModeButton), std::min(panel->miniModeButton->width(), panel->miniModeButton->height()));
  }
}

// After a Draw the level table ("Drawn levels") is one Tab stop: Tab and Shift+Tab leave it at the
// first press and keep the selected level; Up and Down move between the rows.
TEST_F(KeyboardFocusTest, TheLevelTableIsOneTabStop) {
  std::string document = R"({"connected": true, "scope": "s", "levels": [)";
  for (int i = 0; i < 13; ++i) {
    document += std::string(i ? ", " : "") + R"({"price": )" + std::to_string(200 - i) + R"(, "label": "Level )" +
                std::to_string(i) + R"(", "explanation": "x"})";
  }
  document += "]}";
  panel->applySnapshot(Json::parse(document), true);
  ASSERT_EQ(panel->levels.size(), 13u);
  ASSERT_FALSE(panel->inspector->isHidden());
  panel->table->selectRow(2);
  ASSERT_EQ(selectedRow(), 2);

  // In by one Tab from the tabs, out by the next, to the details' close button.
  panel->tabs->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Tab);
  ASSERT_EQ(focus(), panel->table) << name(focus());
  press(Qt::Key_Tab);
  EXPECT_EQ(focus(), panel->closeDetailsButton) << name(focus());
  EXPECT_EQ(selectedRow(), 2);
  // Back in by Shift+Tab, out by the next one, to the tabs.
  press(Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_EQ(focus(), panel->table) << name(focus());
  press(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(focus(), panel->tabs) << name(focus());
  EXPECT_EQ(selectedRow(), 2);

  panel->table->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Down);
  EXPECT_EQ(selectedRow(), 3);
  press(Qt::Key_Up);
  press(Qt::Key_Up);
  EXPECT_EQ(selectedRow(), 1);
  EXPECT_EQ(panel->detailText->toPlainText().split("\n").front().toStdString(), "Level 1");
  EXPECT_EQ(focus(), panel->table);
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

// A Draw or a Clear disables its button while it runs, which moves the focus on; when the run ends,
// succeeded or failed, the focus is back on the button that started it, by key or by click.
// Where the user put the focus elsewhere meanwhile, it stays there.
TEST_F(KeyboardFocusTest, DrawAndClearGiveTheFocusBackToTheirButton) {
  const std::string drawn = testing::read_file(std::string(QUORVANE_PANEL_TESTDATA) + "/draw_result.json");
  const std::string cleared = R"({"symbol": "AAPL", "removed": 3, "scope": "u|NASDAQ:AAPL|pane:0", "levels": []})";
  struct Case {
    const char* name;
    QPushButton* button;
    bool byKey;
    std::string answer;
    int status;
  };
  const Case cases[] = {
      {"Draw by Space", panel->draw, true, drawn, 0},
      {"Draw by click", panel->draw, false, drawn, 0},
      {"failed Draw by Space", panel->draw, true, "", 1},
      {"Clear by Space", panel->clear, true, cleared, 0},
      {"Clear by click", panel->clear, false, cleared, 0},
  };
  // Starts the run of `button` as the user does and returns once it started.
  auto start = [&](QPushButton* button, bool byKey) {
    const size_t runs = worker.calls("quorvane").size();
    if (byKey) {
      button->setFocus(Qt::TabFocusReason);
      QTest::keyClick(button, Qt::Key_Space);
    } else {
      QTest::mouseClick(button, Qt::LeftButton);
    }
    ASSERT_TRUE(panel->busy);
    ASSERT_NE(focus(), button) << "the disabled button has lost the focus";
    ASSERT_TRUE(wait_until([&] { return worker.calls("quorvane").size() > runs; }));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    worker.answer("quorvane", c.answer, c.status, c.status ? "RuntimeError: Chart changed during drawing\n" : "");
    start(c.button, c.byKey);
    ASSERT_TRUE(wait_until([&] { return !panel->busy; }));
    EXPECT_EQ(focus(), c.button) << name(focus());
  }

  SCOPED_TRACE("focus moved while the Draw ran");
  worker.answer("quorvane", drawn);
  start(panel->draw, true);
  panel->tabs->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(wait_until([&] { return !panel->busy; }));
  EXPECT_EQ(focus(), panel->tabs) << name(focus());
}

}  // namespace
}  // namespace qv::panel
