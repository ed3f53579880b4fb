// The popovers, the settings and the disclosure, the appearance switch with the drawing theme
// sync, and the connection button, on a launched panel with the fake worker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTextEdit>
#include <QTimer>

#include "panel/connection_fakes.h"
#include "panel/controls.h"
#include "panel/disclosure.h"
#include "panel/level_panel.h"
#include "panel/platform/frames.h"
#include "panel/platform/settings.h"
#include "panel/test_support.h"
#include "panel/ui_text.h"

namespace qv::panel {
namespace {

using testing::FakeWorker;
using testing::TempDir;
using testing::wait_until;

// Fixture that launches a LevelPanel against a FakeWorker, with settings in which the trading-risk
// disclosure is already acknowledged, so each test starts with built checkboxes and a running
// panel. Tests feed chart documents through applySnapshot, open popovers through the panel's show
// and change methods, and read titles and texts back by object name. tagOf maps a category kind to
// its index in optionButtons, which is the tag the help methods take. themeCalls narrows the
// worker's recorded command lines to the recolouring runs. Members are destroyed in reverse
// declaration order, so the panel goes before the settings, worker and directory it was built
// from.
class PopoverTest : public ::testing::Test {
 protected:
  // A fatal failure inside SetUp skips the test body, so no test runs against a panel whose launch
  // failed.
  void SetUp() override {
    settings = testing::acknowledged_settings(dir);
    panel = std::make_unique<LevelPanel>(*settings);
    ASSERT_TRUE(testing::launch_with(*panel, worker));
  }
  // fromDraw is false: each document is applied as if it came from the feed, not as the result of
  // a Draw run.
  void apply(const std::string& text) { panel->applySnapshot(Json::parse(text), false); }
  QString popoverTitle() const {
    // The three popover kinds name their title label differently; the first label found wins, and
    // the "(none)" and "(untitled)" results let a comparison fail with a readable value.
    if (!panel->popover) return "(none)";
    for (const char* name : {"popoverTitle", "legendTitle", "settingsTitle"}) {
      if (auto* l = panel->popover->findChild<QLabel*>(name)) return l->text();
    }
    return "(untitled)";
  }
  // Precondition: a popover holding a QTextEdit named popoverText is open.
  QString popoverText() const { return panel->popover->findChild<QTextEdit*>("popoverText")->toPlainText(); }
  int tagOf(const std::string& kind) const {
    // Linear search in checkbox order; returns the first index whose kind matches, or -1 when no
    // checkbox has that kind.
    for (size_t i = 0; i < panel->optionButtons.size(); ++i) {
      if (panel->optionButtons[i].first.kind == kind) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<std::vector<std::string>> themeCalls() const {
    std::vector<std::vector<std::string>> out;
    // Keeps whole command lines whose first element contains level_theme anywhere, so index 0 is
    // the program name and the arguments follow.
    for (const auto& call : worker.calls()) {
      if (!call.empty() && call[0].find("level_theme") != std::string::npos) out.push_back(call);
    }
    return out;
  }

  // Declared first so it outlives the settings file and everything else written inside it.
  TempDir dir;
  FakeWorker worker;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<LevelPanel> panel;
};

TEST_F(PopoverTest, CategoryHelpAndSkippedCategories) {
  const auto& [first, firstBox] = panel->optionButtons.at(0);
  const auto& [third, thirdBox] = panel->optionButtons.at(2);
  // The availability map names the third category, an unknown kind and the first category, in an
  // order unlike the panel's, so the omissions text below checks both filtering and reordering.
  const std::string chart = R"({"scope": "s", "levels": [], "availability": {")" + third.kind +
                            R"(": "No bars.", "no_such_kind": "x", ")" + first.kind + R"(": "Closed."}})";
  apply(chart);
  // The second category has no availability entry, so its text ends after the appearance
  // paragraph.
  panel->showCategoryHelp(tagOf(panel->optionButtons.at(1).first.kind));
  const Category& second = panel->optionButtons.at(1).first;
  EXPECT_EQ(popoverTitle().toStdString(), second.title);
  EXPECT_EQ(popoverText().toStdString(), second.explanation + "\n\nAppearance: " + second.appearance);
  // QPointer turns null if the old popover widget is deleted, so the check below accepts either
  // deletion or hiding.
  QPointer<QWidget> help = panel->popover;

  panel->showCategoryHelp(0);
  EXPECT_TRUE(help.isNull() || !help->isVisible());  // the previous popover is closed
  // With an availability entry, a "Last Draw:" paragraph with the reason follows the appearance
  // paragraph.
  EXPECT_EQ(popoverText().toStdString(),
            first.explanation + "\n\nAppearance: " + first.appearance + "\n\nLast Draw: Closed.");
  // Frames are measured from the bottom-left: y 199 plus the title's height of 23 ends 12 below
  // the popover's top at 234.
  EXPECT_EQ(bottom_left_frame(panel->popover->findChild<QLabel*>("popoverTitle")), QRect(14, 199, 288, 23));
  EXPECT_EQ(panel->popover->size(), QSize(316, 234));
  // A click on the help button opens the popover to the left of that button.
  QPushButton* helpButton = nullptr;
  // The help button carries the same tag as its category and is told apart from other buttons by
  // an accessible name starting with "Explain ".
  for (QPushButton* b : panel->filters->findChildren<QPushButton*>()) {
    if (b->property("tag").toInt() == 2 && b->accessibleName().startsWith("Explain ")) helpButton = b;
  }
  ASSERT_TRUE(helpButton);
  helpButton->click();
  EXPECT_EQ(popoverTitle().toStdString(), third.title);
  // (The offscreen platform may add a small window margin.)
  EXPECT_NEAR(panel->popover->geometry().right() + 1, helpButton->mapToGlobal(QPoint(0, 0)).x(), 3);
  panel->showCategoryHelp(0);
  // The popover of tag 0 stays after 9999, so an unknown tag neither closes nor replaces it.
  panel->showCategoryHelp(9999);  // a tag outside the list is ignored
  EXPECT_EQ(popoverTitle().toStdString(), first.title);

  // Panel order, not the map's; a kind without a checkbox is left out.
  panel->showOmissions();
  // Entries are each a title and a reason on two lines, separated by blank lines: first before
  // third as the checkboxes run, and no_such_kind dropped.
  EXPECT_EQ(popoverTitle(), "Skipped on the last Draw");
  EXPECT_EQ(popoverText().toStdString(), first.title + "\nClosed.\n\n" + third.title + "\nNo bars.");
}

// Rows are 52 high with two lines of explanation; a longer explanation grows its row, so every
// text shows whole; the popover stays inside the screen's visible area and scrolls when taller.
TEST_F(PopoverTest, LegendRowsAndColours) {
  // At least two rows are needed because row 1 receives the long explanation below.
  const int n = static_cast<int>(panel->catalog->legend.size());
  ASSERT_GT(n, 1);
  // A second row whose explanation needs several lines.
  panel->catalog->legend[1].explanation =
      "Thin orange ray: dotted with two anchors, solid after a third rejection. Broken rays are gray "
      "and dashed. The ray starts at the first anchor and runs to the right edge of the chart.";
  panel->showLegend();
  ASSERT_TRUE(panel->popover);
  EXPECT_EQ(popoverTitle(), "Drawing styles");
  const QRect area = panel->popover->screen()->availableGeometry();
  EXPECT_TRUE(area.contains(panel->popover->geometry()));
  // The views' own frame: the popover, or the document that scrolls inside it.
  QWidget* document = panel->popover->findChild<QWidget*>("popoverDocument");
  // Falls back to the popover itself when nothing scrolls inside it, though the assertions below
  // then require the document.
  QWidget* view = document ? document : panel->popover.data();
  const int H = view->height();
  // The offscreen screen is lower than the legend: it scrolls through all of it.
  ASSERT_GT(H, area.height());
  ASSERT_TRUE(document);
  EXPECT_EQ(panel->popover->height(), area.height());
  auto* scroll = panel->popover->findChild<QScrollArea*>("popoverScroll");
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->widget(), document);
  // A scrolled document's largest offset is its own height minus the viewport's height.
  EXPECT_EQ(scroll->verticalScrollBar()->maximum(), H - scroll->viewport()->height());
  const QList<QLabel*> names = panel->popover->findChildren<QLabel*>("legendName");
  const QList<QLabel*> explanations = panel->popover->findChildren<QLabel*>("legendExplanation");
  const QList<LineSample*> samples = panel->popover->findChildren<LineSample*>("legendSample");
  ASSERT_EQ(names.size(), n);
  ASSERT_EQ(explanations.size(), n);
  // Row 0's name sits at 48; a row whose explanation fits in 30 advances the next name by 52, and
  // one needing 44 advances it by 52 + 14 = 66, with 14 added to grown.
  int nameTop = 48;  // from the top; row i's name is 52 below row i - 1's, plus what that grew
  int grown = 0;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(names[i]->text().toStdString());
    // heightForWidth(258) is the height the text needs at the column width; anything beyond the
    // 30-pixel base is that row's growth.
    const int whole = explanations[i]->heightForWidth(258);
    const int extra = std::max(0, whole - 30);
    grown += extra;
    EXPECT_EQ(names[i]->geometry(), QRect(88, nameTop, 258, 18));
    EXPECT_EQ(samples[i]->geometry(), QRect(14, nameTop + 14, 60, 16));
    EXPECT_EQ(explanations[i]->geometry(), QRect(88, nameTop + 18, 258, 30 + extra));
    EXPECT_GE(explanations[i]->height(), whole) << "the explanation shows whole";
    nameTop += 52 + extra;
  }
  auto* footer = panel->popover->findChild<QLabel*>("legendFooter");
  EXPECT_GE(footer->height(), footer->heightForWidth(332));
  EXPECT_GE(footer->geometry().top(), explanations.last()->geometry().bottom());
  // Document height: 52 per row, 140 fixed, all row growth, and the footer's height above 70. For
  // 5 rows, 14 grown and a 70-high footer: 260 + 140 + 14 + 0 = 414.
  EXPECT_EQ(H, 52 * n + 140 + grown + (footer->height() - 70));
  EXPECT_GT(explanations[1]->height(), 30) << "the long explanation's row grew";
  const StyleLegend& row = panel->catalog->legend.front();
  EXPECT_EQ(names.first()->text().toStdString(), row.title);
  // The sample's accessible name is the row's explanation, not its title.
  EXPECT_EQ(samples.first()->accessibleName().toStdString(), row.explanation);
  EXPECT_EQ(samples.first()->linestyle(), row.linestyle);
  ASSERT_EQ(samples.first()->colors().size(), row.colors.size());
  // Sample colours pass through panel->color, so they follow the active theme's mapping.
  EXPECT_EQ(samples.first()->colors().front(), panel->color(row.colors.front()));
  EXPECT_EQ(bottom_left_frame(panel->popover->findChild<QLabel*>("legendFooter")), QRect(14, 12, 332, 70));

  // In the light theme colours go through the catalog's light map, whatever their letter case.
  ASSERT_FALSE(panel->catalog->lightColors.empty());
  // The first dark/light pair is upper-cased: under the default dark theme the colour comes back
  // as the dark one, and once panelTheme is light the lookup still matches despite the case and
  // returns the mapped colour.
  const auto& [darkColour, lightColour] = *panel->catalog->lightColors.begin();
  std::string upper = darkColour;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(panel->color(upper), QColor(QString::fromStdString(darkColour)));
  settings->setValue("panelTheme", "light");
  EXPECT_EQ(panel->color(upper), QColor(QString::fromStdString(lightColour)));
  // "#" cannot be parsed as a colour and comes back as mid gray 0x88 in each channel.
  EXPECT_EQ(panel->color("#"), QColor(0x88, 0x88, 0x88));
}

TEST_F(PopoverTest, SettingsReflectTheStoreAndStoreTheChoices) {
  // Stored before the popover opens, so the checkbox must read it from the store.
  settings->setValue("startTradingViewWhenQuorvaneOpens", true);
  panel->showSettings();
  ASSERT_TRUE(panel->popover);
  EXPECT_EQ(panel->popover->size(), QSize(314, 155));
  auto* autoOpen = panel->popover->findChild<BlueCheckbox*>("autoOpenCheckbox");
  auto* clearAll = panel->popover->findChild<BlueCheckbox*>("clearUnownedCheckbox");
  auto* appearance = panel->popover->findChild<BlueTabs*>("appearanceSwitch");
  EXPECT_EQ(autoOpen->text(), "Start TradingView when Quorvane opens");
  EXPECT_TRUE(autoOpen->isChecked());
  EXPECT_FALSE(clearAll->isChecked());
  // Segment 1 is dark and segment 0 light; with no panelTheme stored the switch shows dark.
  EXPECT_EQ(appearance->selectedSegment(), 1);
  EXPECT_EQ(bottom_left_frame(appearance), QRect(138, 79, 162, 27));
  EXPECT_EQ(bottom_left_frame(clearAll), QRect(14, 14, 286, 24));
  clearAll->click();
  autoOpen->click();
  // Each click writes straight to settings; there is no separate apply step.
  EXPECT_TRUE(settings->boolValue("includeUnownedDrawingsWhenClearing"));
  EXPECT_FALSE(settings->boolValue("startTradingViewWhenQuorvaneOpens"));

  // Choosing the segment already in use changes nothing and leaves the popover open.
  emit appearance->activated(1);
  EXPECT_TRUE(panel->popover);
  // panelTheme stays unset rather than being written as dark, which the empty optional from
  // textValue shows.
  EXPECT_FALSE(settings->textValue("panelTheme"));

  // Changed elsewhere: the next opening shows it. Toggling mini closes the popover.
  settings->setValue("includeUnownedDrawingsWhenClearing", false);
  panel->showSettings();
  EXPECT_FALSE(panel->popover->findChild<BlueCheckbox*>("clearUnownedCheckbox")->isChecked());
  // Both checks run on a reopened popover, showing it reads the store afresh each time it opens.
  panel->miniModeButton->click();
  EXPECT_FALSE(panel->popover);

  // While an action runs the switch is disabled.
  panel->busy = true;
  panel->showSettings();
  EXPECT_FALSE(panel->popover->findChild<BlueTabs*>("appearanceSwitch")->isEnabled());
  // Reset so the rest of the test and the fixture's teardown find the panel idle.
  panel->busy = false;
}

// Answers the next application-modal dialog with the button titled `title`.
void answer_dialog(const QString& title) {
  // The zero-delay timer runs inside the modal dialog's own event loop, after allowDraw has shown
  // the box; a direct call here would find no dialog. When no button has the title, nothing is
  // clicked and the dialog stays open.
  QTimer::singleShot(0, [title] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Before you use Quorvane");
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == title) b->click();
    }
  });
}

TEST(TradingRiskDisclosure, AcknowledgedOnceBeforeTheFirstDraw) {
  TempDir dir;
  Settings settings(QString::fromStdString((dir.path() / "d.json").string()));
  // Stored versions 2 and 1 both pass without any dialog, so anything at or above the current
  // version counts as acknowledged.
  for (qint64 stored : {qint64{2}, qint64{1}}) {
    settings.setValue("acknowledgedTradingRiskDisclosureVersion", stored);
    EXPECT_TRUE(TradingRiskDisclosure::allowDraw(settings));  // no dialog at all
  }
  // 0 and -1 both prompt; Cancel returns false and leaves the stored value as it was.
  for (qint64 stored : {qint64{0}, qint64{-1}}) {
    settings.setValue("acknowledgedTradingRiskDisclosureVersion", stored);
    answer_dialog("Cancel");
    EXPECT_FALSE(TradingRiskDisclosure::allowDraw(settings));
    EXPECT_EQ(settings.integerValue("acknowledgedTradingRiskDisclosureVersion"), stored);
  }
  // Accepting stores 1, the version the dialog acknowledges.
  answer_dialog("I understand");
  EXPECT_TRUE(TradingRiskDisclosure::allowDraw(settings));
  EXPECT_EQ(settings.integerValue("acknowledgedTradingRiskDisclosureVersion"), 1);
  // Three paragraphs: exactly two blank-line separators and no trailing newline.
  EXPECT_EQ(TradingRiskDisclosure::text().count("\n\n"), 2);
  EXPECT_FALSE(TradingRiskDisclosure::text().endsWith("\n"));
}

TEST_F(PopoverTest, DeclinedDisclosureStartsNoDraw) {
  // Without the key, the next Draw must show the disclosure first.
  settings->remove("acknowledgedTradingRiskDisclosureVersion");
  apply(R"({"connected": true, "scope": "s", "levels": []})");
  answer_dialog("Cancel");
  // started() counts runner launches; an unchanged count after drawLevels shows that Cancel
  // launched nothing.
  const int runs = panel->runner->started();
  panel->drawLevels();
  EXPECT_EQ(panel->runner->started(), runs);
  EXPECT_FALSE(panel->busy);
}

// A connected chart whose drawings carry the dark theme and has_theme_sources true; a panel in
// light applies it by starting a recolouring run.
const char* kChart = R"({"connected": true, "scope": "u|AAPL|pane:0", "symbol": "AAPL",
  "levels": [{"price": 10, "label": "A", "entity_id": "a"}], "drawing_theme": "dark", "has_theme_sources": true})";

TEST_F(PopoverTest, AppearanceWithoutAChartOnlyChangesThePanel) {
  // No chart has been applied, so the appearance change only saves the theme: segment 0 is light,
  // written as theme.json in the worker's panel directory.
  const int runs = panel->runner->started();
  panel->changeAppearance(0);
  EXPECT_TRUE(panel->lightTheme());
  EXPECT_EQ(testing::read_file(std::filesystem::path(worker.config().panelDirectory()) / "theme.json"),
            R"({"theme":"light"})");
  EXPECT_EQ(panel->runner->started(), runs) << "no recolouring run";
  EXPECT_FALSE(panel->busy);
}

TEST_F(PopoverTest, AppearanceSwitchRecoloursTheDrawings) {
  // Sets the reply for level_theme runs: one drawing changed, now light.
  worker.answer("level_theme", R"({"scope": "u|AAPL|pane:0", "changed": 1, "drawing_theme": "light"})");
  apply(kChart);
  // Busy: nothing changes, not even the saved theme.
  panel->busy = true;
  // While busy the call returns before saving anything.
  panel->changeAppearance(0);
  EXPECT_FALSE(settings->textValue("panelTheme"));
  panel->busy = false;

  // Light, dark, light: each segment differs from the one before, so each starts one run, during
  // which the status shows the updating message and Draw is disabled.
  for (int segment : {0, 1, 0}) {
    panel->changeAppearance(segment);
    EXPECT_TRUE(panel->busy);
    EXPECT_EQ(panel->status->text(), "Updating drawing colors…");
    EXPECT_FALSE(panel->draw->isEnabled());
    ASSERT_TRUE(wait_until([&] { return !panel->busy; }));
  }
  const auto calls = themeCalls();
  ASSERT_EQ(calls.size(), 3u);
  // Arguments after the program name: the chosen theme and the scope of the applied chart.
  EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 1, calls[0].end()),
            (std::vector<std::string>{"--theme", "light", "--scope", "u|AAPL|pane:0"}));
  // Index 2 is the value after --theme; the second switch asked for dark.
  EXPECT_EQ(calls[1][2], "dark");
  EXPECT_FALSE(panel->actionError);
  EXPECT_TRUE(panel->draw->isEnabled());
}

TEST_F(PopoverTest, FailedRecolouringIsNotRepeated) {
  // Exit code 1 with a traceback; the status line below shows only the text after "RuntimeError:
  // ".
  worker.answer("level_theme", "", 1, "Traceback\nRuntimeError: Chart levels changed while applying the drawing theme\n");
  settings->setValue("panelTheme", "light");
  const int runs = panel->runner->started();
  apply(kChart);  // the drawings carry the dark theme: the panel recolours them
  ASSERT_TRUE(wait_until([&] { return !panel->busy; }));
  EXPECT_EQ(panel->status->text(), "Chart levels changed while applying the drawing theme");
  EXPECT_EQ(panel->status->palette().color(QPalette::WindowText), systemRed(panel->status));
  // The same scope and theme start nothing more: runs rises by one in all, because
  // lastThemeAttempt remembers the failed pair.
  apply(kChart);
  apply(kChart);
  EXPECT_EQ(panel->runner->started(), runs + 1);
  EXPECT_FALSE(panel->busy);
  EXPECT_EQ(themeCalls().size(), 1u);
  // The remembered key is the scope and the theme joined by "|".
  EXPECT_EQ(panel->lastThemeAttempt, "u|AAPL|pane:0|light");
  // A document in the panel's theme clears the memory.
  apply(R"({"connected": true, "scope": "u|AAPL|pane:0", "levels": [{"price": 10, "label": "A"}], "drawing_theme": "light"})");
  EXPECT_FALSE(panel->lastThemeAttempt);
}

TEST_F(PopoverTest, ConnectionButtonOpensAndConfirmsARestart) {
  using Kind = TradingViewConnection::Kind;
  // Fakes record launches and terminations instead of performing them, and the clock is the
  // fake's.
  auto workspace = std::make_shared<testing::FakeWorkspace>();
  auto probe = std::make_shared<testing::FakeProbe>();
  auto clock = std::make_shared<testing::FakeClock>();
  panel->tradingView.usePlatform(workspace, probe, clock);
  panel->tradingView.setState({Kind::closed, 0});
  // From closed, a click launches once and moves the connection to waiting.
  panel->connectionButton->click();
  EXPECT_EQ(workspace->launches.size(), 1u);
  EXPECT_EQ(panel->tradingView.state().kind, Kind::waiting);

  // The number carried with restart is what terminate later receives.
  panel->tradingView.setState({Kind::restart, 500});
  EXPECT_EQ(panel->connectionButton->text(), "Restart TradingView…");
  panel->connectTradingView();
  ASSERT_TRUE(panel->showsSheet());
  QMessageBox* sheet = panel->sheet;
  EXPECT_EQ(sheet->text(), "Restart TradingView to connect?");
  ASSERT_EQ(sheet->buttons().size(), 2);
  // Later is the default button, so Return does not restart.
  EXPECT_EQ(sheet->defaultButton()->text(), "Later");
  panel->connectTradingView();  // a sheet is already shown: nothing more
  QAbstractButton* restartNow = nullptr;
  for (QAbstractButton* b : sheet->buttons()) {
    if (b->text() == "Restart now") restartNow = b;
  }
  ASSERT_TRUE(restartNow);
  // The fake then does not quit on request, and the restart goes on to terminate, recorded as 500.
  workspace->quitsWhenAsked = false;
  restartNow->click();
  EXPECT_TRUE(wait_until([&] { return !panel->showsSheet(); }));
  EXPECT_EQ(workspace->terminated, std::vector<qint32>{500});
  EXPECT_EQ(panel->tradingView.state().kind, Kind::restarting);
  EXPECT_EQ(panel->connectionButton->text(), "Restarting TradingView…");
  // Stops the connection, left in restarting, before the panel is destroyed.
  panel->tradingView.stop();
}

}  // namespace
}  // namespace qv::panel
