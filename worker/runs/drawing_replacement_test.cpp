#include "worker/runs/drawing_replacement.h"

#include <gtest/gtest.h>

#include <functional>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/runs/draw_run.h"
#include "worker/runs/draw_test_support.h"
#include "worker/runs/owned_drawings.h"
#include "worker/startup/pane_client.h"

namespace qv {
namespace {

using testing::StatefulPane;

const double kNow = testing::ny_time(2026, 12, 15, 11, 45);
const std::string kScope = "https://www.tradingview.com/chart/ACME1/|NASDAQ:ACME|pane:chart-0";
const std::string kChartKey = "https://www.tradingview.com/chart/ACME1/|NASDAQ:ACME";

struct Fixture {
  TemporaryDirectory folder;
  StatefulPane pane;
  DrawOptions options;
  DrawSettings settings;

  Fixture() {
    pane.bars = testing::daily_bars(CivilDate{2026, 12, 15}, 30);
    pane.quote = Value::object({{"last_price", 100.0}, {"lp_time", kNow - 5}});
    pane.pane_info = Value::object({{"pane_id", "chart-0"}});
    pane.state_files.ownership_path = folder.path() / ".quorvane-owned.json";
    pane.drawings = {"OLD1", "OLD2", "USER1"};
    write_owned(*pane.state_files.ownership_path,
                Value::object({{"other|pane", Value::list({"X"})},
                               {kChartKey, Value::list({"OLD2", "GONE"})},
                               {kScope, Value::list({"OLD1"})}}));
    options.now = kNow;
    options.enabled_types = std::vector<std::string>{"previous_high", "previous_low"};
    settings.finders = testing::quiet_finders({"OLD1", "OLD2"});
  }

  Value owned() const { return parse_json(read_text(*pane.state_files.ownership_path)); }
  std::string entry(const std::string& key) const {
    const Value document = owned();
    return json_line(document.at(key));
  }
  int call_number(const std::string& tool, int nth) {
    // Runs once without faults to find the nth call of `tool` (1-based), then starts afresh.
    Fixture probe;
    run(probe.pane, probe.options, probe.settings);
    return testing::nth_call(probe.pane.calls, tool, nth);
  }
};

TEST(Replacement, RecognisedDrawingsAreRemovedAndTheRecordSettles) {
  Fixture f;
  run(f.pane, f.options, f.settings);
  EXPECT_EQ(f.pane.drawings, (std::vector<std::string>{"USER1", "N1", "N2"}));
  EXPECT_EQ(f.entry(kScope), "[\"N1\", \"N2\"]");
  // The older per-chart key loses the removed ids and keeps the rest; other keys stay untouched.
  EXPECT_EQ(f.entry(kChartKey), "[\"GONE\"]");
  EXPECT_EQ(f.entry("other|pane"), "[\"X\"]");
}

// A removal the chart answers with `removed: false` is not done: its id stays recorded for the
// next Draw or Clear, under the scope and under the older key where it was.
TEST(Replacement, ARemovalThatDidNotHappenStaysRecorded) {
  Fixture f;
  f.pane.stuck = {"OLD2"};
  run(f.pane, f.options, f.settings);
  EXPECT_EQ(f.pane.drawings, (std::vector<std::string>{"OLD2", "USER1", "N1", "N2"}));
  EXPECT_EQ(f.entry(kScope), "[\"OLD2\", \"N1\", \"N2\"]");
  EXPECT_EQ(f.entry(kChartKey), "[\"OLD2\", \"GONE\"]");
  // Exactly what the file now records has its page notes forgotten.
  EXPECT_EQ(f.pane.forgotten, (std::vector<std::string>{"OLD2", "N1", "N2"}));
}

// Once the removal of the earlier drawings has begun, the new drawings are complete: a failure
// then ends the run but leaves them on the chart and in the owned-drawings file.
TEST(Replacement, AFailureDuringTheRemovalKeepsTheNewDrawings) {
  Fixture f;
  f.pane.fail_call = f.call_number("draw_remove_one", 2);
  ASSERT_GT(f.pane.fail_call, 0);
  EXPECT_THROW(run(f.pane, f.options, f.settings), RuntimeError);
  EXPECT_EQ(f.pane.drawings, (std::vector<std::string>{"OLD2", "USER1", "N1", "N2"}));
  const std::string scope = f.entry(kScope);
  EXPECT_NE(scope.find("\"N1\", \"N2\""), std::string::npos) << scope;
  EXPECT_EQ(f.pane.resolution, "5");
}

// A failure while drawing removes this run's drawings again, in the order they were made, with the
// pane no longer required to be visible or selected; the earlier drawings stay.
TEST(Replacement, AFailureWhileDrawingRollsBack) {
  Fixture f;
  f.pane.fail_call = f.call_number("draw_shape", 2);
  try {
    run(f.pane, f.options, f.settings);
    FAIL() << "the run succeeded";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(), "Injected page failure");
  }
  EXPECT_EQ(f.pane.drawings, (std::vector<std::string>{"OLD1", "OLD2", "USER1"}));
  EXPECT_EQ(f.pane.calls_of("draw_remove_one"),
            (std::vector<std::string>{"draw_remove_one {\"entity_id\": \"N1\"}"}));
  EXPECT_TRUE(f.pane.allow_inactive);
  // The file was written after the first drawing and not rewritten by the rollback.
  EXPECT_EQ(f.entry(kScope), "[\"OLD1\", \"OLD2\", \"N1\"]");
  // A failed Draw leaves the page's notes as they are (the removal drops a removed drawing's own).
  EXPECT_TRUE(f.pane.forgotten.empty());
}

// The report says that drawings of this run were left on the chart whenever the rollback left one,
// whatever made it fail, and never when it left none.
TEST(Replacement, TheRollbackSaysWhatItLeftWhateverMadeItFail) {
  const std::string lost = "MCP server did not answer within 4 seconds";
  const std::string left = "drawings of this run were left on the chart";
  const std::string pane_left = "the pane was not restored to its original timeframe and session";
  const std::string then = "\nThe above exception was the direct cause of the following exception:\n\n";
  struct Case {
    const char* name;
    // Sets the faults, given the number of the second drawing call.
    std::function<void(StatefulPane& pane, int second)> faults;
    std::string report;
    std::vector<std::string> drawings;  // on the pane afterwards
  };
  const Case cases[] = {
      {"the rollback's removal fails for a cause of its own",
       [](StatefulPane& pane, int second) {
         pane.fail_call = second;
         pane.before_call[second + 1] = [] { throw RuntimeError("The removal was refused"); };
       },
       "RuntimeError: Injected page failure" + then + "RuntimeError: The removal was refused; " +
           left + "\n",
       {"OLD1", "OLD2", "USER1", "N1"}},
      {"the removal of a noted drawing fails for a cause of its own",
       [&](StatefulPane& pane, int second) {
         pane.lose_answer_call = second;
         pane.fail_message = lost;
         // N1's removal, the notes, then N2's removal.
         pane.before_call[second + 3] = [] { throw RuntimeError("The removal was refused"); };
       },
       "RuntimeError: " + lost + then + "RuntimeError: The removal was refused; " + left + "\n",
       {"OLD1", "OLD2", "USER1", "N2"}},
      {"only the request for the page's notes fails, every drawing of the run removed",
       [&](StatefulPane& pane, int second) {
         pane.fail_call = second;  // the drawing call fails before the chart makes anything
         pane.fail_from = second + 2;
         pane.fail_message = lost;
       },
       "RuntimeError: " + lost + "; " + pane_left + "\n",
       {"OLD1", "OLD2", "USER1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.faults(f.pane, f.call_number("draw_shape", 2));
    try {
      run(f.pane, f.options, f.settings);
      ADD_FAILURE() << "the run succeeded";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error_report(error), c.report);
    }
    EXPECT_EQ(f.pane.drawings, c.drawings);
  }
}

// A drawing the page made but could not take back (the user changed the symbol at once) reaches
// the run with its id: it is recorded before the error ends the run, so nothing unlisted stays.
TEST(Replacement, ADrawingThePageCouldNotTakeBackIsRecorded) {
  Fixture f;
  const int second = f.call_number("draw_shape", 2);
  f.pane.before_call[second] = [&] {
    f.pane.drawings.push_back("LEFT1");
    throw UnremovedDrawingError("Original pane symbol changed", "LEFT1");
  };
  try {
    run(f.pane, f.options, f.settings);
    FAIL() << "the run succeeded";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(), "Original pane symbol changed");
  }
  EXPECT_EQ(f.entry(kScope), "[\"OLD1\", \"OLD2\", \"N1\", \"LEFT1\"]");
  EXPECT_EQ(f.pane.calls_of("draw_remove_one"),
            (std::vector<std::string>{"draw_remove_one {\"entity_id\": \"N1\"}",
                                      "draw_remove_one {\"entity_id\": \"LEFT1\"}"}));
}

TEST(Replacement, ChartChangedBetweenDrawings) {
  Fixture f;
  const int second = f.call_number("draw_shape", 2);
  f.pane.before_call[second - 1] = [&] { f.pane.resolution = "15"; };
  try {
    run(f.pane, f.options, f.settings);
    FAIL() << "the run succeeded";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(), "Chart changed during drawing");
  }
  EXPECT_EQ(f.pane.drawings, (std::vector<std::string>{"OLD1", "OLD2", "USER1"}));
  EXPECT_EQ(f.pane.resolution, "5");
}

TEST(Replacement, NoIdFromTheChartIsAFailure) {
  Fixture f;
  DrawWork work;
  work.symbol = "NASDAQ:ACME";
  work.drawing_resolution = "5";
  work.levels = Value::list({Value::object({{"price", 100.0},
                                            {"time", 1},
                                            {"kind", "previous_high"},
                                            {"label", "PDH"},
                                            {"label_sources", Value::list()},
                                            {"color", "#26c6da"},
                                            {"linestyle", 2}})});
  struct NoId : ChartClient {
    Value call(std::string_view name, const Value&) override {
      if (name == "chart_get_state")
        return Value::object({{"symbol", "NASDAQ:ACME"}, {"resolution", "5"}});
      if (name == "draw_shape") return Value::object({{"entity_id", ""}});
      return Value::object();
    }
  } client;
  PlainPane plain(client);
  try {
    draw_and_replace(work, plain, f.settings.finders);
    FAIL() << "drawing succeeded";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(), "Drawing creation returned no ID");
  }
}

TEST(Replacement, LineAndRectangleSpecs) {
  const Value area_a = Value::object({{"zone", Value::object({{"low", 9.5}, {"high", 10.0}})},
                                      {"time", 100},
                                      {"origin", "support"},
                                      {"confirmed_role", "support"}});
  const Value area_b = Value::object({{"zone", Value::object({{"low", 10.5}, {"high", 11.0}})},
                                      {"time", 200},
                                      {"origin", "resistance"},
                                      {"confirmed_role", "support"}});
  const Value flat = Value::object({{"zone", Value::object({{"low", 12.0}, {"high", 12.0}})},
                                    {"time", 300},
                                    {"origin", "support"},
                                    {"confirmed_role", "support"}});
  Value level = Value::object({{"price", 10.0},
                               {"time", 100},
                               {"kind", "support"},
                               {"label", "Support"},
                               {"label_sources", Value::list({Value::object()})},
                               {"color", "#66bb6a"},
                               {"linestyle", 2},
                               {"reaction_areas", Value::list({area_a, area_b, flat, area_a})}});
  Value line = line_spec(level, 1);
  EXPECT_EQ(json_line(line),
            "{\"shape\": \"horizontal_line\", \"point\": {\"price\": 10.0, \"time\": 100}, "
            "\"text\": \"Support\", \"overrides\": \"{\\\"linecolor\\\": \\\"#66bb6a\\\", "
            "\\\"textcolor\\\": \\\"#66bb6a\\\", \\\"linewidth\\\": 1, \\\"linestyle\\\": 2, "
            "\\\"showPrice\\\": true, \\\"horzLabelsAlign\\\": \\\"right\\\"}\"}");
  const std::vector<Value> rects = rectangle_specs(level, line, 1000.9);
  // Two distinct pairs (the flat area draws nothing), in reverse order of the pairs.
  ASSERT_EQ(rects.size(), 2u);
  // The broken area of a single-source level takes the label over from the line.
  EXPECT_EQ(rects[0].at("text"), Value("Support"));
  EXPECT_EQ(line.at("text"), Value(""));
  EXPECT_EQ(rects[1].at("text"), Value("Support area · $9.50–$10.00"));
  EXPECT_EQ(json_line(rects[1].at("points")),
            "[{\"time\": 100, \"price\": 9.5}, {\"time\": 1000, \"price\": 10.0}]");
  EXPECT_EQ(rects[1].at("overrides"),
            Value("{\"color\": \"#66bb6a\", \"backgroundColor\": \"#66bb6a\", "
                  "\"fillBackground\": true, \"transparency\": 90, \"extendRight\": true, "
                  "\"linewidth\": 1, \"horzLabelsAlign\": \"right\", \"textColor\": \"#66bb6a\"}"));
}

}  // namespace
}  // namespace qv
