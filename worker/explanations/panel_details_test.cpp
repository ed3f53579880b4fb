/*
 * Google Test checks of omission_reasons, area_summary and panel_level, using JSON fixtures from
 * the test data directory and inline case tables. Results are compared as `json_line` text, so key
 * order is part of every expectation. Several tests deep-copy the input first to prove the
 * functions leave it unchanged. Error tests remove keys and expect the KeyError or TypeError that
 * `at` and `as_string` raise.
 */
#include "worker/explanations/panel_details.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

Value load_fixture(const std::string& name) {
  return testing_support::read_json_file(std::string(QUORVANE_TEST_DIR) + "/testdata/" + name);
}

// Joins a list of strings with "\n" and no trailing newline, matching how area_summary joins its
// lines.
std::string lines_of(const Value& list) {
  std::string out;
  // The separator is appended before each line except the first.
  for (const Value& line : list.as_list()) (out += (out.empty() ? "" : "\n")) += line.as_string();
  return out;
}

// ---- Omission reasons ----------------------------------------------------------------------

TEST(OmissionReasons, DrawnKindsChosenKindsAndTheDrawsOwnReasons) {
  const Value doc = load_fixture("draw_result.json");
  // A deep copy taken before the call; the last check proves omission_reasons did not change its
  // argument.
  const Value before = doc.deep_copy();
  const Value reasons = omission_reasons(doc);
  // Order matters too: the Draw's reasons first, then the fixed ones in LEVEL_TYPES order.
  EXPECT_EQ(json_line(reasons), json_line(doc.at("expected")));
  EXPECT_EQ(json_line(doc), json_line(before));
}

TEST(OmissionReasons, EdgeCases) {
  // Builds a minimal drawn level with only a kind and a price, enough to mark that kind as drawn.
  auto level = [](const char* kind) { return Value::object({{"kind", kind}, {"price", 1}}); };
  struct Case {
    const char* name;
    Value details;
    Value expected;
  };
  const Case cases[] = {
      {"one undrawn daily kind",
       Value::object({{"enabled_types", Value::list({"support", "gap"})},
                      {"levels", Value::list({level("gap")})},
                      {"availability", Value::object()}}),
       Value::object({{"support",
                       "No daily support area or exposed daily extreme was selected among the ranked "
                       "levels."}})},
      {"the Draw's reason wins over the fixed sentence",
       Value::object({{"enabled_types", Value::list({"support"})},
                      {"availability", Value::object({{"support", "Own reason."}})}}),
       Value::object({{"support", "Own reason."}})},
      {"broken trendlines and non-catalog kinds get no fixed sentence",
       Value::object({{"enabled_types", Value::list({"broken_trendlines", "failed_rally"})}}),
       Value::object()},
      {"but keep a reason the Draw recorded",
       Value::object({{"enabled_types", Value::list({"broken_trendlines"})},
                      {"availability", Value::object({{"broken_trendlines", "Disabled."}})}}),
       Value::object({{"broken_trendlines", "Disabled."}})},
      {"no chosen kinds: the Draw's reasons minus the drawn kinds",
       Value::object({{"enabled_types", Value()},
                      {"availability", Value::object({{"gap", "G."}, {"window", "W."}})},
                      {"levels", Value::list({level("window")})}}),
       Value::object({{"gap", "G."}})},
      {"a clear result",
       Value::object({{"symbol", "X"}, {"scope", "s"}, {"pane", Value::object()}, {"removed", 2},
                      {"levels", Value::list()}}),
       Value::object()},
      {"nothing at all", Value::object(), Value::object()},
      {"fixed sentences follow LEVEL_TYPES, not the chosen order",
       Value::object({{"enabled_types", Value::list({"day_open", "window", "historical_gap"})}}),
       Value::object({{"window", "This Draw recorded no level or more specific reason for this category."},
                      {"historical_gap",
                       "No filled or gapped-across daily gap qualified for the historical slot within "
                       "the lookback and distance limits."},
                      {"day_open", "This Draw recorded no level or more specific reason for this category."}})},
  };
  // Each failure message carries the case name.
  for (const Case& c : cases) EXPECT_EQ(json_line(omission_reasons(c.details)), json_line(c.expected)) << c.name;
}

// ---- Reaction area summary -----------------------------------------------------------------

TEST(AreaSummary, WorkedExample) {
  const Value f = load_fixture("area_worked_example.json");
  EXPECT_EQ(area_summary(f.at("area")), lines_of(f.at("lines")));
}

TEST(AreaSummary, EdgeCases) {
  // The worked-example area is the base that the `area` helper below edits for each case.
  const Value example = load_fixture("area_worked_example.json").get("area");
  auto area = [&](std::initializer_list<std::pair<std::string, Value>> changes,
                  std::initializer_list<const char*> removed = {}) {
    // Changes and removals are applied to a deep copy, so the shared example stays intact between
    // cases.
    Value a = example.deep_copy();
    for (const auto& [k, v] : changes) a.set(k, v);
    for (const char* k : removed) a.as_object().erase(k);
    return a;
  };
  // A single history entry with role resistance, which area_summary reports as a close below the
  // band.
  const Value crossing_below =
      Value::list({Value::object({{"role", "resistance"}, {"time", 1741012200}, {"close", 44.5}})});
  struct Case {
    const char* name;
    Value area;
    std::string summary;
  };
  const Case cases[] = {
      {"one price, origin only",
       Value::object({{"origin", "support"}, {"zone", Value::object({{"low", 12.5}, {"high", 12.5}})}}),
       "Daily support at $12.50."},
      {"band without confirmed role",
       Value::object({{"origin", "support"}, {"zone", Value::object({{"low", 12.3}, {"high", 12.5}})}}),
       "Daily support at $12.30–$12.50."},
      {"a null confirmed role is a role change",
       Value::object({{"origin", "support"}, {"confirmed_role", Value()},
                      {"zone", Value::object({{"low", 12.5}, {"high", 12.5}})}}),
       "Prior daily support at $12.50."},
      {"support origin lists source lows, repeats kept",
       area({{"origin", "support"}, {"confirmed_role", "support"},
             {"source_prices", Value::list({Value::object({{"price", 45.1}, {"time", 1739197800}}),
                                            Value::object({{"price", 45.1}, {"time", 1739197800}})})}},
            {"history", "retest"}),
       "Daily support at $45.10–$45.60.\nSource · 02/10/2025 low $45.10, 02/10/2025 low $45.10"},
      {"a break to the other side without retest ends with the no-retest line",
       area({}, {"retest", "source_prices"}),
       "Prior daily resistance at $45.10–$45.60.\nBreak · 03/03/2025 closed above the band at "
       "$46.20.\nRetest · No dated, confirmed retest in this Draw."},
      {"history back on the origin side without retest ends with the break",
       area({{"history", crossing_below}, {"retest", Value::object()}, {"confirmed_role", "resistance"}},
            {"source_prices"}),
       "Daily resistance at $45.10–$45.60.\nBreak · 03/03/2025 closed below the band at $44.50."},
      {"rejected retest on a changed area reads the high",
       area({{"origin", "support"},
             {"confirmed_role", "resistance"},
             {"history", crossing_below},
             {"retest", Value::object({{"outcome", "rejected"}, {"time", 1741271400}, {"high", 45.4},
                                       {"close", 45.0}})}},
            {"source_prices"}),
       "Prior daily support at $45.10–$45.60.\nBreak · 03/03/2025 closed below the band at $44.50.\n"
       "Resistance held on the retest of prior support.\nRetest · 03/06/2025 · Tested the band and "
       "stayed at or below its upper edge. Session high $45.40, close $45.00."},
      {"retest without role change has no note",
       area({{"confirmed_role", "resistance"}}, {"source_prices"}),
       "Daily resistance at $45.10–$45.60.\nBreak · 03/03/2025 closed above the band at $46.20.\n"
       "Retest · 03/06/2025 · Tested the band without trading below it. Session low $45.70, close "
       "$46.50."},
      {"unknown outcome adds nothing, not even the no-retest line",
       area({{"retest", Value::object({{"outcome", "bounced"}})}}, {"source_prices"}),
       "Prior daily resistance at $45.10–$45.60.\nBreak · 03/03/2025 closed above the band at $46.20."},
      {"a retest without history is ignored",
       area({{"history", Value::list()}}, {"source_prices"}), "Prior daily resistance at $45.10–$45.60."},
  };
  for (const Case& c : cases) EXPECT_EQ(area_summary(c.area), c.summary) << c.name;
}

TEST(AreaSummary, MissingKeysFail) {
  const Value example = load_fixture("area_worked_example.json").get("area");
  // Each path ends at a key that area_summary reads with `at`. "retest", "low" is read because the
  // example's last history role is support, and "source_prices", "1" requires at least two source
  // entries.
  const std::vector<std::vector<std::string>> paths = {
      {"origin"}, {"zone"}, {"zone", "high"}, {"history", "0", "close"}, {"retest", "outcome"},
      {"retest", "low"}, {"source_prices", "1", "time"}};
  for (const auto& path : paths) {
    Value a = example.deep_copy();
    Value* node = &a;
    // Walks every segment but the last, indexing lists by number and objects by key, then erases
    // the final key from the object reached.
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
      node = node->is_list() ? &node->at(std::stoul(path[i])) : &node->at(path[i]);
    node->as_object().erase(path.back());
    EXPECT_THROW(area_summary(a), KeyError) << path.back();
  }
}

// ---- Panel level text ----------------------------------------------------------------------

TEST(PanelLevel, MergedLevelSummaryThenExplanation) {
  const Value f = load_fixture("panel_merged_level.json");
  const Value level = f.at("level");
  // A deep copy of the input, compared at the end to prove panel_level did not change it.
  const Value before = level.deep_copy();
  const Value panel = panel_level(level);
  EXPECT_EQ(panel.at("explanation").as_string(), f.at("explanation").as_string());
  // Same keys in the same order; only the explanation differs; the input is untouched.
  EXPECT_EQ(panel.as_object().keys(), level.as_object().keys());
  Value rest = panel.shallow_copy();
  rest.set("explanation", level.at("explanation"));
  EXPECT_EQ(json_line(rest), json_line(level));
  EXPECT_EQ(json_line(level), json_line(before));
  // Proves a new record was returned rather than the input itself.
  EXPECT_FALSE(panel.same_container(level));
}

TEST(PanelLevel, SourceLines) {
  // The price is set only when not null, so that case has no price of its own; the time is always
  // set.
  auto src = [](const char* kind, Value price, Value time, const char* text = "T") {
    Value s = Value::object({{"kind", kind}, {"text", text}});
    if (!price.is_null()) s.set("price", price);
    s.set("time", time);
    return s;
  };
  const Value anchors = Value::list({Value::object({{"price", 10.25}}), Value::object({{"price", 10.4}}),
                                     Value::object({{"price", 10.6}})});
  struct Case {
    const char* name;
    Value level;
    std::string head;  // the text before the heading
  };
  const Case cases[] = {
      {"prior-session source",
       Value::object({{"kind", "previous_high"}, {"price", 45.5},
                      {"label_sources", Value::list({src("previous_high", 45.5, 1741035600)})}}),
       "Prior session high · $45.50 on 03/03/2025."},
      {"a source without price uses the level's",
       Value::object({{"kind", "previous_low"}, {"price", 12.0},
                      {"label_sources", Value::list({src("previous_low", Value(), 1741035600)})}}),
       "Prior session low · $12.00 on 03/03/2025."},
      {"corridor sources use their own text",
       Value::object({{"kind", "window"}, {"price", 12.0},
                      {"label_sources", Value::list({src("window", 12.0, 1741035600, "Red candle range 03/03")})}}),
       "Red candle range 03/03 · $12.00 on 03/03/2025."},
      {"ray with three anchors prints two",
       Value::object({{"kind", "ascending_support"}, {"price", 10.8}, {"state", "confirmed"}, {"anchors", anchors},
                      {"label_sources", Value::list({src("ascending_support", 10.8, 1741963200)})}}),
       "5-minute rising support trendline · confirmed. Anchor prices $10.25, $10.40."},
      {"ray without state",
       Value::object({{"kind", "descending_resistance"}, {"price", 10.8},
                      {"anchors", Value::list({Value::object({{"price", 11}})})},
                      {"label_sources", Value::list({src("descending_resistance", 10.8, 1741963200)})}}),
       "5-minute falling resistance trendline · . Anchor prices $11.00."},
      {"ray without anchors falls through to the title line",
       Value::object({{"kind", "ascending_support"}, {"price", 10.8}, {"anchors", Value::list()},
                      {"label_sources", Value::list({src("ascending_support", 10.8, 1741963200)})}}),
       "5-minute rising support trendline · $10.80 on 03/14/2025."},
      {"support zone counts its rebounds",
       Value::object({{"kind", "support_zone"}, {"price", 12.25}, {"independent_tests", 3},
                      {"label_sources", Value::list({src("support_zone", 12.2, 1741963200)})}}),
       "3 independent intraday rebounds established support near $12.25."},
      {"a level of its own area skips its area sources",
       Value::object({{"kind", "support"}, {"price", 12.5}, {"origin", "support"},
                      {"zone", Value::object({{"low", 12.5}, {"high", 12.5}})},
                      {"label_sources", Value::list({src("support", 12.5, 1741963200),
                                                     src("day_low", 12.5, 1741963200)})}}),
       "Daily support at $12.50.\nRegular-session low · $12.50 on 03/14/2025."},
      {"an area with a null zone gives no entry but still hides area sources",
       Value::object({{"kind", "support"}, {"price", 12.5}, {"origin", "support"}, {"zone", Value()},
                      {"label_sources", Value::list({src("former_support", 12.5, 1741963200),
                                                     src("day_low", 12.5, 1741963200)})}}),
       "Regular-session low · $12.50 on 03/14/2025."},
  };
  for (const Case& c : cases) {
    const Value panel = panel_level(c.level);
    // These levels have no explanation, so each text ends with the heading and a newline.
    EXPECT_EQ(panel.at("explanation").as_string(), c.head + "\n\nCalculation and evidence\n") << c.name;
    // The new explanation key is added after the existing keys.
    EXPECT_EQ(panel.as_object().keys().back(), "explanation") << c.name;
  }
}

TEST(PanelLevel, UnchangedWhenNothingToSummarise) {
  const Value bare = Value::object({{"kind", "previous_close"}, {"price", 10}, {"explanation", "E"}});
  // A level without label sources produces no line, so the very same record comes back.
  EXPECT_TRUE(panel_level(bare).same_container(bare));
  const Value undated = Value::object(
      {{"kind", "previous_close"}, {"price", 10},
       {"label_sources", Value::list({Value::object({{"kind", "previous_close"}, {"text", "PDC"}, {"time", Value()}})})}});
  // A source with a null time is skipped, which again leaves nothing to summarise.
  EXPECT_TRUE(panel_level(undated).same_container(undated));
}

TEST(PanelLevel, Failures) {
  const Value source = Value::object({{"kind", "previous_close"}, {"text", "PDC"}, {"price", 10}, {"time", 1749758400}});
  // The level's price is read for the line even when the source has its own.
  EXPECT_THROW(panel_level(Value::object({{"label_sources", Value::list({source})}})), KeyError);
  // An explanation that is not a string fails when it is read as text.
  EXPECT_THROW(panel_level(Value::object({{"price", 10}, {"explanation", 3},
                                          {"label_sources", Value::list({source})}})),
               TypeError);
  // A source without "kind" fails on the kind lookup.
  EXPECT_THROW(panel_level(Value::object({{"price", 10},
                                          {"label_sources", Value::list({Value::object({{"text", "PDC"}})})}})),
               KeyError);
  // A gap comparison without `prior_close` fails while building the opening-gap line.
  EXPECT_THROW(panel_level(Value::object(
                   {{"price", 10},
                    {"gap_comparison", Value::object({{"price", 10.5}})},
                    {"label_sources", Value::list({Value::object({{"kind", "opening_gap"}, {"text", "Gap"}, {"time", 1}})})}})),
               KeyError);
}

}  // namespace
}  // namespace qv
