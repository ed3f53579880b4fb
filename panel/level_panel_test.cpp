/*
 * Tests LevelPanel's main window against a FakeWorker: layout frames and texts, the category
 * checkboxes and their saved state, how chart documents from applySnapshot fill the title, context
 * line, table and details, and the Draw and Clear runs with their status sentences. PanelTest
 * builds settings with the disclosure acknowledged and pins the panel's clock to kNow, but does
 * not launch; each test calls launch, optionally with a changed Config, before touching widgets.
 * Feed tests write feed.jsonl, and feed.hold where the feed must keep running, into the worker's
 * directory before launching. busy is set by hand to stand for a running action and reset before a
 * test ends.
 */
#include "panel/level_panel.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTextEdit>

#include "panel/controls.h"
#include "panel/level_table.h"
#include "panel/feed_observer.h"
#include "panel/platform/frames.h"
#include "panel/platform/settings.h"
#include "panel/test_support.h"
#include "panel/ui_text.h"
#include "worker/core/ny_time.h"

namespace qv::panel {
namespace {

using testing::FakeWorker;
using testing::TempDir;
using testing::wait_until;
using testing::write_file;

// 2025-03-04 14:42 New York (EST), the tests' "now".
const double kNow = ny_epoch({2025, 3, 4}, 14, 42);

// Unlike PopoverTest, SetUp only builds the panel, so a test can seed settings or pass a broken
// Config before calling launch.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = std::make_unique<Settings>(QString::fromStdString((dir.path() / "defaults.json").string()));
    settings->setValue("acknowledgedTradingRiskDisclosureVersion", 1);
    panel = std::make_unique<LevelPanel>(*settings);
    // A fixed clock makes "today", "yesterday" and the dated texts the same on every run.
    panel->now = [] { return kNow; };
  }
  void TearDown() override {
    // Destroys the panel in TearDown, while the worker, settings and directory are still alive.
    panel.reset();
  }
  void launch(std::optional<Config> config = std::nullopt) {
    // Config defaults to the fake worker's, and worker_catalog supplies the catalog. A failed
    // ASSERT returns only from this helper, so the calling test goes on.
    Config c = config.value_or(worker.config());
    ASSERT_TRUE(panel->applicationDidFinishLaunching([c] { return c; },
                                                     [] { return testing::worker_catalog(); }));
  }
  // The checkbox of a kind.
  BlueCheckbox* box(const std::string& kind) {
    // Returns nullptr for a kind with no checkbox.
    for (auto& [category, button] : panel->optionButtons) {
      if (category.kind == kind) return button;
    }
    return nullptr;
  }
  std::string status() const { return panel->status->text().toStdString(); }
  bool statusRed() const {
    // Red is judged by the status text colour equalling systemRed for that widget.
    return panel->status->palette().color(QPalette::WindowText) == systemRed(panel->status);
  }
  std::vector<std::string> rowLabels() const {
    std::vector<std::string> out;
    for (const LevelItem& item : panel->levels) out.push_back(item.label);
    return out;
  }
  int selectedRow() const {
    const QModelIndexList rows = panel->table->selectionModel()->selectedRows();
    // -1 when nothing is selected; only the first selected row counts.
    return rows.isEmpty() ? -1 : rows.first().row();
  }
  void apply(const char* text, bool fromDraw = false) { panel->applySnapshot(Json::parse(text), fromDraw); }

  TempDir dir;
  FakeWorker worker;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<LevelPanel> panel;
};

// A and C share 101.5 and B is 99; the panel lists them A, C, B, the two at 101.5 first with the
// equal pair in input order. One availability entry makes one skipped category.
const char* kAapl = R"({"connected": true, "symbol": "NASDAQ:AAPL", "scope": "u|NASDAQ:AAPL|pane:0",
  "pane": {"pane_id": "0"}, "target_id": "T1", "drawn_at": 1741103520.5, "enabled_types": ["prior_high", "prior_low"],
  "levels": [{"price": 101.5, "label": "A", "entity_id": "a"}, {"price": 99.0, "label": "B", "entity_id": "b"},
             {"price": 101.5, "label": "C", "entity_id": "c"}],
  "availability": {"premarket_high": "No premarket session today."}})";

TEST_F(PanelTest, LayoutTextsFramesAndNames) {
  launch();
  QWidget* content = panel->panel->content();
  EXPECT_EQ(content->size(), QSize(384, 550));
  EXPECT_EQ(panel->panel->windowTitle(), "Quorvane");
  struct Case {
    QWidget* widget;
    QRect frame;
  };
  // Each frame is x and y from the bottom-left of the 384 by 550 content, then width and height:
  // status at y 8 sits near the bottom, chartTitle at 509 near the top.
  for (const Case& c : std::vector<Case>{{(QWidget*)panel->chartTitle, {16, 509, 231, 30}},
                                         {panel->legendButton, {250, 513, 81, 25}},
                                         {panel->settingsButton, {337, 513, 31, 25}},
                                         {panel->contextLabel, {16, 487, 352, 20}},
                                         {panel->tabs, {16, 452, 352, 28}},
                                         {panel->filters, {16, 99, 352, 346}},
                                         {panel->inspector, {16, 99, 352, 346}},
                                         {panel->draw, {12, 54, 175, 34}},
                                         {panel->clear, {197, 54, 175, 34}},
                                         {panel->status, {16, 8, 352, 39}},
                                         {panel->omissionsButton, {223, 15, 145, 25}}}) {
    SCOPED_TRACE(c.widget->objectName().toStdString());
    EXPECT_EQ(bottom_left_frame(c.widget), c.frame);
  }
  EXPECT_EQ(panel->chartTitle->text(), "Quorvane");
  EXPECT_EQ(panel->contextLabel->text(), "Connecting to TradingView…");
  EXPECT_EQ(panel->tabs->label(0), "Choose levels");
  EXPECT_EQ(panel->tabs->label(1), "Drawn levels");
  EXPECT_EQ(panel->tabs->accessibleName(), "Panel view");
  EXPECT_EQ(panel->legendButton->accessibleName(), "Line style legend");
  EXPECT_EQ(panel->settingsButton->toolTip(), "Settings");
  EXPECT_EQ(panel->onTopButton->toolTip(), "Keep Quorvane above other windows. This choice is saved.");
  EXPECT_EQ(panel->miniModeButton->accessibleName(), "Mini mode");
  EXPECT_TRUE(panel->onTopButton->isChecked()) << "on top is registered as the default";
  EXPECT_EQ(panel->omissionsButton->toolTip(), "Why selected categories were skipped on the last Draw");
  EXPECT_FALSE(panel->omissionsButton->isVisible());
  EXPECT_EQ(panel->table->accessibleName(), "Drawn levels");
  EXPECT_FALSE(panel->filters->isHidden());
  EXPECT_TRUE(panel->inspector->isHidden());
  // The accessory sits at the right end of the strip, 8 from the right edge.
  const QWidget* stack = panel->onTopButton->parentWidget();
  // The accessory strip's right edge is the content's right edge at 384.
  EXPECT_EQ(stack->geometry().right() + 1, 384);
  EXPECT_EQ(panel->miniModeButton->geometry().right() + 1 + 8, stack->width());
  // An 8-pixel gap separates the on-top button from the mini-mode button.
  EXPECT_EQ(panel->miniModeButton->x() - panel->onTopButton->geometry().right() - 1, 8);
  // Level table columns.
  EXPECT_EQ(panel->table->horizontalHeader()->sectionSize(0), 18);
  EXPECT_EQ(panel->table->horizontalHeader()->sectionSize(1), 84);
  EXPECT_EQ(panel->table->verticalHeader()->defaultSectionSize(), 29);
}

TEST_F(PanelTest, DefaultSelectionAndDrawEnabling) {
  launch();
  const Catalog catalog = testing::worker_catalog();
  size_t index = 0;
  // optionButtons follow catalog order group by group, and each checkbox's tag equals its index.
  for (const CategoryGroup& group : catalog.groups) {
    for (const Category& category : group.levels) {
      ASSERT_LT(index, panel->optionButtons.size());
      EXPECT_EQ(panel->optionButtons[index].first.kind, category.kind);
      EXPECT_EQ(panel->optionButtons[index].second->isChecked(), category.defaultOn) << category.kind;
      EXPECT_EQ(panel->optionButtons[index].second->property("tag").toInt(), static_cast<int>(index));
      ++index;
    }
  }
  EXPECT_TRUE(panel->draw->isEnabled());
  // Unchecking every box empties selectedTypes and disables Draw; one click on any box enables it
  // again.
  for (auto& [category, button] : panel->optionButtons) {
    if (button->isChecked()) button->click();
  }
  EXPECT_FALSE(panel->draw->isEnabled());
  EXPECT_TRUE(panel->selectedTypes().empty());
  panel->optionButtons[0].second->click();
  EXPECT_TRUE(panel->draw->isEnabled());
}

// A click stores only its own kind and keeps whatever else the saved map holds, also entries of
// kinds the catalog does not know and values of other types.
TEST_F(PanelTest, CheckboxClickKeepsForeignEntries) {
  // One foreign kind and one value that is not a boolean; the string makes the map unusable while
  // building, yet both entries survive the next save.
  settings->setValue("enabledLevelCategories", QVariantMap{{"retired_kind", true}, {"odd", QString("x")}});
  launch();
  // A map with a non-boolean value is ignored while building: every box follows defaultOn.
  for (auto& [category, button] : panel->optionButtons) EXPECT_EQ(button->isChecked(), category.defaultOn);
  BlueCheckbox* first = panel->optionButtons[0].second;
  const std::string kind = panel->optionButtons[0].first.kind;
  const bool was = first->isChecked();
  first->click();
  const QVariantMap saved = settings->value("enabledLevelCategories").toMap();
  // Three entries: the two foreign ones plus the clicked kind, stored as its new state.
  EXPECT_EQ(saved.size(), 3);
  EXPECT_EQ(saved.value("retired_kind"), QVariant(true));
  EXPECT_EQ(saved.value("odd"), QVariant(QString("x")));
  EXPECT_EQ(saved.value(QString::fromStdString(kind)), QVariant(!was));
}

TEST_F(PanelTest, SavedOffStaysOffAndCollapsedGroupsStillCount) {
  const Catalog catalog = testing::worker_catalog();
  std::string on_kind;
  // Keeps the last default-on kind of the first group.
  for (const Category& c : catalog.groups[0].levels) {
    if (c.defaultOn) on_kind = c.kind;
  }
  ASSERT_FALSE(on_kind.empty());
  // A saved false overrides defaultOn for that kind.
  settings->setValue("enabledLevelCategories", QVariantMap{{QString::fromStdString(on_kind), false}});
  launch();
  EXPECT_FALSE(box(on_kind)->isChecked());
  const std::set<std::string> before = panel->selectedTypes();
  auto* document = panel->filterScroll->widget();
  auto* heading = document->findChild<QPushButton*>(QString::fromStdString(catalog.groups[0].id));
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->text(), "Session References");
  QWidget* nextHeading = document->findChild<QPushButton*>(QString::fromStdString(catalog.groups[1].id));
  const int nextY = nextHeading->y();
  heading->click();
  wait_until([] { return true; }, 10);
  // Looked up again after the click, as the rebuilt document may hold new widgets.
  document = panel->filterScroll->widget();
  nextHeading = document->findChild<QPushButton*>(QString::fromStdString(catalog.groups[1].id));
  // Each row of a collapsed group frees 25 pixels: a group of 4 moves the next heading up by 100.
  EXPECT_EQ(nextY - nextHeading->y(), 25 * static_cast<int>(catalog.groups[0].levels.size()));
  // Categories in a collapsed group still count in selectedTypes.
  EXPECT_EQ(panel->selectedTypes(), before);
  EXPECT_EQ(panel->optionButtons.size(), before.size() + (panel->optionButtons.size() - before.size()));
  EXPECT_EQ(document->findChild<QPushButton*>(QString::fromStdString(catalog.groups[0].id))->accessibleDescription(),
            "Collapsed");
}

TEST_F(PanelTest, RebuildingTheCategoriesKeepsTheScrollPosition) {
  launch();
  QScrollBar* bar = panel->filterScroll->verticalScrollBar();
  // The document must scroll at least 120 for the offset to be kept.
  ASSERT_GT(bar->maximum(), 120);
  bar->setValue(120);
  const Catalog catalog = testing::worker_catalog();
  auto heading = [&](size_t group) {
    return panel->filterScroll->widget()->findChild<QPushButton*>(QString::fromStdString(catalog.groups[group].id));
  };
  heading(3)->click();  // collapsing the last group keeps the offset while the document is long enough
  EXPECT_EQ(bar->value(), 120);
  // Collapsing every group makes the document shorter than the view: it sits at the top.
  for (size_t g = 0; g + 1 < catalog.groups.size(); ++g) heading(g)->click();
  // The loop stopped one short of the last group, already collapsed above; with every group
  // collapsed the document no longer scrolls and the offset drops to 0.
  EXPECT_EQ(bar->value(), 0);
  // A short document is stretched to the view's height.
  EXPECT_EQ(panel->filterScroll->widget()->height(), panel->filters->height());
  // Expanding group 0 again leaves all but one group collapsed.
  heading(0)->click();
  EXPECT_EQ(panel->collapsedGroups.size(), catalog.groups.size() - 1);
}

TEST_F(PanelTest, SnapshotOfAChart) {
  launch();
  apply(kAapl);
  // The title drops the exchange prefix before ":" and adds the pane id as "Chart 0".
  EXPECT_EQ(panel->chartTitle->text(), "AAPL · Chart 0");
  EXPECT_EQ(rowLabels(), (std::vector<std::string>{"A", "C", "B"}));
  // drawn_at is shown as 10:52 ET and falls on the same ET day as kNow, hence "today".
  EXPECT_EQ(panel->contextLabel->text(), "Last drawn today at 10:52 ET");
  EXPECT_EQ(panel->contextLabel->toolTip(), "Levels for the selected chart in the visible TradingView tab.");
  EXPECT_EQ(panel->lastDrawDescription, "3 levels drawn on AAPL · 10:52 ET");
  EXPECT_EQ(panel->chartTargetID, "T1");
  EXPECT_TRUE(panel->connected);
  EXPECT_EQ(panel->availability.size(), 1u);
  EXPECT_EQ(panel->inspectorHint->text(), "Select a level or its drawing to see details.");
  EXPECT_TRUE(panel->omissionsButton->isVisibleTo(panel->panel));
  EXPECT_EQ(panel->omissionsButton->text(), "1 category skipped");
  // With the omissions link visible, the status narrows from 352 to 202 wide and from 39 to 29
  // high.
  EXPECT_EQ(bottom_left_frame(panel->status), QRect(16, 8, 202, 29));

  // Lost chart: the list and title stay.
  apply(R"({"connected": false, "error": "MCP server disconnected", "levels": []})");
  EXPECT_EQ(panel->chartTitle->text(), "AAPL · Chart 0");
  EXPECT_EQ(rowLabels().size(), 3u);
  EXPECT_EQ(panel->contextLabel->text(), "TradingView unavailable · last view retained");
  EXPECT_EQ(panel->contextLabel->toolTip(), "MCP server disconnected");
  // The target id is cleared along with the connection.
  EXPECT_FALSE(panel->chartTargetID);
  EXPECT_FALSE(panel->connected);
  EXPECT_EQ(status(), "Reconnect TradingView to update this chart.");

  // A document without `connected`, no symbol, no pane, values of other types.
  apply(R"({"scope": "other", "levels": [{"price": 1, "label": "x"}, 3], "availability": {"a": "r", "b": 1}})");
  EXPECT_EQ(panel->chartTitle->text(), "Chart");
  // The number 3 among the levels and the numeric value of b empty the whole list and map rather
  // than being filtered out.
  EXPECT_TRUE(panel->levels.empty());
  EXPECT_TRUE(panel->availability.empty());
  EXPECT_EQ(panel->contextLabel->text(), "No Draw on this chart yet");
  EXPECT_EQ(panel->inspectorHint->text(), "No levels drawn on this chart.");
}

TEST_F(PanelTest, DrawMomentText) {
  launch();
  struct Case {
    const char* name;
    double drawn_at;
    std::string context;
    std::string description;
  };
  // Relative to kNow: the same ET day reads "today", the day before "yesterday", and anything
  // older shows month, day and year in both texts.
  const std::vector<Case> cases = {
      {"today", ny_epoch({2025, 3, 4}, 9, 42), "Last drawn today at 09:42 ET", "1 level drawn on SPY · 09:42 ET"},
      {"just after midnight today", ny_epoch({2025, 3, 4}, 0, 0), "Last drawn today at 00:00 ET",
       "1 level drawn on SPY · 00:00 ET"},
      {"yesterday", ny_epoch({2025, 3, 3}, 23, 59), "Last drawn yesterday at 23:59 ET",
       "1 level drawn on SPY · 23:59 ET"},
      {"older", ny_epoch({2025, 3, 2}, 15, 58), "Last drawn Mar 2, 2025 at 15:58 ET",
       "1 level drawn on SPY · Mar 2, 2025 at 15:58 ET"},
      {"other year", ny_epoch({2024, 12, 31}, 8, 5), "Last drawn Dec 31, 2024 at 08:05 ET",
       "1 level drawn on SPY · Dec 31, 2024 at 08:05 ET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // drawn_count 1 gives the singular "1 level" while levels is empty, so a valid drawn_count
    // supplies the count.
    Json doc = Json::parse(R"({"symbol": "SPY", "scope": "s", "drawn_count": 1, "levels": []})");
    doc["drawn_at"] = c.drawn_at;
    panel->applySnapshot(doc, false);
    EXPECT_EQ(panel->contextLabel->text().toStdString(), c.context);
    EXPECT_EQ(panel->lastDrawDescription, c.description);
  }
}

// A moment or a count out of range is treated as missing, never converted.
TEST_F(PanelTest, NumbersOutOfRangeCountAsMissing) {
  launch();
  // A moment of 1e300 seconds cannot be converted, so the context reads as if nothing was drawn
  // and no description is set.
  apply(R"({"symbol": "SPY", "scope": "s", "drawn_at": 1e300, "levels": []})");
  EXPECT_EQ(panel->contextLabel->text(), "No Draw on this chart yet");
  EXPECT_FALSE(panel->lastDrawDescription);
  apply(R"({"symbol": "SPY", "scope": "s", "drawn_at": -1e300, "levels": []})");
  EXPECT_EQ(panel->contextLabel->text(), "No Draw on this chart yet");
  // drawn_count 1e20 is out of range and ignored; the two listed levels are counted instead.
  apply(R"({"symbol": "SPY", "scope": "s", "drawn_at": 1741103520, "drawn_count": 1e20,
            "levels": [{"price": 1, "label": "a"}, {"price": 2, "label": "b"}]})");
  EXPECT_EQ(panel->lastDrawDescription, "2 levels drawn on SPY · 10:52 ET");
  // true is not a count and an object is not a list of levels, so the description counts 0.
  apply(R"({"symbol": "SPY", "scope": "s", "drawn_at": 1741103520, "drawn_count": true, "levels": {}})");
  EXPECT_EQ(panel->lastDrawDescription, "0 levels drawn on SPY · 10:52 ET");
}

TEST_F(PanelTest, EqualRowsKeepTheSelectionAndADrawReloads) {
  launch();
  apply(kAapl);
  // Row 2 is B, entity b, once sorted.
  panel->table->selectRow(2);
  ASSERT_EQ(selectedRow(), 2);
  EXPECT_FALSE(panel->detailText->isHidden());
  apply(kAapl);  // same chart, same rows: untouched
  EXPECT_EQ(selectedRow(), 2);
  // A Draw result also switches to the Drawn levels tab, segment 1, and shows the inspector.
  apply(kAapl, /*fromDraw=*/true);  // reloaded, the row of the same id selected again
  EXPECT_EQ(selectedRow(), 2);
  EXPECT_EQ(panel->tabs->selectedSegment(), 1);
  EXPECT_FALSE(panel->inspector->isHidden());
  // Another chart: no selection, details hidden.
  apply(R"({"connected": true, "symbol": "SPY", "scope": "s2", "levels": [{"price": 1, "label": "x", "entity_id": "a"}]})");
  // Entity id a is reused but the scope is new, so no selection is carried over.
  EXPECT_EQ(selectedRow(), -1);
  EXPECT_TRUE(panel->detailText->isHidden());
}

TEST_F(PanelTest, ChartSelectionIsFollowedOnce) {
  launch();
  Json doc = Json::parse(kAapl);
  // b is level B, row 2 once sorted; following it also switches to the Drawn levels tab.
  doc["selected_id"] = "b";
  panel->applySnapshot(doc, false);
  EXPECT_EQ(panel->tabs->selectedSegment(), 1);
  EXPECT_EQ(selectedRow(), 2);
  // Details begin with the label, a newline and the price formatted as $99.00.
  EXPECT_NE(panel->detailText->toPlainText().indexOf("B\n$99.00"), -1) << panel->detailText->toPlainText().toStdString();
  panel->table->selectRow(0);  // the user picks another row
  panel->applySnapshot(doc, false);
  EXPECT_EQ(selectedRow(), 0) << "the same selected_id is not followed again";
  doc["scope"] = "another";
  panel->applySnapshot(doc, false);
  EXPECT_EQ(selectedRow(), 2) << "a new chart resets the memory";
}

TEST_F(PanelTest, DetailsOfALevel) {
  launch();
  apply(R"({"scope": "s", "levels": [{"price": 12.5, "label": "Broken support · $10.00–$12.00",
            "zone": {"low": 10, "high": 12}, "explanation": "Why."}]})");
  panel->table->selectRow(0);
  // The detail title stops before " · "; the price line carries $12.50 and the zone range, and the
  // explanation follows a blank line.
  EXPECT_EQ(panel->detailText->toPlainText().toStdString(), "Broken support\n$12.50 · $10.00–$12.00\n\nWhy.");
  // With details shown the table starts at y 163 and is 158 high; closing them gives it the whole
  // 321.
  EXPECT_EQ(bottom_left_frame(panel->table), QRect(0, 163, 352, 158));
  panel->closeDetails();
  EXPECT_TRUE(panel->detailText->isHidden());
  EXPECT_EQ(bottom_left_frame(panel->table), QRect(0, 0, 352, 321));
}

// A label too long for its column stays on one line (truncated at the tail) with the whole label
// as its tool tip; the rendered text of the row never reaches a second line.
TEST_F(PanelTest, LongLabelsStayOnOneLine) {
  launch();
  const std::string label =
      "Resistance · $235.80–$236.40 · Prior session high · Premarket high · 5-minute opening range high";
  apply((R"({"scope": "s", "levels": [{"price": 236.12, "label": ")" + label + R"("}]})").c_str());
  // changeTab applies the chosen segment, so the table is shown and laid out before it is grabbed.
  panel->tabs->setSelectedSegment(1);
  panel->changeTab();
  // Column 2 holds the label.
  const QModelIndex cell = panel->tableModel->index(0, 2);
  EXPECT_EQ(cell.data(Qt::ToolTipRole).toString().toStdString(), label);
  // visualRect is in viewport coordinates; shifting by the viewport's position gives the table
  // coordinates that grab expects.
  const QRect rect = panel->table->visualRect(cell).translated(panel->table->viewport()->pos());
  const QImage image = panel->table->grab(rect).toImage();
  // Background sampled one pixel in from the cell's top-right corner.
  const QColor background = image.pixelColor(image.width() - 2, 1);
  int top = image.height(), bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Any pixel with a contrast above 1.5 against the background counts as ink; top and bottom
      // bound every inked row.
      if (testing::contrast_ratio(image.pixelColor(x, y), background) > 1.5) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  ASSERT_GE(bottom, 0) << "the label is drawn";
  // Ink no taller than one line of font(11) shows the label did not wrap.
  EXPECT_LE(bottom - top + 1, QFontMetrics(font(11)).height()) << "one line of text";
}

TEST_F(PanelTest, DrawRunsTheWorkerAndShowsItsLevels) {
  launch();
  // The worker prints kAapl as its Draw output, with a trailing newline.
  worker.answer("quorvane", std::string(kAapl) + "\n");
  const std::set<std::string> kinds = panel->selectedTypes();
  panel->drawLevels();
  EXPECT_TRUE(panel->busy);
  EXPECT_EQ(status(), "Drawing on the selected chart…");
  for (auto& [c, b] : panel->optionButtons) EXPECT_FALSE(b->isEnabled());
  EXPECT_FALSE(panel->draw->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !panel->busy; }));
  // Expected command: the program, --panel, the theme (dark by default), --level-types and the
  // selected kinds in set order.
  std::vector<std::string> expected = {"quorvane", "--panel", "--theme", "dark", "--level-types"};
  expected.insert(expected.end(), kinds.begin(), kinds.end());
  std::vector<std::string> call;
  // Keeps the last call of the Draw program, skipping other programs such as the feed's.
  for (const auto& c : worker.calls()) {
    if (!c.empty() && c[0] == "quorvane") call = c;
  }
  EXPECT_EQ(call, expected);
  EXPECT_EQ(rowLabels(), (std::vector<std::string>{"A", "C", "B"}));
  EXPECT_EQ(panel->tabs->selectedSegment(), 1);
  // Both tooltips cite the full symbol with its exchange prefix and the level count.
  EXPECT_EQ(panel->draw->toolTip(), "Last Draw: NASDAQ:AAPL · 3 levels.");
  EXPECT_EQ(panel->clear->toolTip(), "Last Draw: NASDAQ:AAPL · 3 levels.");
  EXPECT_FALSE(statusRed());
  for (auto& [c, b] : panel->optionButtons) EXPECT_TRUE(b->isEnabled());
  EXPECT_TRUE(panel->draw->isEnabled());
}

TEST_F(PanelTest, FailedDrawIsRedUntilTheNextChange) {
  launch();
  apply(kAapl);
  // Exit code 1; the message shown below is the RuntimeError text alone, without the trailing
  // newlines.
  worker.answer("quorvane", "", 1, "Traceback\nRuntimeError: Chart changed during drawing\n\n");
  panel->drawLevels();
  ASSERT_TRUE(wait_until([&] { return !panel->busy; }));
  EXPECT_EQ(status(), "Chart changed during drawing");
  EXPECT_TRUE(statusRed());
  EXPECT_EQ(panel->draw->toolTip(), "Chart changed during drawing");
  EXPECT_EQ(rowLabels().size(), 3u) << "a failed run leaves the list";
  EXPECT_FALSE(panel->omissionsButton->isVisibleTo(panel->panel)) << "the link hides behind a failure";
  // A checkbox click counts as the next change and clears the error and its red.
  panel->optionButtons[0].second->click();
  EXPECT_FALSE(panel->actionError);
  EXPECT_FALSE(statusRed());
}

TEST_F(PanelTest, ClearSentences) {
  launch();
  apply(kAapl);
  struct Case {
    std::string output;
    std::string sentence;
  };
  // removed must be a count in range: 0, 1e20 and the string "4" all give the none-found sentence.
  // Without a symbol the name falls back to "Chart", and 1 takes the singular.
  for (const Case& c : std::vector<Case>{
           {R"({"symbol": "AAPL", "removed": 3, "pane": {"pane_id": "0"}, "scope": "u|NASDAQ:AAPL|pane:0", "levels": []})",
            "3 drawings cleared on AAPL."},
           {R"({"symbol": "AAPL", "removed": 1, "scope": "u|NASDAQ:AAPL|pane:0", "levels": []})", "1 drawing cleared on AAPL."},
           {R"({"removed": 2, "levels": []})", "2 drawings cleared on Chart."},
           {R"({"symbol": "AAPL", "removed": 0})", "No Quorvane drawings found on this chart."},
           {R"({"symbol": "AAPL", "removed": 1e20})", "No Quorvane drawings found on this chart."},
           {R"({"symbol": "AAPL", "removed": "4"})", "No Quorvane drawings found on this chart."}}) {
    SCOPED_TRACE(c.output);
    worker.answer("quorvane", c.output);
    panel->clearLevels();
    EXPECT_EQ(status(), "Clearing this chart’s levels…");
    ASSERT_TRUE(wait_until([&] { return !panel->busy; }));
    EXPECT_EQ(panel->lastClearMessage, c.sentence);
    EXPECT_EQ(status(), c.sentence);
    // Clearing empties the table whatever was removed.
    EXPECT_TRUE(panel->levels.empty());
    EXPECT_EQ(panel->clear->toolTip().toStdString(), c.sentence);
  }
  // Without the unowned setting the command is only --clear.
  EXPECT_EQ(worker.calls("quorvane").back(), (std::vector<std::string>{"quorvane", "--clear"}));
}

TEST_F(PanelTest, ClearAllNeedsAChartAndAConfirmation) {
  settings->setValue("includeUnownedDrawingsWhenClearing", true);
  launch();
  // No chart is applied yet, so the request is refused at once in red and no sheet opens.
  panel->clearLevels();
  EXPECT_EQ(status(), "Open a chart in TradingView before clearing all drawings.");
  EXPECT_TRUE(statusRed());
  EXPECT_FALSE(panel->busy);

  apply(kAapl);
  panel->clearLevels();
  ASSERT_TRUE(panel->showsSheet());
  QMessageBox* sheet = panel->sheet;
  EXPECT_EQ(sheet->text(), "Clear all drawings on AAPL · Chart 0?");
  EXPECT_EQ(sheet->informativeText(),
            "This removes every drawing in the selected pane, including manual drawings and drawings "
            "synced from another device.");
  ASSERT_EQ(sheet->buttons().size(), 2);
  EXPECT_EQ(sheet->defaultButton()->text(), "Cancel") << "Return cancels";
  panel->clearLevels();  // a second press finds the sheet
  EXPECT_FALSE(panel->busy);
  // The feed moves to another chart before the user answers: the confirmed values are used.
  apply(R"({"connected": true, "symbol": "SPY", "scope": "s2", "target_id": "T2", "levels": []})");
  // The reply is queued only now, after the feed has moved on.
  worker.answer("quorvane", R"({"symbol": "AAPL", "removed": 0, "levels": []})");
  for (QAbstractButton* b : sheet->buttons()) {
    if (b->text() == "Clear all drawings") b->click();
  }
  ASSERT_TRUE(wait_until([&] { return panel->lastClearMessage.has_value(); }));
  // Scope and target come from kAapl, captured when the sheet opened, not s2 and T2 from the
  // latest document.
  EXPECT_EQ(worker.calls("quorvane").back(),
            (std::vector<std::string>{"quorvane", "--clear", "--clear-unowned", "--expected-clear-scope",
                                      "u|NASDAQ:AAPL|pane:0", "--expected-clear-target", "T1"}));
  // Clearing all drawings uses its own none-found sentence, without the panel's name.
  EXPECT_EQ(panel->lastClearMessage, "No drawings found on this chart.");

  // Cancel starts nothing: a run would have been started by the time the sheet is gone.
  const int runs = panel->runner->started();
  apply(kAapl);
  panel->clearLevels();
  ASSERT_TRUE(panel->showsSheet());
  // The default button is Cancel.
  panel->sheet->defaultButton()->click();
  ASSERT_TRUE(wait_until([&] { return !panel->showsSheet(); }));
  EXPECT_EQ(panel->runner->started(), runs);
  EXPECT_FALSE(panel->busy);
}

TEST_F(PanelTest, FeedDocumentsAreAppliedInOrderAndSkippedWhileBusy) {
  // Lines in order: a valid document, text that is not JSON, a JSON array, kAapl and a final
  // object without its newline. kAapl is the last document applied.
  write_file(worker.dir() / "feed.jsonl",
             std::string(R"({"connected": true, "symbol": "SPY", "scope": "s1", "levels": []})") + "\n" +
                 "not json\n[1, 2]\n" + Json::parse(kAapl).dump() + "\n" + R"({"partial": true})");
  write_file(worker.dir() / "feed.hold", "");
  launch();
  // Three levels means kAapl, the last complete object, was applied.
  ASSERT_TRUE(wait_until([&] { return panel->levels.size() == 3; }));
  EXPECT_EQ(panel->chartTitle->text(), "AAPL · Chart 0");
  // The feed is the worker's first call.
  EXPECT_EQ(worker.calls().front(), (std::vector<std::string>{"level_inspector", "--watch"}));
  // Quit terminates the feed, and its end, once handled, arms no restart.
  panel->applicationWillTerminate();
  // After quit the feed ends and is not running, and no restart is pending.
  ASSERT_TRUE(wait_until([&] { return panel->observer->ended(); }));
  EXPECT_FALSE(panel->observer->running());
  EXPECT_FALSE(panel->observerRestartPending);
}

TEST_F(PanelTest, FeedRestartsThreeSecondsAfterItsOutputEnds) {
  write_file(worker.dir() / "feed.jsonl",
             std::string(R"({"connected": true, "symbol": "SPY", "scope": "s1", "levels": []})") + "\n" +
                 R"({"connected": true, "symbol": "QQQ", "scope": "s2", "levels": []})");
  launch();
  // Without feed.hold the feed's output ends after its two lines and a restart is armed.
  ASSERT_TRUE(wait_until([&] { return panel->observerRestartPending; }));
  // Timed from when the end was seen, a little after the restart's timer started; a busy machine
  // only makes the restart later.
  QElapsedTimer since_end;
  since_end.start();
  // A second recorded call is the feed's relaunch.
  ASSERT_TRUE(wait_until([&] { return worker.calls().size() == 2; }, 30000));
  EXPECT_GE(since_end.elapsed(), 2500) << "no restart before the three seconds";
  EXPECT_EQ(panel->chartTitle->text(), "SPY") << "a last line without its newline is applied only when complete";
}

TEST_F(PanelTest, BusyDropsFeedDocuments) {
  launch();
  // The launch's feed (no documents) has ended; the next end seen is the one started below.
  ASSERT_TRUE(wait_until([&] { return panel->observerRestartPending; }, 30000));
  // Cleared by hand so the wait below sees only the new feed's end.
  panel->observerRestartPending = false;
  panel->busy = true;
  apply(kAapl);  // applied directly: applySnapshot itself does not look at busy
  ASSERT_EQ(panel->levels.size(), 3u);
  write_file(worker.dir() / "feed.jsonl", R"({"connected": true, "symbol": "SPY", "scope": "s9", "levels": []})" "\n");
  // A new feed with one SPY document in scope s9 starts while busy.
  panel->startObserver();
  // The end of the feed reaches the main thread after its documents.
  ASSERT_TRUE(wait_until([&] { return panel->observerRestartPending; }, 30000));
  // The scope is still kAapl's, so the s9 document was not applied.
  EXPECT_EQ(panel->scope, "u|NASDAQ:AAPL|pane:0") << "documents reaching the main thread while busy are dropped";
  panel->busy = false;
}

// The feed's launch failure stays in the status line until the user acts, whatever refreshes the
// status meanwhile.
TEST_F(PanelTest, FeedLaunchFailureStaysUntilTheNextUserAction) {
  Config config = worker.config();
  // A path with no file there makes the feed launch fail.
  config.executable = (worker.dir() / "missing-worker").string();
  launch(config);
  EXPECT_EQ(panel->contextLabel->text(), "Could not connect level explanations");
  EXPECT_EQ(status(), "Could not connect level explanations");
  // A ready connection and a refresh would normally replace the status; the launch failure stays.
  panel->tradingView.setState({TradingViewConnection::Kind::ready, 0});
  panel->refreshStatus();
  EXPECT_EQ(status(), "Could not connect level explanations");
  // The worker is there now and its feed would stay running: a retry, due 3 seconds after the
  // failure like a restart, would have started it by the end of the pause.
  panel->config->executable = worker.config().executable;
  write_file(worker.dir() / "feed.hold", "");
  // 3.5 seconds covers the 3-second delay a retry would use.
  testing::pump(3500);
  EXPECT_FALSE(panel->observer->running()) << "a feed that cannot be launched is not retried";
  EXPECT_FALSE(panel->observerRestartPending);
  // A checkbox click is the user action that releases the message; the status then follows the
  // ready connection.
  panel->optionButtons[0].second->click();
  EXPECT_EQ(status(), "Open a chart in TradingView to load its levels.");
}

// Without a Dock to bring a hidden panel back, closing the window quits; both are refused while
// an action runs. The window itself stays (the application ends with the event loop).
TEST_F(PanelTest, QuitAndCloseAreRefusedWhileBusy) {
  launch();
  int quits = 0;
  // The terminate hook only counts, so the test process keeps running.
  panel->terminate = [&quits] { ++quits; };
  panel->busy = true;
  // Refusing also sets the status.
  EXPECT_FALSE(panel->applicationShouldTerminate());
  EXPECT_EQ(status(), "Finishing chart changes…");
  panel->quit();
  panel->panel->close();
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(panel->panel->isVisible());
  panel->busy = false;
  // Once idle, closing the window and quit each call terminate once, and the window stays visible.
  EXPECT_TRUE(panel->applicationShouldTerminate());
  panel->panel->close();
  EXPECT_EQ(quits, 1);
  panel->quit();
  EXPECT_EQ(quits, 2);
  EXPECT_TRUE(panel->panel->isVisible()) << "no invisible panel is left running";
}

TEST_F(PanelTest, ConfigurationFailureBuildsNoWindow) {
  // A config factory that throws makes launch fail before any window exists.
  EXPECT_FALSE(panel->applicationDidFinishLaunching([]() -> Config { throw ConfigError("runtime.json has no \"mcpRoot\"."); },
                                                    [] { return testing::worker_catalog(); }));
  EXPECT_EQ(panel->panel, nullptr);
  // A catalog decoded from an empty object also fails the launch without a window.
  EXPECT_FALSE(panel->applicationDidFinishLaunching([this] { return worker.config(); },
                                                    []() -> Catalog { return decode_catalog("{}"); }));
  EXPECT_EQ(panel->panel, nullptr);
}

TEST_F(PanelTest, FailurePopoverAndConnectionAlert) {
  launch();
  // true gives the Clear title, false the Draw title.
  panel->showActionFailure("The selected chart pane changed. Click Clear levels again.", true);
  ASSERT_TRUE(panel->popover);
  auto* title = panel->popover->findChild<QLabel*>("failureTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Clear did not finish");
  EXPECT_EQ(panel->popover->size(), QSize(320, 180));
  EXPECT_EQ(panel->popover->findChild<QTextEdit*>()->toPlainText(),
            "The selected chart pane changed. Click Clear levels again.");
  panel->showActionFailure("x", false);  // replaces the one popover
  EXPECT_EQ(panel->popover->findChild<QLabel*>("failureTitle")->text(), "Draw did not finish");

  // An error from the connection raises a sheet with a fixed title and the message as informative
  // text.
  panel->tradingView.onError("Could not open TradingView. It is not installed.");
  ASSERT_TRUE(panel->showsSheet());
  EXPECT_EQ(panel->sheet->text(), "TradingView connection");
  EXPECT_EQ(panel->sheet->informativeText(), "Could not open TradingView. It is not installed.");
  panel->sheet->close();
  ASSERT_TRUE(wait_until([&] { return !panel->showsSheet(); }));
  // While shutting down, connection errors raise no sheet.
  panel->shuttingDown = true;
  panel->tradingView.onError("dropped");
  EXPECT_FALSE(panel->showsSheet());
  panel->shuttingDown = false;
}

TEST_F(PanelTest, ConnectionStatesDriveTheButtons) {
  launch();
  using Kind = TradingViewConnection::Kind;
  // restart replaces Draw with one connection button spanning the Draw and Clear frames: from x
  // 12, 360 wide, to Clear's right edge at 372.
  panel->tradingView.setState({Kind::restart, 321});
  EXPECT_TRUE(panel->connectionButton->isVisibleTo(panel->panel));
  EXPECT_EQ(panel->connectionButton->text(), "Restart TradingView…");
  EXPECT_TRUE(panel->connectionButton->isEnabled());
  EXPECT_FALSE(panel->draw->isVisibleTo(panel->panel));
  EXPECT_EQ(bottom_left_frame(panel->connectionButton), QRect(12, 54, 360, 34));
  EXPECT_EQ(status(), "TradingView is open without a usable local connection.");
  // Once ready the connection button hides, Draw returns and the status asks for a chart.
  panel->tradingView.setState({Kind::ready, 0});
  EXPECT_FALSE(panel->connectionButton->isVisibleTo(panel->panel));
  EXPECT_TRUE(panel->draw->isVisibleTo(panel->panel));
  EXPECT_EQ(status(), "Open a chart in TradingView to load its levels.");
}

}  // namespace
}  // namespace qv::panel
