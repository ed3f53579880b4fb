// Contrast of the panel as rendered, in both themes, at start and after a switch: text reaches
// 4.5:1 against what lies behind it, symbols and control outlines 3:1.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/platform/settings.h"
#include "panel/test_support.h"

namespace qv::panel {
namespace {

using testing::FakeWorker;
using testing::Ink;
using testing::TempDir;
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

  TempDir dir;
  FakeWorker worker;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<LevelPanel> panel;
};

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
