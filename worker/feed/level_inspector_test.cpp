/*
 * Checks the level inspector from label parsing up to the running feed. legacy_explanation turns
 * drawing label text into catalog explanations followed by kNote. panel_snapshot joins a page
 * snapshot (shapes, selected ids, pane) with the details entry stored under url|symbol|pane and
 * with the owned-id file; PanelSnapshotTest writes both files into a fresh temporary directory for
 * each test. StateFileCache and FeedDocuments are checked for rereading replaced files, and
 * feed_line and feed_failure for their exact one-line output. level_inspector_main is run end to
 * end, once on a thread against a scripted MCP server whose output LineSink collects line by line.
 */
#include "worker/feed/level_inspector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "worker/catalog/level_catalog.h"
#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/stopping.h"
#include "worker/testing/recording_client.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Closing text of every legacy explanation. The expected values below end with it even when no
// label matched, so an empty text yields kNote alone.
constexpr std::string_view kNote =
    "This line predates the detailed inspector snapshot. Click Draw to refresh its source prices, "
    "dates and state-specific explanation.";

// A member of a record that only lives for the expression.
Value field(const Value& record, std::string_view key) { return record.at(key); }

// Explanation text the catalog holds for one level kind; legacy_explanation is expected to quote
// it word for word.
std::string catalog_text(const std::string& kind) {
  const Value& item = CATALOG().at(kind);
  return std::string(item.at("explanation").as_string());
}

// The cases pin the label matching rules. The bracketed prefix is dropped only at the very start,
// and parts are split on " / ". A kind found twice is written once, a label must end at a blank or
// at the text's end, letter case counts, and a trailing date after a blank is allowed.
TEST(LegacyExplanation, LabelsToCatalogTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"prefix only", "[Quorvane] ", {}},
      {"two parts", "[Quorvane] Prev high / PM high", {"previous_high", "premarket_high"}},
      {"same kind twice", "[Quorvane] Prev high / Prev high 12/01", {"previous_high"}},
      {"retest support", "Retest S 10.00", {"support"}},
      {"retest other", "Retest R", {"resistance"}},
      {"retest without blank", "Retest", {}},
      {"label glued to a letter", "Prev highs", {}},
      {"prefix in the middle", "Gap / [Quorvane] Prev high", {"gap"}},
      {"other letter case", "prev high", {}},
      {"older label", "Prior PM high 12/01", {"prior_premarket_high"}},
  };
  // Expected text is each kind's catalog text followed by a blank line, then kNote. For "two
  // parts" that is previous_high's text, a blank line, premarket_high's text, a blank line, then
  // kNote.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (const std::string& kind : c.kinds) want += catalog_text(kind) + "\n\n";
    want += kNote;
    EXPECT_EQ(legacy_explanation(c.text), want);
  }
  // A current label wins over the older table, and the first label in label order wins when one
  // label and a blank begin another.
  const Object& names = LEVEL_NAMES().as_object();
  // Each current label on its own must give a single catalog text. The inner scan finds the first
  // entry in LEVEL_NAMES order whose label equals the text, or starts it and is followed by a
  // blank. So when one label is another label plus more words, the expected kind can be an
  // earlier, shorter one rather than the kind under test.
  for (auto& [kind, label] : names) {
    SCOPED_TRACE(std::string(std::string_view(kind)));
    const std::string text(label.as_string());
    const std::string got = legacy_explanation(text);
    std::string first;
    for (auto& [other, other_label] : names) {
      const std::string l(other_label.as_string());
      // rfind with position 0 is a starts-with test: it only looks for a match at the beginning of
      // text.
      if (text == l || text.rfind(l + " ", 0) == 0) {
        first = std::string(std::string_view(other));
        break;
      }
    }
    EXPECT_EQ(got, catalog_text(first) + "\n\n" + std::string(kNote));
  }
}

// A small chart: page snapshot, details entry and owned ids, written to files per test.
class PanelSnapshotTest : public ::testing::Test {
 protected:
  static constexpr const char* kUrl = "https://www.tradingview.com/chart/X/";
  static constexpr const char* kSymbol = "NASDAQ:ACME";
  // Key of this pane's entry in the details file: url, symbol and pane id joined by "|", with the
  // pane id matching the one page() reports.
  std::string scope() const { return std::string(kUrl) + "|" + kSymbol + "|pane:chart-0"; }
  // Key shared by every pane of the chart. Ownership entries use it, and
  // NoRecordGivesDefaultsAndOnlyLegacyLevels uses it as the prefix of a decoy key.
  std::string chart_key() const { return std::string(kUrl) + "|" + kSymbol; }

  static Value point(double time, double price) {
    return Value::object({{"time", time}, {"price", price}});
  }
  // One drawing as the page lists it. The top-level price copies the first point's price and is
  // left out when there are no points; this is how LineLevelsFollowTheUsersEdits builds a drawing
  // without a price.
  static Value shape(const std::string& id, Value points, const std::string& text,
                     const std::string& color = "#ff0000", int linestyle = 0) {
    Value s = Value::object({{"id", id}});
    if (!points.as_list().empty()) s.set("price", points.as_list()[0].at("price"));
    s.set("points", points);
    s.set("text", text);
    s.set("color", color);
    s.set("linestyle", linestyle);
    s.set("linewidth", 1);
    return s;
  }
  // Page snapshot for this chart and pane; with no selection given, the selected_ids list is
  // empty.
  Value page(Value shapes, Value selected = Value::list()) const {
    return Value::object({{"symbol", kSymbol},
                          {"url", kUrl},
                          {"pane", Value::object({{"pane_id", "chart-0"}})},
                          {"selected_ids", selected},
                          {"shapes", shapes}});
  }
  // A recorded level with one drawing. Its explanation is "Why <label>.", so a test can see
  // whether the recorded text came through, either alone or after a notice.
  static Value line_level(const std::string& id, const std::string& kind, double price,
                          const std::string& label) {
    return Value::object({{"price", price},
                          {"kind", kind},
                          {"label_sources", Value::list()},
                          {"label", label},
                          {"color", "#00ff00"},
                          {"linestyle", 1},
                          {"explanation", "Why " + label + "."},
                          {"entity_ids", Value::list({id})},
                          {"entity_id", id}});
  }
  // A recorded mark: one point goes under "point", two or more under "points". Its overrides field
  // is the JSON text of an empty object.
  static Value mark(const std::string& id, const std::string& shape_name, Value points,
                    const std::string& text = "") {
    Value m = Value::object({{"shape", shape_name}});
    if (points.as_list().size() == 1)
      m.set("point", points.as_list()[0]);
    else
      m.set("points", points);
    m.set("text", text);
    m.set("overrides", "{}");
    m.set("entity_id", id);
    return m;
  }
  // Writes the details file with a single entry, under this pane's scope unless a key is given,
  // replacing any earlier content. The record's theme is light, so a snapshot that found it
  // reports light instead of the dark default.
  void write_record(const Value& levels, const std::string& key = "") {
    Value record = Value::object({{"symbol", kSymbol},
                                  {"levels", levels},
                                  {"reference", Value::object({{"price", 50.0}})},
                                  {"drawn_at", 1797353097.5},
                                  {"enabled_types", Value::list({"previous_high"})},
                                  {"availability", Value::object()},
                                  {"drawing_theme", "light"}});
    Value doc = Value::object({{key.empty() ? scope() : key, record}});
    std::ofstream(details()) << json_document(doc);
  }
  void write_owned(const Value& owned) { std::ofstream(ownership()) << json_document(owned); }
  fs::path details() const { return dir_.path() / "level-details.json"; }
  fs::path ownership() const { return dir_.path() / ".quorvane-owned.json"; }
  // Details file first, ownership file second.
  InspectPaths paths() const { return {details(), ownership()}; }

  // Returns a pointer into the snapshot's levels, or nullptr; it stays valid only while the
  // snapshot does.
  static const Value* level_by_id(const Value& snapshot, const std::string& id) {
    for (const Value& level : snapshot.at("levels").as_list())
      if (level.at("entity_id") == Value(id)) return &level;
    return nullptr;
  }
  static std::string explanation(const Value& level) {
    return std::string(level.at("explanation").as_string());
  }

  TemporaryDirectory dir_;
};

// No ownership file is written here, so only a drawing whose text carries the bracketed prefix
// counts. P1 is reported as legacy with the prefix cut from its label, and L1, a plain drawing, is
// left out. Comparing serialized lines also checks the order of the keys.
TEST_F(PanelSnapshotTest, NoRecordGivesDefaultsAndOnlyLegacyLevels) {
  // An entry for another pane and one under the chart key are not this pane's record.
  write_record(Value::list({line_level("L1", "previous_high", 60, "Prev high")}),
               chart_key() + "|pane:chart-1");
  const Value snap = panel_snapshot(
      page(Value::list({shape("L1", Value::list({point(1, 60)}), "Prev high"),
                        shape("P1", Value::list({point(1, 55)}), "[Quorvane] Prev high")})),
      paths());
  EXPECT_EQ(json_line(snap),
            json_line(Value::object(
                {{"connected", true},
                 {"symbol", kSymbol},
                 {"pane", Value::object({{"pane_id", "chart-0"}})},
                 {"scope", scope()},
                 {"levels", Value::list({Value::object(
                                {{"entity_id", "P1"},
                                 {"price", 55.0},
                                 {"label", "Prev high"},
                                 {"color", "#ff0000"},
                                 {"linestyle", 0},
                                 {"kind", "legacy"},
                                 {"explanation", legacy_explanation("[Quorvane] Prev high")}})})},
                 {"selected_id", Value()},
                 {"reference", Value()},
                 {"drawn_at", Value()},
                 {"enabled_types", Value()},
                 {"drawn_count", 0},
                 {"availability", Value::object()},
                 {"drawing_theme", "dark"},
                 {"has_theme_sources", false}})));
}

// Six recorded levels, with five of their drawings still on the page.
TEST_F(PanelSnapshotTest, LineLevelsFollowTheUsersEdits) {
  write_record(Value::list({
      line_level("same", "previous_high", 60, "Prev high"),
      line_level("tiny", "previous_low", 40, "Prev low"),
      line_level("moved", "day_high", 70, "Day high"),
      line_level("relabelled", "day_low", 30, "Day low"),
      line_level("gone", "previous_close", 45, "Prev close"),
      line_level("nopoints", "day_open", 52, "Open"),
  }));
  const Value snap = panel_snapshot(
      page(Value::list({
          shape("same", Value::list({point(1, 60)}), "Prev high", "#123456", 2),
          shape("tiny", Value::list({point(1, 40 + 1e-9)}), "Prev low"),
          shape("moved", Value::list({point(1, 71.25)}), "Day high"),
          shape("relabelled", Value::list({point(1, 30)}), "Mine"),
          shape("nopoints", Value::list(), "Open", "#abcdef", 1),
      })),
      paths());
  // drawn_count counts recorded levels. That includes "gone", whose drawing was deleted and which
  // is not listed.
  EXPECT_EQ(snap.at("drawn_count"), Value(6));
  EXPECT_EQ(snap.at("drawing_theme"), Value("light"));
  EXPECT_EQ(snap.at("has_theme_sources"), Value(true));
  EXPECT_EQ(level_by_id(snap, "gone"), nullptr);

  // Colour and line style changes are taken from the drawing without a notice. A price off by 1e-9
  // counts as unchanged, so "tiny" keeps its recorded 40.0.
  const Value& same = *level_by_id(snap, "same");
  EXPECT_EQ(explanation(same), "Why Prev high.");
  EXPECT_EQ(same.at("color"), Value("#123456"));  // a recolour is taken over silently
  EXPECT_EQ(same.at("linestyle"), Value(2));
  EXPECT_EQ(explanation(*level_by_id(snap, "tiny")), "Why Prev low.");
  EXPECT_EQ(level_by_id(snap, "tiny")->at("price"), Value(40.0));

  // A moved price adds a notice ahead of the recorded explanation, with both prices at two
  // decimals: 71.25 now, 70.00 recorded.
  const Value& moved = *level_by_id(snap, "moved");
  EXPECT_EQ(explanation(moved),
            "You edited this drawing after Draw. Its current line price is $71.25. The source "
            "explanation below describes the original $70.00 reference. Click Draw to "
            "recalculate.\n\nWhy Day high.");
  EXPECT_EQ(moved.at("price"), Value(71.25));

  // A new label alone is an edit even at the recorded price, and the label shown is the drawing's.
  const Value& relabelled = *level_by_id(snap, "relabelled");
  EXPECT_THAT(explanation(relabelled),
              StartsWith("You edited this drawing after Draw. Its current line price is $30.00. "
                         "The source explanation below describes the original $30.00"));
  EXPECT_EQ(relabelled.at("label"), Value("Mine"));

  // No points means no current price, so the recorded 52 stays and no notice is added; the colour
  // still comes from the drawing.
  const Value& nopoints = *level_by_id(snap, "nopoints");
  EXPECT_EQ(explanation(nopoints), "Why Open.");
  EXPECT_EQ(nopoints.at("color"), Value("#abcdef"));
  EXPECT_EQ(nopoints.at("price"), Value(52.0));

  // Highest first; the drawing without points keeps its recorded price for the sort.
  std::vector<std::string> order;
  for (const Value& level : snap.at("levels").as_list())
    order.emplace_back(level.at("entity_id").as_string());
  // Prices 71.25, 60, 52, 40 and 30 give this order.
  EXPECT_EQ(order, (std::vector<std::string>{"moved", "same", "nopoints", "tiny", "relabelled"}));
}

// In these cases each marked level's notice names its kind of mark. support_zone gives a support
// mark, ascending_support a trendline, previous_high a rally mark, and a level with reaction areas
// a daily reaction band.
TEST_F(PanelSnapshotTest, MarkedLevelsAndTheirNotices) {
  // A reaction area: two rectangles and its line; a support zone with three marks; a trendline.
  Value area = line_level("area-line", "resistance", 80, "R");
  area.set("reaction_areas", Value::list({Value::object({{"zone", Value::object({{"low", 79}, {"high", 81}})}})}));
  area.set("entity_ids", Value::list({"rect-1", "rect-2", "area-line"}));
  area.set("marks", Value::list({mark("rect-1", "rectangle", Value::list({point(1, 79), point(5, 81)})),
                                 mark("rect-2", "rectangle", Value::list({point(6, 79), point(9, 81)})),
                                 mark("area-line", "horizontal_line", Value::list({point(1, 80)}), "R")}));
  Value zone = line_level("zone-line", "support_zone", 20, "Hold");
  zone.set("entity_ids", Value::list({"t1", "t2", "zone-line"}));
  zone.set("marks", Value::list({mark("t1", "text", Value::list({point(1, 19.5)}), "1"),
                                 mark("t2", "text", Value::list({point(2, 19.6)}), "2"),
                                 mark("zone-line", "horizontal_line", Value::list({point(1, 20)}), "Hold")}));
  Value trend = line_level("ray", "ascending_support", 25, "Trend");
  trend.set("entity_ids", Value::list({"ray"}));
  trend.set("marks", Value::list({mark("ray", "trend_line", Value::list({point(1, 24), point(2, 25)}), "Trend")}));
  Value rally = line_level("peak-line", "previous_high", 90, "PH");
  rally.set("entity_ids", Value::list({"peak-line"}));
  rally.set("marks", Value::list({mark("peak-line", "horizontal_line", Value::list({point(1, 90)}), "PH")}));
  write_record(Value::list({area, zone, trend, rally}));

  // For the rectangles only prices count. The trendline's moved bar time does count as an edit,
  // and so does the peak's price move, even though only its recorded values are shown.
  const Value snap = panel_snapshot(
      page(Value::list({
               // rectangle's time edge dragged: not an edit
               shape("rect-1", Value::list({point(1, 79), point(7, 81)}), ""),
               shape("rect-2", Value::list({point(6, 79), point(9, 81)}), ""),
               shape("area-line", Value::list({point(1, 80)}), "R"),
               // one of the zone's marks deleted, the zone's own line too
               shape("t2", Value::list({point(2, 19.6)}), "2"),
               // second anchor moved to another bar, same price
               shape("ray", Value::list({point(1, 24), point(3, 25)}), "Trend"),
               shape("peak-line", Value::list({point(1, 90.5)}), "PH", "#999999"),
           }),
           Value::list({"t2", "rect-1"})),
      paths());
  // The rectangle's time edge moved but no price did, so the area keeps its recorded explanation
  // without a notice.
  const Value& a = *level_by_id(snap, "area-line");
  EXPECT_EQ(explanation(a), "Why R.");
  const Value* z = level_by_id(snap, "t2");
  ASSERT_NE(z, nullptr);  // its own drawing is gone: the first live mark names it
  EXPECT_EQ(explanation(*z),
            "You edited or removed a support mark after Draw. The source explanation below "
            "describes its recorded troughs. Click Draw to recalculate.\n\nWhy Hold.");
  EXPECT_THAT(explanation(*level_by_id(snap, "ray")),
              StartsWith("You edited or removed a trendline after Draw. The source explanation "
                         "below describes its recorded anchors."));
  const Value& peak = *level_by_id(snap, "peak-line");
  EXPECT_THAT(explanation(peak), StartsWith("You edited or removed a rally mark after Draw. The "
                                            "source explanation below describes its recorded peaks."));
  // A marked level keeps its recorded price, label and colour.
  EXPECT_EQ(peak.at("price"), Value(90.0));
  EXPECT_EQ(peak.at("color"), Value("#00ff00"));
  // The selection walk: the last selected drawing is a rectangle of the area.
  EXPECT_EQ(snap.at("selected_id"), Value("area-line"));

  // The area's line dragged: the area's band notice.
  const Value moved = panel_snapshot(
      page(Value::list({shape("rect-1", Value::list({point(1, 79), point(5, 81)}), ""),
                        shape("area-line", Value::list({point(1, 80.5)}), "R")}),
           Value::list({"nobody"})),
      paths());
  // rect-2 is also missing from this page, yet the notice is the area's band notice.
  EXPECT_THAT(explanation(*level_by_id(moved, "area-line")),
              StartsWith("You edited or removed a daily reaction band after Draw. The source "
                         "explanation below describes its recorded bounds."));
  // "nobody" matches no drawing, so nothing is selected.
  EXPECT_EQ(moved.at("selected_id"), Value());
}

// zone-line is owned under the chart key, and its record's only mark t1 is gone, so it is listed
// as a legacy line with the prefix cut. "user-owned" is owned and listed with its own text as
// label, though it has no prefix. "user" is neither owned nor prefixed and is left out.
TEST_F(PanelSnapshotTest, MarkedLevelWithAllMarksGoneLeavesItsOwnedDrawingAsLegacy) {
  Value zone = line_level("zone-line", "support_zone", 20, "Hold");
  zone.set("entity_ids", Value::list({"t1"}));
  zone.set("marks", Value::list({mark("t1", "text", Value::list({point(1, 19.5)}), "1")}));
  write_record(Value::list({zone}));
  write_owned(Value::object({{chart_key(), Value::list({"zone-line", "user-owned"})}}));
  const Value snap = panel_snapshot(
      page(Value::list({shape("zone-line", Value::list({point(1, 20)}), "[Quorvane] Hold"),
                        shape("user", Value::list({point(1, 30)}), "my line"),
                        shape("user-owned", Value::list({point(1, 31)}), "Day high")})),
      paths());
  const List& levels = snap.at("levels").as_list();
  ASSERT_EQ(levels.size(), 2u);
  // Highest price first: 31 comes before 20.
  EXPECT_EQ(levels[0].at("entity_id"), Value("user-owned"));
  EXPECT_EQ(levels[0].at("label"), Value("Day high"));
  EXPECT_EQ(levels[1].at("entity_id"), Value("zone-line"));
  EXPECT_EQ(levels[1].at("kind"), Value("legacy"));
  EXPECT_EQ(levels[1].at("label"), Value("Hold"));
  // The zone's record still counts as drawn although none of its marks is on the page.
  EXPECT_EQ(snap.at("drawn_count"), Value(1));
}

// For a failed rally the zone follows the box's points: low is the lowest point price and high the
// highest, and a single point gives both. When edited, the level's price becomes the new high;
// otherwise the recorded 12 stands. A new label is an edit that leaves the zone as recorded.
TEST_F(PanelSnapshotTest, FailedRallyZoneEdits) {
  Value rally = line_level("box", "failed_rally", 12, "Rally");
  rally.set("zone", Value::object({{"low", 11.0}, {"high", 12.0}}));
  write_record(Value::list({rally}));
  struct Case {
    const char* name;
    Value points;
    std::string text;
    bool edited;
    double low, high;
  };
  // Example, "top dragged": points at 12.5 and 11 give low 11, high 12.5 and price 12.5, with the
  // zone notice.
  const std::vector<Case> cases = {
      {"unchanged", Value::list({point(1, 12), point(2, 11)}), "Rally", false, 11, 12},
      {"top dragged", Value::list({point(1, 12.5), point(2, 11)}), "Rally", true, 11, 12.5},
      {"one priced point", Value::list({point(1, 11.5)}), "Rally", true, 11.5, 11.5},
      {"relabelled", Value::list({point(1, 12), point(2, 11)}), "Box", true, 11, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value snap = panel_snapshot(page(Value::list({shape("box", c.points, c.text)})), paths());
    const Value& level = snap.at("levels").as_list().at(0);
    // rfind at position 0 is a starts-with check for the zone notice.
    EXPECT_EQ(explanation(level).rfind("You edited this zone after Draw.", 0) == 0, c.edited);
    const Value zone = level.at("zone");
    EXPECT_EQ(zone.at("low"), Value(c.low));
    EXPECT_EQ(zone.at("high"), Value(c.high));
    EXPECT_EQ(level.at("price"), Value(c.edited ? c.high : 12.0));
    EXPECT_EQ(level.at("label"), Value(c.text));
  }
}

// The walk goes back from the last selected id to the first one that names a known drawing. In the
// second call "x" names nothing, so "a" wins.
TEST_F(PanelSnapshotTest, SelectionWalkPrefersTheLastSelectedDrawing) {
  write_record(Value::list({line_level("a", "previous_high", 60, "A"),
                            line_level("b", "previous_low", 40, "B")}));
  const Value shapes = Value::list({shape("a", Value::list({point(1, 60)}), "A"),
                                    shape("b", Value::list({point(1, 40)}), "B")});
  EXPECT_EQ(field(panel_snapshot(page(shapes, Value::list({"a", "b"})), paths()), "selected_id"), Value("b"));
  EXPECT_EQ(field(panel_snapshot(page(shapes, Value::list({"b", "a", "x"})), paths()), "selected_id"), Value("a"));
}

// A truncated details file fails with its path in the message. The file is then removed so the
// second call reaches the ownership file, whose top level must be an object; a list gets the exact
// message checked.
TEST_F(PanelSnapshotTest, BrokenStateFilesNameTheFile) {
  std::ofstream(details()) << "{\"x\": ";
  try {
    panel_snapshot(page(Value::list()), paths());
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_THAT(error.what(), HasSubstr(details().string()));
    EXPECT_THAT(error.what(), HasSubstr("is not valid JSON"));
  }
  fs::remove(details());
  std::ofstream(ownership()) << "[1, 2]";
  try {
    panel_snapshot(page(Value::list()), paths());
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), ownership().string() + " must hold a JSON object, not a list");
  }
}

// One cache is used across calls. After a new file is renamed over the details file, the next call
// sees its empty content. A removed file reads as no record, and a file that is not JSON throws on
// each call while it stays broken.
TEST_F(PanelSnapshotTest, CacheReadsAReplacedFileAgain) {
  StateFileCache cache;
  write_record(Value::list({line_level("a", "previous_high", 60, "A")}));
  const Value page_value = page(Value::list({shape("a", Value::list({point(1, 60)}), "A")}));
  EXPECT_EQ(field(panel_snapshot(page_value, paths(), &cache), "drawn_count"), Value(1));
  // Replaced as the writers do: a new file renamed over the old one.
  const fs::path tmp = dir_.path() / "level-details.tmp";
  std::ofstream(tmp) << "{}";
  fs::rename(tmp, details());
  EXPECT_EQ(field(panel_snapshot(page_value, paths(), &cache), "drawn_count"), Value(0));
  fs::remove(details());
  EXPECT_EQ(field(panel_snapshot(page_value, paths(), &cache), "drawn_count"), Value(0));
  std::ofstream(details()) << "not json";
  EXPECT_THROW(panel_snapshot(page_value, paths(), &cache), JSONDecodeError);
  EXPECT_THROW(panel_snapshot(page_value, paths(), &cache), JSONDecodeError);
}

// FeedDocuments::line gives the feed line of panel_snapshot with target_id added, and the same
// text again for the same page and target.
TEST_F(PanelSnapshotTest, FeedDocumentsFollowEveryChangeOfPageFilesAndTarget) {
  write_record(Value::list({line_level("a", "previous_high", 60, "A")}));
  FeedDocuments documents(paths());
  const Value shapes = Value::list({shape("a", Value::list({point(1, 60)}), "A")});
  const std::string first = documents.line(page(shapes), Value("T1"));
  EXPECT_EQ(first, feed_line(panel_snapshot(page(shapes), paths()).set("target_id", "T1")));
  EXPECT_EQ(documents.line(page(shapes), Value("T1")), first);
  // Only the order of the pane's keys differs: a new document all the same.
  Value reordered = page(shapes);
  reordered.set("pane", Value::object({{"extra", 1}, {"pane_id", "chart-0"}}));
  Value ordered = page(shapes);
  ordered.set("pane", Value::object({{"pane_id", "chart-0"}, {"extra", 1}}));
  const std::string a = documents.line(ordered, Value("T1"));
  // The two lines differ, so the page's key order reaches the document.
  EXPECT_NE(documents.line(reordered, Value("T1")), a);
  // No target: no key; another target: the new one.
  EXPECT_EQ(documents.line(page(shapes), Value()).find("target_id"), std::string::npos);
  // The closing brace right after the value shows that target_id is the last key.
  EXPECT_THAT(documents.line(page(shapes), Value("T2")), HasSubstr("\"target_id\": \"T2\"}"));
  // The details file replaced: read again.
  const fs::path tmp = dir_.path() / "level-details.tmp";
  std::ofstream(tmp) << "{}";
  fs::rename(tmp, details());
  EXPECT_THAT(documents.line(page(shapes), Value("T2")), HasSubstr("\"drawn_count\": 0"));
}

// The recorded client answers ui_evaluate with a success flag but no result. inspect_chart sends
// one evaluate request carrying snapshot_expression() and then fails with RuntimeError.
TEST(InspectChart, EvaluatesTheSnapshotOnceAndNeedsItsResult) {
  testing::RecordingClient client;
  client.answer("ui_evaluate", Value::object({{"success", true}}));
  EXPECT_THROW(inspect_chart(client, {}), RuntimeError);
  ASSERT_EQ(client.arguments().size(), 1u);
  EXPECT_EQ(client.arguments()[0].at("expression"), Value(snapshot_expression()));
  EXPECT_THAT(snapshot_expression(), StartsWith("(() => {\n"));
  EXPECT_THAT(snapshot_expression(), HasSubstr("return visibleSnapshot();"));
}

// The line has ", " and ": " separators, writes non-ASCII text as is, and keeps the decimal point
// of 2.0. A failure line holds connected false, the error and an empty level list, in that key
// order.
TEST(FeedLine, OneLineRawUtf8) {
  EXPECT_EQ(feed_line(Value::object({{"a", "it’s"}, {"b", Value::list({1, 2.0})}})),
            "{\"a\": \"it’s\", \"b\": [1, 2.0]}");
  EXPECT_EQ(feed_line(feed_failure("boom")), "{\"connected\": false, \"error\": \"boom\", \"levels\": []}");
}

// An error text can quote any bytes; its failure line is written all the same, what is not UTF-8
// standing as U+FFFD and a lone surrogate of a page text as its escape.
TEST(FeedLine, FailureLineForAnyBytes) {
  // Each case gives the raw message and, separately, the text the line must carry, so invalid
  // sequences are compared against their replacements.
  const struct {
    const char* name;
    std::string message;
    std::string error;  // as the line writes it
  } cases[] = {
      {"a character cut in two", "last read: '\xE2\x9A'", "last read: '\uFFFD'"},
      {"a byte that starts nothing", "file caf\xE9.json", "file caf\uFFFD.json"},
      {"a lone surrogate", "tab \xED\xA0\x80 gone", "tab \\ud800 gone"},
      {"plain UTF-8", "\u26a0 Chart tab is gone", "\u26a0 Chart tab is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_line(feed_failure(c.message)),
              "{\"connected\": false, \"error\": \"" + c.error + "\", \"levels\": []}");
  }
}

// Standard output for a feed that runs on another thread: the lines written so far.
class LineSink : public std::streambuf {
 public:
  // Waits until `count` lines have been written or the feed ended; the lines written.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::seconds ceiling) {
    // Waits under the lock, rechecking the predicate on each notify. The wait also stops at the
    // ceiling, so the caller must check how many lines came back.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, ceiling, [&] { return ended_ || lines().size() >= count; });
    return lines();
  }
  // Called when the feed thread returns or throws, so a waiting test stops at once instead of at
  // the ceiling.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 protected:
  // No put area is ever set, so each single character the stream writes arrives here and goes
  // through xsputn under the same lock. An eof argument is a flush request and succeeds.
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = static_cast<char>(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  // Appends the text and wakes the waiter, which then recounts the lines.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    changed_.notify_all();
    return n;
  }

 private:
  // Only complete lines count: text after the last newline is still being written and is left out.
  // Called with mutex_ held; it rescans the whole text each time.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text_.substr(start, end - start));
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Everything written so far, guarded by mutex_.
  std::string text_;
  // Set by end() and guarded by mutex_.
  bool ended_ = false;
};

// The feed against a scripted MCP server whose tool reply is an error text that is not JSON and
// starts with a character outside ASCII: each poll writes a failure line, and the feed goes on
// with a new server after each.
TEST(FeedWire, ANonJsonErrorReplyIsAFailureLineAndTheFeedGoesOn) {
  TemporaryDirectory dir;
  // The error reply is a tool result flagged isError whose text is plain words, not JSON.
  const std::string tool_reply =
      R"({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": )"
      R"("\u26a0 Chart tab is gone"}], "isError": true}})"
      "\n";
  const std::string handshake =
      R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05"}})"
      "\n";
  // The handshake (line 0), the notification (line 1, no answer), then tab_follow_visible.
  const Value steps = Value::list(
      {Value::object({{"raw", handshake}}), Value(), Value::object({{"raw", tool_reply}})});
  Value plan = Value::object({{"steps", steps}});
  // The copies are made before restarts is set, so each of the two restart plans holds only the
  // three steps.
  plan.set("restarts", Value::list({plan.deep_copy(), plan.deep_copy()}));
  replace_file(dir.path() / "plan.json", json_line(plan));

  Environ env;
  // PATH is passed on, with a fixed fallback when the test's own PATH is unset.
  env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // Points the MCP root at the scripted server in the source tree; the plan file is named through
  // the environment as well.
  env["TARNWICK_MCP_ROOT"] = std::string(QUORVANE_SOURCE_DIR) + "/worker/startup/testdata/fake_mcp";
  env["TARNWICK_STATE_DIR"] = (dir.path() / "state").string();
  env["QV_FAKE_PLAN"] = (dir.path() / "plan.json").string();

  LineSink sink;
  std::ostream out(&sink);
  std::ostringstream err;
  StopSource stop;
  // --watch keeps the feed polling until a stop is requested.
  CommandContext context{{"level_inspector", "--watch"}, out, err, env, stop.fd()};
  std::exception_ptr failure;
  // The feed runs on its own thread. Any exception is kept for the main thread, and end() always
  // runs, so wait_for cannot hang on a dead feed.
  std::thread feed([&] {
    try {
      level_inspector_main(context);
    } catch (...) {
      failure = std::current_exception();
    }
    sink.end();
  });
  // The second line comes from the second server, the disconnected interval (4 s) after the first.
  const std::vector<std::string> lines = sink.wait_for(2, std::chrono::seconds(60));
  // Stop is requested before join, since the watching feed returns only when stopped.
  stop.request();
  feed.join();

  // A feed that threw is reported as a failure with its error line, and the lines are checked
  // after that.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the feed ended: " << error_report_line(e);
    }
  }
  // The reply text went through the JSON parser, and its parse message, quoting the first
  // character raw, becomes the error of the failure line.
  const std::string expected =
      "{\"connected\": false, \"error\": \"parse error at line 1, column 1: syntax error while parsing "
      "value - invalid literal; last read: '\u26a0'\", \"levels\": []}";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], expected);
  EXPECT_EQ(lines[1], expected);
  // At least two starts are recorded in plan.json.starts, one per failure line.
  EXPECT_GE(std::stoi(read_file(dir.path() / "plan.json.starts")), 2);
}

// Tests lengthen the connected sleep through one environment variable, which takes a decimal
// number of seconds from the panel's own 0.8 up to an hour and refuses anything else before the
// feed starts. The feed runs once here, against an MCP folder that is not there: a value it takes
// gives that failure document.
TEST(FeedTiming, TheTestSleepSettingTakesOnlyALongerSleep) {
  TemporaryDirectory dir;
  // Accepted values are plain decimals from 0.8 through 3600 inclusive. An empty value, a sign, an
  // exponent, inf, nan, surrounding blanks or a unit are all refused.
  const struct {
    std::string value;
    bool taken;
  } cases[] = {
      {"0.8", true},     {"2.5", true},   {"30", true},   {"3600", true},
      {"", false},       {"0.79", false}, {"0", false},   {"-30", false},
      {"3600.5", false}, {"3e1", false},  {"inf", false}, {"nan", false},
      {" 30", false},    {"30 ", false},  {"30s", false}, {"+30", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    Environ env;
    env["TARNWICK_STATE_DIR"] = (dir.path() / "state").string();
    // The MCP folder is missing, so a taken value reaches the connection and yields the not-found
    // failure document rather than an exception.
    env["TARNWICK_MCP_ROOT"] = (dir.path() / "no-server").string();
    env[kTestConnectedSleepSetting] = c.value;
    std::ostringstream out, err;
    StopSource stop;
    // Without --watch the feed runs once and returns.
    CommandContext context{{"level_inspector"}, out, err, env, stop.fd()};
    std::string failure;
    try {
      level_inspector_main(context);
    } catch (const std::exception& error) {
      failure = error_report_line(error);
    }
    if (c.taken) {
      EXPECT_EQ(failure, "");
      EXPECT_THAT(out.str(), HasSubstr("TradingView MCP was not found"));
    } else {
      EXPECT_EQ(failure, "ValueError: QUORVANE_TEST_FEED_CONNECTED_SLEEP (a test setting) must be a "
                         "number of seconds from 0.8 to 3600, not '" + c.value + "'");
      EXPECT_EQ(out.str(), "");
    }
  }
}

}  // namespace
}  // namespace qv
