#include "worker/runs/drawing_ownership.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/runs/level_capture.h"
#include "worker/runs/runs_test_support.h"

namespace qv {
namespace {

using testing::FakePane;
using testing::archive_file;
using testing::bytes_read;
using testing::draw_snapshot;
using testing::line_level;
using testing::snapshot_text;
using Ids = std::vector<std::string>;

const std::string kPrefix = "[Quorvane] ";

Value points(std::initializer_list<Value> prices) {
  Value out = Value::list();
  for (const Value& p : prices) out.push_back(Value::object({{"time", 1}, {"price", p}}));
  return out;
}

TEST(DrawingMatches, ShapeTextPointsAndPrices) {
  const DrawingEvidence line{"e1", "horizontal_line", "Prior high", points({101.25})};
  const DrawingEvidence rect{"r1", "rectangle", "", points({100.0, 102.5})};
  struct Case {
    const char* name;
    LiveDrawing live;
    const DrawingEvidence* evidence;
    bool match;
  };
  const Case cases[] = {
      {"same line", {"horizontal_line", "Prior high", points({101.25})}, &line, true},
      {"moved a cent", {"horizontal_line", "Prior high", points({101.26})}, &line, false},
      {"5e-10 away", {"horizontal_line", "Prior high", points({101.2500000005})}, &line, true},
      {"1e-8 away", {"horizontal_line", "Prior high", points({101.25000001})}, &line, false},
      {"price as text", {"horizontal_line", "Prior high", points({" 101.25 "})}, &line, true},
      {"price text that is no number", {"horizontal_line", "Prior high", points({"abc"})}, &line,
       false},
      {"price not finite",
       {"horizontal_line", "Prior high", points({std::numeric_limits<double>::infinity()})}, &line,
       false},
      {"point without price", {"horizontal_line", "Prior high", Value::list({Value::object()})},
       &line, false},
      {"point not a record", {"horizontal_line", "Prior high", Value::list({101.25})}, &line,
       false},
      {"label edited", {"horizontal_line", "Prior high!", points({101.25})}, &line, false},
      {"prefix on the chart only", {"horizontal_line", kPrefix + "Prior high", points({101.25})},
       &line, true},
      {"text not text", {"horizontal_line", std::nullopt, points({101.25})}, &line, false},
      {"shape name in another spelling", {"Horizontal Line", "Prior high", points({101.25})},
       &line, true},
      {"other shape", {"trend_line", "Prior high", points({101.25})}, &line, false},
      {"live drawing without points", {"horizontal_line", "Prior high", Value::list()}, &line,
       false},
      {"rectangle, both corners", {"rectangle", "", points({100.0, 102.5})}, &rect, true},
      {"rectangle, one corner moved", {"rectangle", "", points({100.0, 102.6})}, &rect, false},
      {"rectangle with three points", {"rectangle", "", points({100.0, 102.5, 101.0})}, &rect,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drawing_matches(c.live, *c.evidence, kPrefix), c.match);
  }
  // Evidence with the prefix matches a drawing without it; empty evidence points never match.
  EXPECT_TRUE(drawing_matches({"horizontal_line", "Prior high", points({101.25})},
                              {"e1", "horizontal_line", kPrefix + "Prior high", points({101.25})},
                              kPrefix));
  EXPECT_FALSE(drawing_matches({"horizontal_line", "", Value::list()},
                               {"e1", "horizontal_line", "", Value::list()}, kPrefix));
}

TEST(DrawingEvidence, MarksFirstThenTheLevelsOwnLine) {
  struct Case {
    const char* name;
    Value level;
    std::string expected;  // the evidence as id/shape/text/points lines
  };
  const auto render = [](const std::vector<DrawingEvidence>& evidence) {
    std::string out;
    for (const DrawingEvidence& e : evidence)
      out += json_line(e.id) + " " + e.shape + " " + json_line(Value(e.text)) + " " +
             json_line(e.points) + "\n";
    return out;
  };
  const Case cases[] = {
      {"not a record", Value::list(), ""},
      {"own line",
       line_level("e1", "Prior high", 101.25),
       "\"e1\" horizontal_line \"Prior high\" [{\"price\": 101.25}]\n"},
      {"own line without price",
       Value::object({{"entity_id", "e1"}, {"label", "L"}}),
       "\"e1\" horizontal_line \"L\" [{\"price\": null}]\n"},
      {"empty entity id", Value::object({{"entity_id", ""}, {"label", "L"}, {"price", 1}}), ""},
      {"label not text", Value::object({{"entity_id", "e1"}, {"label", 3}, {"price", 1}}), ""},
      {"marks only, never the level's own line",
       Value::object(
           {{"entity_id", "e1"},
            {"label", "L"},
            {"price", 1},
            {"marks",
             Value::list({Value::object({{"shape", "ellipse"},
                                         {"point", Value::object({{"price", 2}})},
                                         {"entity_id", "m1"}}),
                          "not a record",
                          Value::object({{"shape", "text"}, {"text", 5}, {"entity_id", "m2"}}),
                          Value::object({{"shape", "trend_line"},
                                         {"text", "T"},
                                         {"points", points({1.5, 2.5})},
                                         {"point", Value::object({{"price", 9}})}}),
                          Value::object({{"shape", "text"}, {"text", "no points"},
                                         {"points", Value::list()}, {"entity_id", "m4"}})})}}),
       "\"m1\" ellipse \"\" [{\"price\": 2}]\n"
       "null trend_line \"T\" [{\"time\": 1, \"price\": 1.5}, {\"time\": 1, \"price\": 2.5}]\n"
       "\"m4\" text \"no points\" []\n"},
      {"empty marks fall back to the line",
       Value::object({{"entity_id", "e1"}, {"label", "L"}, {"price", 1}, {"marks", Value::list()}}),
       "\"e1\" horizontal_line \"L\" [{\"price\": 1}]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(drawing_evidence(c.level)), c.expected);
  }
}

// Of the archive files `names`, those the archive folder beside `details` lists, in the order it
// lists them: the order a scan reads them in, which is the file system's own (ext4 goes by a hash
// of the name, tmpfs lists the newest first, btrfs the oldest).
std::vector<std::string> in_listing_order(const fs::path& details,
                                          const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(details.parent_path() / "level-snapshots"))
    if (names.count(entry.path().filename().string()))
      out.push_back(entry.path().filename().string());
  return out;
}

class Recognition : public ::testing::Test {
 protected:
  TemporaryDirectory dir;
  fs::path details = dir.path() / "level-details.json";
  FakePane pane;

  Ids managed(const Ids& owned = {}) {
    return managed_drawing_ids(pane, details, "ACME", owned, kPrefix);
  }
};

TEST_F(Recognition, EmptyPaneListsOnce) {
  archive_file(details, "a.json", "{");
  EXPECT_EQ(managed({"e1"}), Ids{});
  EXPECT_EQ(pane.calls(), Ids{"draw_list {}"});
}

TEST_F(Recognition, RecordedNotedIdsAndPrefixInChartOrder) {
  pane.line("u1", "my own line", 100.0);
  pane.line("e2", "Prior high", 101.0);
  pane.line("u2", kPrefix + "user's line", 102.0);  // counts as the system's, as documented
  pane.line("e1", "Prior low", 99.0);
  pane.line("n1", "Prior close", 98.0);  // made by a worker killed before it learned the id
  pane.noted = {"n1", "n-gone"};
  EXPECT_EQ(managed({"e1", "e2", "gone"}), (Ids{"e2", "u2", "e1", "n1"}));
  // Every drawing's properties are read, recorded and noted ones included.
  EXPECT_EQ(pane.calls(), (Ids{"draw_list {}", "draw_noted {}",
                               "draw_get_properties {\"entity_id\": \"u1\"}",
                               "draw_get_properties {\"entity_id\": \"e2\"}",
                               "draw_get_properties {\"entity_id\": \"u2\"}",
                               "draw_get_properties {\"entity_id\": \"e1\"}",
                               "draw_get_properties {\"entity_id\": \"n1\"}"}));
}

TEST_F(Recognition, ArchivedDrawsOfTheSameSymbolOnly) {
  pane.line("a1", "Prior high", 101.25);
  pane.line("a2", "Prior low", 99.5);
  pane.line("a3", "Gap top", 103.0);
  pane.line("a4", "Moved", 104.01);
  pane.line("user", "mine", 105.0);
  const auto levels = [](const std::string& id, const std::string& label, double price) {
    return Value::list({line_level(id, label, price)});
  };
  Value clear = draw_snapshot("ACME", levels("x1", "X", 1.0));
  clear.set("kind", "clear");
  Value other_symbol = draw_snapshot("BOLT", levels("x2", "X", 1.0));
  Value other_result = draw_snapshot("ACME", levels("x3", "X", 1.0));
  other_result.at("result").set("symbol", "BOLT");
  Value version2 = draw_snapshot("ACME", levels("x4", "X", 1.0));
  version2.set("version", 2);
  Value other_producer = draw_snapshot("ACME", levels("x5", "X", 1.0));
  other_producer.set("producer", "someone");
  // The chart's drawings under ids those ignored snapshots name.
  for (const char* id : {"x1", "x2", "x3", "x4", "x5"}) pane.line(id, "X", 1.0);
  archive_file(details, "clear.json", snapshot_text(clear));
  archive_file(details, "bolt.json", snapshot_text(other_symbol));
  archive_file(details, "result.json", snapshot_text(other_result));
  archive_file(details, "v2.json", snapshot_text(version2));
  archive_file(details, "producer.json", snapshot_text(other_producer));
  // A float version 1.0 counts as 1.
  Value good = draw_snapshot("ACME", Value::list({line_level("a1", "Prior high", 101.25),
                                                  line_level("a4", "Moved", 104.0)}));
  good.set("version", 1.0);
  archive_file(details, "good.json", snapshot_text(good));
  archive_file(details, "rect.json",
               snapshot_text(draw_snapshot(
                   "ACME", Value::list({Value::object(
                               {{"price", 99.5},
                                {"marks", Value::list({Value::object({{"shape", "horizontal_line"},
                                                                      {"text", "Prior low"},
                                                                      {"points", points({99.5})},
                                                                      {"entity_id", "a2"}})})}})}))));
  archive_file(details, "ignored.txt",
               snapshot_text(draw_snapshot("ACME", levels("a3", "Gap top", 103.0))));
  EXPECT_EQ(managed(), (Ids{"a1", "a2"}));
  // Without a details path the archive is not consulted.
  EXPECT_EQ(managed_drawing_ids(pane, std::nullopt, "ACME", {}, kPrefix), Ids{});
}

TEST_F(Recognition, OversizedFilesAreSkippedUnreadAndBrokenFilesDoNotStopTheScan) {
  pane.line("big", "Big", 1.0);
  pane.line("exact", "Exact", 2.0);
  pane.line("partial", "Partial", 3.0);
  pane.line("late", "Late", 4.0);
  // White space after the document pads a file to an exact size.
  const auto padded = [](const Value& snapshot, std::uintmax_t size) {
    std::string text = snapshot_text(snapshot);
    text.append(size - text.size(), ' ');
    return text;
  };
  archive_file(details, "big.json",
               padded(draw_snapshot("ACME", Value::list({line_level("big", "Big", 1.0)})),
                      MAX_BYTES + 1));
  archive_file(details, "exact.json",
               padded(draw_snapshot("ACME", Value::list({line_level("exact", "Exact", 2.0)})),
                      MAX_BYTES));
  // A file that breaks halfway: what it gave before the break stays.
  Value partial = draw_snapshot("ACME", Value::list({line_level("partial", "Partial", 3.0),
                                                     Value::object({{"marks", 7}})}));
  archive_file(details, "partial.json", snapshot_text(partial));
  // Broken files listed before the good one do not hide it. Which of three names the folder lists
  // last is the file system's choice, so the files are made empty first, the one listed last is
  // given the good Draw and the others are broken, each written in place, which keeps its place.
  const std::set<std::string> names = {"one.json", "two.json", "three.json"};
  for (const std::string& name : names) archive_file(details, name, "");
  const std::vector<std::string> order = in_listing_order(details, names);
  ASSERT_EQ(order.size(), names.size());
  archive_file(details, order[0], "{\"version\": 1, ");
  archive_file(details, order[1], "\xff\xfe");
  archive_file(
      details, order[2],
      snapshot_text(draw_snapshot("ACME", Value::list({line_level("late", "Late", 4.0)}))));
  ASSERT_EQ(in_listing_order(details, names), order) << "a file written in place moved";
  EXPECT_EQ(managed(), (Ids{"exact", "partial", "late"}));
  // The same from the scan a lookup falls back to, which reads the files in the listing's order.
  Candidates candidates;
  for (const auto& [id, text, price] : {std::tuple{"big", "Big", 1.0}, {"exact", "Exact", 2.0},
                                        {"partial", "Partial", 3.0}, {"late", "Late", 4.0}})
    candidates.push_back({id, LiveDrawing{"horizontal_line", text, points({price})}});
  EXPECT_EQ(scan_archived_owned_ids(details, "ACME", candidates, kPrefix),
            (std::set<std::string>{"exact", "partial", "late"}));
}

// The drawing as recognition sees it on the pane.
LiveDrawing live_line(const std::string& text, double price) {
  return LiveDrawing{"horizontal_line", text, points({price})};
}

TEST_F(Recognition, ScanStopsOnceEveryCandidateIsMatched) {
  // A large archive file listed after the matching one. Which of two names the folder lists first
  // is the file system's choice, so both are made empty first, the one listed first is given the
  // match and the other the large file, each written in place, which keeps its place.
  const std::set<std::string> names = {"one.json", "two.json"};
  for (const std::string& name : names) archive_file(details, name, "");
  const std::vector<std::string> order = in_listing_order(details, names);
  ASSERT_EQ(order.size(), names.size());
  archive_file(
      details, order[0],
      snapshot_text(draw_snapshot("ACME", Value::list({line_level("a1", "Prior high", 101.25)}))));
  std::string large = snapshot_text(draw_snapshot("ACME", Value::list()));
  large.append(3'000'000, ' ');
  archive_file(details, order[1], large);
  ASSERT_EQ(in_listing_order(details, names), order) << "a file written in place moved";
  Candidates candidates = {{"a1", live_line("Prior high", 101.25)}};
  std::uint64_t before = bytes_read();
  EXPECT_EQ(scan_archived_owned_ids(details, "ACME", candidates, kPrefix), std::set<std::string>{"a1"});
  EXPECT_LT(bytes_read() - before, 1'000'000u);
  // With a candidate that never matches, every file is read (the measure sees the large file).
  candidates.push_back({"user", live_line("mine", 5.0)});
  before = bytes_read();
  EXPECT_EQ(scan_archived_owned_ids(details, "ACME", candidates, kPrefix), std::set<std::string>{"a1"});
  EXPECT_GE(bytes_read() - before, 3'000'000u);
}

// Through the archive's index only the archive files that name a candidate's id are read: once
// the index exists, a user's drawing that no archived Draw made costs no archive reads at all.
// Every change lies well back when the index looks (a file changed within the guard of the clock
// is read on every lookup until it is not).
TEST_F(Recognition, TheIndexReadsOnlyFilesThatNameACandidate) {
  const testing::TimesInPlace later(testing::clock_ahead(std::chrono::seconds(10)));
  pane.line("a1", "Prior high", 101.25);
  pane.line("user", "mine", 5.0);
  archive_file(details, "match.json",
               snapshot_text(draw_snapshot("ACME", Value::list({line_level("a1", "Prior high", 101.25)}))));
  std::string large = snapshot_text(draw_snapshot("ACME", Value::list({line_level("z9", "Z", 1.0)})));
  large.append(3'000'000, ' ');
  archive_file(details, "large.json", large);
  EXPECT_EQ(managed(), Ids{"a1"});  // builds the index, reading every file once
  std::uint64_t before = bytes_read();
  EXPECT_EQ(managed(), Ids{"a1"});
  EXPECT_LT(bytes_read() - before, 100'000u);
  // A Draw archived the ordinary way is added to the index as it is written: still no scan.
  Value result = Value::object({{"symbol", "ACME"},
                                {"scope", "s"},
                                {"levels", Value::list({line_level("b1", "Prior low", 99.0)})}});
  record_completed(details, result, "draw", [] { return 1710000000.5; }, false);
  pane.line("b1", "Prior low", 99.0);
  before = bytes_read();
  EXPECT_EQ(managed(), (Ids{"a1", "b1"}));
  EXPECT_LT(bytes_read() - before, 100'000u);
}

TEST_F(Recognition, PaneErrorsPropagate) {
  // A property read that fails (the drawing went between listing and reading) ends the call.
  struct Vanishing : FakePane {
    Value call(std::string_view name, const Value& arguments) override {
      if (name == "draw_get_properties") throw RuntimeError("There is no shape with id e1");
      return FakePane::call(name, arguments);
    }
  } vanishing;
  vanishing.line("e1", "x", 1.0);
  EXPECT_THROW(managed_drawing_ids(vanishing, details, "ACME", {}, kPrefix), RuntimeError);
  // A listing without shapes is an error too.
  struct NoShapes : ChartClient {
    Value call(std::string_view, const Value&) override { return Value::object(); }
  } no_shapes;
  EXPECT_THROW(managed_drawing_ids(no_shapes, details, "ACME", {}, kPrefix), KeyError);
}

}  // namespace
}  // namespace qv
