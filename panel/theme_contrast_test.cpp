// Contrast of the panel as rendered, in both themes, at start and after a switch: text reaches
// 4.5:1 against what lies behind it; symbols, control outlines (the segmented controls' along
// their selected segment too), popover edges, scroll-bar thumbs and the focus indicator of every
// control that takes the keyboard focus 3:1. The rings drawn apart from the style's run on all
// four sides and over the background only.
#include <gtest/gtest.h>

#include <QApplication>
#include <array>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <functional>
#include <set>
#include <string>

#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/platform/settings.h"
#include "panel/test_support.h"

namespace qv::panel {
namespace {

using testing::FakeWorker;
using testing::Ink;
using testing::TempDir;
using testing::indicator_pixels;
using testing::ink_of;

class ContrastTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    settings = testing::acknowledged_settings(dir);
    if (GetParam()) settings->setValue("panelTheme", "light");
    panel = std::make_unique<LevelPanel>(*settings);
    ASSERT_TRUE(testing::launch_with(*panel, worker));
    // The skipped-categories link and a failure in red are shown on demand.
    panel->omissionsButton->setText("1 category skipped");
  }
  void TearDown() override {
    panel->applicationWillTerminate();
    panel.reset();
  }

  // The widget's rectangle in the rendered window.
  QRect in_window(const QWidget* w) const { return QRect(w->mapTo(panel->panel, QPoint(0, 0)), w->size()); }
  QImage shot() const { return panel->panel->grab().toImage(); }

  QPushButton* heading() const {
    const QString id = QString::fromStdString(panel->catalog->groups.front().id);
    return panel->filterScroll->widget()->findChild<QPushButton*>(id);
  }
  QPushButton* help_button() const {
    for (QPushButton* b : panel->filterScroll->widget()->findChildren<QPushButton*>()) {
      if (b->property("tag").isValid() && !qobject_cast<QCheckBox*>(b)) return b;
    }
    return nullptr;
  }
  BlueCheckbox* unchecked_box() const {
    for (const auto& [category, box] : panel->optionButtons) {
      if (!box->isChecked() && box->isVisible()) return box;
    }
    return nullptr;
  }

  // Every pair the user reads, in the panel's current theme.
  void check_all(const char* when) {
    SCOPED_TRACE(std::string(when) + (panel->lightTheme() ? ", light theme" : ", dark theme"));
    panel->tabs->setSelectedSegment(0);
    panel->changeTab();
    panel->omissionsButton->show();
    QImage image = shot();
    QPushButton* group = heading();
    QPushButton* help = help_button();
    BlueCheckbox* box = unchecked_box();
    ASSERT_TRUE(group && help && box);

    struct Case {
      const char* name;
      QRect region;
      double minimum;
    };
    // The heading's title and its chevron; the chevron is the icon at the heading's left.
    const QRect title = in_window(group);
    const QRect chevron(title.left(), title.top() + 6, 24, title.height() - 12);
    const Case cases[] = {
        {"group heading and chevron", title, 4.5},
        {"chevron alone", chevron, 3.0},
        {"category help symbol", in_window(help), 3.0},
        {"context line", in_window(panel->contextLabel), 4.5},
        {"status line", in_window(panel->status), 4.5},
        {"skipped-categories link", in_window(panel->omissionsButton), 4.5},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Ink ink = ink_of(image, c.region);
      EXPECT_GE(ink.ratio, c.minimum) << "ink " << ink.ink.name().toStdString() << " on "
                                      << ink.background.name().toStdString();
    }

    // The unchecked box's outline against the window around it.
    const QRect boxRect = box->boxRect().translated(in_window(box).topLeft());
    const QColor window = image.pixelColor(in_window(box).right() - 1, boxRect.center().y());
    double outline = 1;
    for (int x = boxRect.left(); x <= boxRect.right(); ++x) {
      for (int y : {boxRect.top(), boxRect.bottom()}) {
        outline = std::max(outline, testing::contrast_ratio(image.pixelColor(x, y), window));
      }
    }
    EXPECT_GE(outline, 3.0) << "unchecked box outline on " << window.name().toStdString();

    // A push button's outline against the window above it.
    const QRect clear = in_window(panel->clear);
    const QColor above = image.pixelColor(clear.center().x(), clear.top() - 3);
    double edge = 1;
    for (int x = clear.left(); x <= clear.right(); ++x) {
      for (int y = clear.top(); y <= clear.top() + 2; ++y) {
        edge = std::max(edge, testing::contrast_ratio(image.pixelColor(x, y), above));
      }
    }
    EXPECT_GE(edge, 3.0) << "Clear button outline on " << above.name().toStdString();

    // The Draw button: its white title against the fill behind it, in every row of the title,
    // at rest and pressed, with the application active (the window has the focus).
    panel->panel->activateWindow();
    testing::pump(20);
    ASSERT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);
    for (bool down : {false, true}) {
      SCOPED_TRACE(down ? "Draw pressed" : "Draw");
      panel->draw->setDown(down);
      const QImage drawn = panel->draw->grab().toImage();
      const int mid = drawn.height() / 2;
      QColor lightest = drawn.pixelColor(8, mid);
      for (int y = mid - 6; y <= mid + 6; ++y) {
        const QColor fill = drawn.pixelColor(8, y);
        if (testing::contrast_ratio(Qt::white, fill) < testing::contrast_ratio(Qt::white, lightest)) lightest = fill;
      }
      EXPECT_GE(testing::contrast_ratio(Qt::white, lightest), 4.5) << "white on " << lightest.name().toStdString();
      EXPECT_GE(ink_of(drawn, drawn.rect().adjusted(8, mid - 8, -8, 8 - mid)).ratio, 4.5);
    }
    panel->draw->setDown(false);

    // A failed run's red status line.
    panel->actionError = "Chart changed during drawing";
    panel->refreshStatus();
    EXPECT_GE(ink_of(shot(), in_window(panel->status)).ratio, 4.5) << "red status line";
    panel->actionError.reset();
    panel->refreshStatus();

    // The hint above the level list, on the other tab.
    panel->tabs->setSelectedSegment(1);
    panel->changeTab();
    EXPECT_GE(ink_of(shot(), in_window(panel->inspectorHint)).ratio, 4.5) << "hint";
    panel->tabs->setSelectedSegment(0);
    panel->changeTab();
  }

  // Every control that Tab reaches in `window`, starting from `first`: with the focus it shows an
  // indicator of 3:1 against what it covers, at least as long as the control's shorter side.
  // `visible_part` gives the part of a control the user sees (rows of the list scroll).
  void check_focus_chain(QWidget* window, QWidget* first, size_t stops,
                         const std::function<QRect(QWidget*)>& visible_part) {
    first->setFocus(Qt::TabFocusReason);
    // The focus indicators are for keyboard focus: the panel has just seen a Tab.
    QTest::keyClick(first, Qt::Key_Tab, Qt::ShiftModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), first);
    std::set<QWidget*> seen;
    for (QWidget* w = first; w && window->isAncestorOf(w) && !seen.count(w); w = QApplication::focusWidget()) {
      seen.insert(w);
      const std::string name = w->accessibleName().isEmpty() ? w->objectName().toStdString()
                                                              : w->accessibleName().toStdString();
      SCOPED_TRACE("focus on " + std::string(w->metaObject()->className()) + " " + name);
      testing::pump(10);
      const QImage focused = window->grab().toImage();
      w->clearFocus();
      const QImage plain = window->grab().toImage();
      w->setFocus(Qt::TabFocusReason);
      const QRect part = visible_part(w);
      EXPECT_FALSE(part.isEmpty()) << "the focused control is out of sight";
      const int n = indicator_pixels(focused, plain, part.adjusted(-3, -3, 3, 3));
      EXPECT_GE(n, std::min(part.width(), part.height())) << n << " pixels of the indicator reach 3:1";
      QTest::keyClick(w, Qt::Key_Tab);
    }
    EXPECT_GE(seen.size(), stops);
  }

  // The thumb of `bar` (at its start) against its groove beyond it.
  static double thumb_contrast(QScrollBar* bar) {
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar->orientation();
    if (bar->orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    option.upsideDown = bar->invertedAppearance();
    const QRect slider = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    const QRect groove = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, bar);
    const QImage image = bar->grab().toImage();
    const QPoint inGroove(groove.center().x(), groove.bottom() - 2);
    EXPECT_FALSE(slider.contains(inGroove)) << "the thumb fills its groove";
    return testing::contrast_ratio(image.pixelColor(slider.center()), image.pixelColor(inGroove));
  }

  // The edge of a segmented control's track against the window beyond it, along segment `index`
  // away from its rounded corners: the weaker of the top and the bottom edge.
  static double track_edge_contrast(BlueTabs* tabs, int index) {
    const QImage image = tabs->grab().toImage();
    const QRect segment = tabs->segmentRect(index).toRect().adjusted(8, 0, -8, 0);
    const int bottom = image.height() - 1;
    double weakest = 21;
    for (const auto& [outside, rows] : {std::pair{0, std::array{2, 3}}, std::pair{bottom, std::array{bottom - 2, bottom - 3}}}) {
      const QColor window = image.pixelColor(segment.center().x(), outside);
      double edge = 1;
      for (int x = segment.left(); x <= segment.right(); ++x) {
        for (int y : rows) edge = std::max(edge, testing::contrast_ratio(image.pixelColor(x, y), window));
      }
      weakest = std::min(weakest, edge);
    }
    return weakest;
  }
  // Both edges of the track: along the selected segment (blue) and along an unselected one (grey),
  // without the focus ring that runs along them while the control has the focus.
  static void check_track_edges(BlueTabs* tabs, const char* name) {
    SCOPED_TRACE(name);
    tabs->clearFocus();
    const int selected = tabs->selectedSegment();
    EXPECT_GE(track_edge_contrast(tabs, selected), 3.0) << "along the selected segment";
    EXPECT_GE(track_edge_contrast(tabs, selected == 0 ? 1 : 0), 3.0) << "along an unselected segment";
  }

  // A focus ring as the user sees it: on each side, scanning inward from the edge of `bounds`
  // along the side's middle line, a run of indicator pixels that starts within 3 pixels of the
  // edge; no wider than 3 pixels (a 2-pixel ring and its smoothing); and drawn over the
  // background only, never over what the control shows (its symbol, text, bar or scroll bar).
  // Smoothed edges a shade off the background (below 1.5:1) count as background.
  struct RingShape {
    std::string missingSides;
    int thickest = 0;
    int covered = 0;
  };
  static RingShape ring_shape(const QImage& focused, const QImage& plain, const QRect& bounds,
                              const QColor& background) {
    auto indicator = [&](QPoint at) {
      return focused.rect().contains(at) &&
             testing::contrast_ratio(focused.pixelColor(at), plain.pixelColor(at)) >= 3.0;
    };
    RingShape out;
    const QPoint mid = bounds.center();
    const struct {
      const char* name;
      QPoint edge;
      QPoint inward;
    } sides[] = {{"left ", {bounds.left(), mid.y()}, {1, 0}},
                 {"right ", {bounds.right(), mid.y()}, {-1, 0}},
                 {"top ", {mid.x(), bounds.top()}, {0, 1}},
                 {"bottom ", {mid.x(), bounds.bottom()}, {0, -1}}};
    for (const auto& side : sides) {
      int start = 0;
      while (start <= 3 && !indicator(side.edge + side.inward * start)) ++start;
      if (start > 3) {
        out.missingSides += side.name;
        continue;
      }
      int width = 0;
      while (width < 10 && indicator(side.edge + side.inward * (start + width))) ++width;
      out.thickest = std::max(out.thickest, width);
    }
    // What the control shows stands out from the background; the ring must leave it as it is.
    const QRect r = bounds.intersected(focused.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor before = plain.pixelColor(x, y);
        if (testing::contrast_ratio(before, background) >= 1.5 &&
            testing::contrast_ratio(focused.pixelColor(x, y), before) >= 1.5) {
          ++out.covered;
        }
      }
    }
    return out;
  }
  // The ring of `w`, which holds the focus, rendered in `window` (the panel or a popover) within
  // `w`'s rectangle grown by `outside` pixels (where the ring runs around the view). A text's
  // caret, which shows with the focus too, is left out.
  void check_ring(const char* name, QWidget* window, QWidget* w, int outside = 0) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(w->hasFocus());
    auto* text = qobject_cast<QTextEdit*>(w);
    if (text) text->setCursorWidth(0);
    testing::pump(10);
    const QImage focused = window->grab().toImage();
    w->clearFocus();
    const QImage plain = window->grab().toImage();
    w->setFocus(Qt::TabFocusReason);
    if (text) text->setCursorWidth(1);
    const QRect bounds = QRect(w->mapTo(window, QPoint(0, 0)), w->size()).adjusted(-outside, -outside, outside, outside);
    const RingShape ring = ring_shape(focused, plain, bounds, window->palette().color(QPalette::Window));
    EXPECT_EQ(ring.missingSides, "") << "sides without a ring";
    EXPECT_LE(ring.thickest, 3) << "ring width";
    EXPECT_EQ(ring.covered, 0) << "pixels of the control under the ring";
  }

  void check_focus_and_outlines(const char* when) {
    SCOPED_TRACE(std::string(when) + (panel->lightTheme() ? ", light theme" : ", dark theme"));
    panel->tabs->setSelectedSegment(0);
    panel->changeTab();
    panel->panel->activateWindow();
    ASSERT_TRUE(testing::wait_until([&] { return panel->panel->isActiveWindow(); }));

    check_track_edges(panel->tabs, "tab track");

    // Every control of the panel, the rows of the category list where they scroll to.
    QWidget* viewport = panel->filterScroll->viewport();
    panel->omissionsButton->show();
    const size_t stops = 6 + 2 * panel->optionButtons.size() + panel->catalog->groups.size() + 3;
    check_focus_chain(panel->panel, panel->onTopButton, stops, [&](QWidget* w) {
      QRect r = in_window(w);
      if (viewport->isAncestorOf(w)) r &= in_window(viewport);
      return r;
    });
    // The Draw bar and a category's ⓘ, whose rings are drawn apart from the style's.
    panel->draw->setFocus(Qt::TabFocusReason);
    check_ring("Draw", panel->panel, panel->draw);
    help_button()->setFocus(Qt::TabFocusReason);
    check_ring("category help button", panel->panel, help_button());

    // A popover over the panel: its edge stands out from the panel's background behind it and
    // from its own inside.
    help_button()->click();
    ASSERT_TRUE(panel->popover);
    testing::pump(20);
    {
      const QImage under = shot();
      const QImage popover = panel->popover->grab().toImage();
      const QColor window = panel->panel->palette().color(QPalette::Window);
      double weakest = 21;
      std::string weakestAt;
      int measured = 0;
      for (int y = 4; y < popover.height() - 4; ++y) {
        const QPoint behind = panel->panel->mapFromGlobal(panel->popover->mapToGlobal(QPoint(0, y)) - QPoint(1, 0));
        // Against the panel's background; its controls and texts behind the edge vary.
        if (!under.rect().contains(behind) || under.pixelColor(behind) != window) continue;
        const QColor edge = popover.pixelColor(0, y);
        const double r = std::min(testing::contrast_ratio(edge, under.pixelColor(behind)),
                                  testing::contrast_ratio(edge, popover.pixelColor(3, y)));
        if (r < weakest) {
          weakest = r;
          weakestAt = "edge " + edge.name().toStdString() + " behind " + under.pixelColor(behind).name().toStdString() +
                      " inside " + popover.pixelColor(3, y).name().toStdString() + " y " + std::to_string(y);
        }
        ++measured;
      }
      EXPECT_GT(measured, 100) << "the popover lies over the panel";
      EXPECT_GE(weakest, 3.0) << "popover edge: " << weakestAt;
    }
    // The text of the help popover and of the skipped categories' one takes the focus at once;
    // its ring runs around it.
    auto* text = panel->popover->findChild<QTextEdit*>("popoverText");
    check_ring("help text", panel->popover, text, kFocusRingMargin);
    panel->availability[panel->optionButtons.front().first.kind] = "No premarket session today.";
    panel->showOmissions();
    ASSERT_TRUE(panel->popover);
    testing::pump(20);
    text = panel->popover->findChild<QTextEdit*>("popoverText");
    check_ring("skipped categories text", panel->popover, text, kFocusRingMargin);
    panel->availability.clear();
    // A failed action's message, shown in a popover of its own (in mini mode it is the only place).
    panel->showActionFailure("Chart changed during drawing", false);
    ASSERT_TRUE(panel->popover);
    testing::pump(20);
    text = panel->popover->findChild<QTextEdit*>("failureText");
    ASSERT_TRUE(text);
    check_ring("failed action's text", panel->popover, text, kFocusRingMargin);

    // The settings popover: the appearance switch's track, and the focus of its controls.
    panel->showSettings();
    ASSERT_TRUE(panel->popover);
    testing::pump(20);
    auto* appearance = panel->popover->findChild<BlueTabs*>("appearanceSwitch");
    ASSERT_TRUE(appearance);
    check_track_edges(appearance, "appearance switch track");
    QWidget* settingsPopover = panel->popover;
    check_focus_chain(settingsPopover, appearance, 3, [](QWidget* w) {
      return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
    });
    panel->showLegend();  // taller than the offscreen screen: it scrolls
    ASSERT_TRUE(panel->popover);
    testing::pump(20);
    auto* legendScroll = panel->popover->findChild<QScrollArea*>("popoverScroll");
    ASSERT_TRUE(legendScroll);
    EXPECT_GE(thumb_contrast(legendScroll->verticalScrollBar()), 3.0) << "legend thumb";
    check_ring("legend", panel->popover, legendScroll, kFocusRingMargin);
    panel->popover->close();
    testing::pump(20);

    // Scroll-bar thumbs of the category list, the table and the details.
    EXPECT_GE(thumb_contrast(panel->filterScroll->verticalScrollBar()), 3.0) << "category list thumb";
    std::string many = R"({"connected": true, "scope": "s", "levels": [)";
    for (int i = 0; i < 30; ++i) many += std::string(i ? ", " : "") + R"({"price": )" + std::to_string(100 + i) + R"(, "label": "L", "explanation": "x"})";
    many += "]}";
    panel->applySnapshot(Json::parse(many), false);
    panel->tabs->setSelectedSegment(1);
    panel->changeTab();
    panel->table->selectRow(0);
    std::string longText;
    for (int i = 0; i < 40; ++i) longText += "A line of the level's explanation.\n";
    panel->detailText->setPlainText(QString::fromStdString(longText));
    testing::pump(20);
    ASSERT_GT(panel->table->verticalScrollBar()->maximum(), 0);
    ASSERT_GT(panel->detailText->verticalScrollBar()->maximum(), 0);
    EXPECT_GE(thumb_contrast(panel->table->verticalScrollBar()), 3.0) << "table thumb";
    EXPECT_GE(thumb_contrast(panel->detailText->verticalScrollBar()), 3.0) << "details thumb";
    // The table and the details take the focus too.
    for (QWidget* w : {static_cast<QWidget*>(panel->table), static_cast<QWidget*>(panel->detailText)}) {
      SCOPED_TRACE(w->objectName().toStdString());
      w->setFocus(Qt::TabFocusReason);
      const QImage focused = shot();
      w->clearFocus();
      const QImage plain = shot();
      EXPECT_GE(indicator_pixels(focused, plain, in_window(w).adjusted(-3, -3, 3, 3)), w->height());
    }
    // "Close details" ⓧ, shown with the details.
    panel->closeDetailsButton->setFocus(Qt::TabFocusReason);
    check_ring("close details", panel->panel, panel->closeDetailsButton);
    panel->tabs->setSelectedSegment(0);
    panel->changeTab();
  }

  TempDir dir;
  FakeWorker worker;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<LevelPanel> panel;
};

TEST_P(ContrastTest, FocusIndicatorsPopoverEdgesThumbsAndTracks) {
  check_focus_and_outlines("at start");
  settings->setValue("panelTheme", GetParam() ? "dark" : "light");
  panel->applyTheme();
  check_focus_and_outlines("after a switch");
}

TEST_P(ContrastTest, AtStartAndAfterEachSwitch) {
  check_all("at start");
  settings->setValue("panelTheme", GetParam() ? "dark" : "light");
  panel->applyTheme();
  check_all("after a switch");
  settings->setValue("panelTheme", GetParam() ? "light" : "dark");
  panel->applyTheme();
  check_all("after switching back");
}

INSTANTIATE_TEST_SUITE_P(Themes, ContrastTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LightAtStart" : "DarkAtStart"; });

}  // namespace
}  // namespace qv::panel
