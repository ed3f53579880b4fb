/*
 * Exercises gap_corridors on hand-built bars that carry only time, high and low. Gaps are looked
 * up by id, and whole corridor records are compared, including the order of their keys. The
 * gap_then helper fixes one 98..100 gap between bars 0 and 1, so the age, fill and today cases
 * differ only in the bars that follow. Case tables are looped, with each case name streamed into
 * its failures.
 */
#include "worker/reactions/gap_corridors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/reactions/reaction_test_support.h"

namespace qv {
namespace {

using testing_support::day;

// Only time, high and low: the gap rules read nothing else.
Value gb(int i, double low, double high) { return Value::object({{"time", day(i)}, {"high", high}, {"low", low}}); }

// Mirrors the id the code builds for integer times; a fractional time is checked separately in
// IdsWriteTimesAsTheyAre.
std::string gap_id(int i, const char* direction) { return "gap:" + std::to_string(day(i)) + ":" + direction; }

// Returns null when no gap has that id, which the retention cases use to check that an aged gap
// was dropped.
const CorridorEdges* find_gap(const std::vector<CorridorEdges>& gaps, const std::string& id) {
  for (const CorridorEdges& e : gaps) {
    if (e.lower.at("corridor").at("id").as_string() == id) return &e;
  }
  return nullptr;
}

// Keeps key order, so a reordered record fails the comparisons, not only a missing key.
std::vector<std::string> keys_of(const Value& v) { return v.as_object().keys(); }

// Keys of an unfilled, partial or partial_today gap, in the order they are written.
const std::vector<std::string> kOpenKeys = {"id", "low", "high", "remaining_low", "remaining_high", "source_time",
                                            "state", "direction", "method", "original_low_time",
                                            "original_high_time", "formation_direction", "developing"};
// The three historical keys sit between original_high_time and formation_direction because they
// are set before those two.
const std::vector<std::string> kHistoricalKeys = {
    "id", "low", "high", "remaining_low", "remaining_high", "source_time", "state", "direction", "method",
    "original_low_time", "original_high_time", "filled_at", "crossed_at", "fill_age_sessions",
    "formation_direction", "developing"};

TEST(GapCorridors, NoGapWithoutTwoBars) {
  EXPECT_TRUE(gap_corridors(Value::list()).empty());
  // With no bars the current bar is not even read.
  EXPECT_TRUE(gap_corridors(Value::list(), Value::object()).empty());
  // One bar forms no pair, so there is nothing to compare.
  EXPECT_TRUE(gap_corridors(Value::list({gb(0, 100, 105)})).empty());
}

TEST(GapCorridors, TouchingBarsLeaveNoGap) {
  // First the new high equals the old low, then the new low equals the old high; strict
  // comparisons make neither a gap.
  EXPECT_TRUE(gap_corridors(Value::list({gb(0, 100, 105), gb(1, 95, 100)})).empty());
  EXPECT_TRUE(gap_corridors(Value::list({gb(0, 100, 105), gb(1, 105, 110)})).empty());
}

TEST(GapCorridors, UntouchedGapDownAndItsEdges) {
  // Bar 1's high 98 lies under bar 0's low 100. That leaves a 98..100 gap that must be filled
  // upward, so direction is up while the display reads down, the way the gap formed.
  const auto gaps = gap_corridors(Value::list({gb(0, 100, 105), gb(1, 95, 98)}));
  ASSERT_EQ(gaps.size(), 1u);
  const Value& lower = gaps[0].lower;
  const Value& upper = gaps[0].upper;
  const Value& corridor = lower.at("corridor");
  EXPECT_EQ(keys_of(corridor), kOpenKeys);
  EXPECT_EQ(corridor, Value::object({{"id", gap_id(1, "up")},
                                     {"low", 98.0},
                                     {"high", 100.0},
                                     {"remaining_low", 98.0},
                                     {"remaining_high", 100.0},
                                     {"source_time", day(1)},
                                     {"state", "unfilled"},
                                     {"direction", "up"},
                                     {"method", "vantory_daily_gap"},
                                     {"original_low_time", day(1)},
                                     {"original_high_time", day(0)},
                                     {"formation_direction", "down"},
                                     {"developing", false}}));
  EXPECT_EQ(keys_of(lower), (std::vector<std::string>{"price", "time", "kind", "description", "display_text", "corridor"}));
  EXPECT_EQ(lower.at("price"), Value(98.0));
  EXPECT_EQ(lower.at("time"), Value(day(1)));
  EXPECT_EQ(lower.at("kind"), Value("gap"));
  EXPECT_EQ(lower.at("description"), Value("Gap entry"));
  EXPECT_EQ(lower.at("display_text"), Value("Daily gap down · lower edge"));
  // The upper edge is bar 0's low, hence the earlier time day(0).
  EXPECT_EQ(upper.at("price"), Value(100.0));
  EXPECT_EQ(upper.at("time"), Value(day(0)));
  EXPECT_EQ(upper.at("description"), Value("Gap fill"));
  EXPECT_EQ(upper.at("display_text"), Value("Daily gap down · upper edge"));
}

TEST(GapCorridors, BothEdgesHoldOneCorridorRecord) {
  auto gaps = gap_corridors(Value::list({gb(0, 100, 105), gb(1, 95, 98)}));
  ASSERT_EQ(gaps.size(), 1u);
  Value lower_corridor = gaps[0].lower.at("corridor");
  // Both edges must hold one object; a copy would pass the equality checks yet break the sharing
  // checked next.
  ASSERT_TRUE(lower_corridor.same_container(gaps[0].upper.at("corridor")));
  // A key the daily analysis adds later, through either edge, is seen through the other.
  lower_corridor.set("width_filter", Value::object({{"eligible", true}}));
  gaps[0].upper.at("corridor").set("display_mode", "pair");
  EXPECT_TRUE(gaps[0].upper.at("corridor").at("width_filter").at("eligible").as_bool());
  EXPECT_EQ(gaps[0].lower.at("corridor").at("display_mode"), Value("pair"));
}

TEST(GapCorridors, UntouchedGapUp) {
  // A low of 107 above a high of 105 leaves a 105..107 gap filled downward. The lower edge now
  // comes from the older bar and the upper edge from the newer one.
  const auto gaps = gap_corridors(Value::list({gb(0, 100, 105), gb(1, 107, 110)}));
  ASSERT_EQ(gaps.size(), 1u);
  const Value& corridor = gaps[0].lower.at("corridor");
  EXPECT_EQ(corridor.at("direction"), Value("down"));
  EXPECT_EQ(corridor.at("formation_direction"), Value("up"));
  EXPECT_EQ(corridor.at("low"), Value(105.0));
  EXPECT_EQ(corridor.at("high"), Value(107.0));
  EXPECT_EQ(corridor.at("id"), Value(gap_id(1, "down")));
  EXPECT_EQ(gaps[0].lower.at("price"), Value(105.0));
  EXPECT_EQ(gaps[0].lower.at("time"), Value(day(0)));
  EXPECT_EQ(gaps[0].lower.at("description"), Value("Gap fill down"));
  EXPECT_EQ(gaps[0].lower.at("display_text"), Value("Daily gap up · lower edge"));
  EXPECT_EQ(gaps[0].upper.at("price"), Value(107.0));
  EXPECT_EQ(gaps[0].upper.at("time"), Value(day(1)));
  EXPECT_EQ(gaps[0].upper.at("description"), Value("Gap entry down"));
  EXPECT_EQ(gaps[0].upper.at("display_text"), Value("Daily gap up · upper edge"));
}

TEST(GapCorridors, PartlyFilledGapShrinksToTheDeepestLaterBar) {
  struct Case {
    const char* name;
    Value bars;
    const char* state;
    double remaining;
    int edge_bar;
  };
  // In the first case bar 2 reaches 99.5, inside 98..100 but short of 100, so the gap shrinks to
  // 99.5..100. In the second, two highs of 99.5 tie and the later one, bar 3, wins, and bar 4's 99
  // does not replace it. In the third, a high of exactly 98 becomes the extreme but passes no
  // edge, so the state stays unfilled while the edge time moves to bar 2.
  const Case cases[] = {
      {"one later bar into the gap", Value::list({gb(0, 100, 105), gb(1, 95, 98), gb(2, 96, 99.5)}), "partial", 99.5, 2},
      {"equal later highs: the most recent",
       Value::list({gb(0, 100, 105), gb(1, 95, 98), gb(2, 96, 99.5), gb(3, 96, 99.5), gb(4, 96, 99)}), "partial", 99.5, 3},
      {"a later bar up to the gap edge only", Value::list({gb(0, 100, 105), gb(1, 95, 98), gb(2, 96, 98)}), "unfilled", 98,
       2},
  };
  for (const Case& c : cases) {
    const auto gaps = gap_corridors(c.bars);
    const CorridorEdges* g = find_gap(gaps, gap_id(1, "up"));
    ASSERT_NE(g, nullptr) << c.name;
    EXPECT_EQ(g->lower.at("corridor").at("state"), Value(c.state)) << c.name;
    EXPECT_EQ(g->lower.at("corridor").at("remaining_low"), Value(c.remaining)) << c.name;
    EXPECT_EQ(g->lower.at("price"), Value(c.remaining)) << c.name;
    EXPECT_EQ(g->lower.at("time"), Value(day(c.edge_bar))) << c.name;
    EXPECT_EQ(g->upper.at("time"), Value(day(0))) << c.name;
    EXPECT_EQ(keys_of(g->lower.at("corridor")), kOpenKeys) << c.name;
  }
}

// Gap 98..100 formed by bars 0 and 1; bar 2 is given; then `quiet` bars that neither reach 100 nor
// leave a gap of their own.
Value gap_then(Value bar2, int quiet, double quiet_low = 96, double quiet_high = 99.5) {
  // Quiet bars start at index 3, so quiet = 20 yields 23 completed bars.
  Value bars = Value::list({gb(0, 100, 105), gb(1, 95, 98), bar2});
  for (int i = 0; i < quiet; ++i) bars.push_back(gb(3 + i, quiet_low, quiet_high));
  return bars;
}

TEST(GapCorridors, FilledAndJumpedGapsAgeOut) {
  struct Case {
    const char* name;
    Value bars;
    Value current;
    bool kept;
    const char* state;
    Value filled_at, crossed_at;
    int age;
  };
  const Value none;
  // In the filled cases bar 2 (97..101) contains the target 100. With 23 bars the fill age is 23 -
  // 1 - 2 = 20; one more quiet bar makes it 21 and drops the gap. The jumped cases put bar 2 at
  // 101..103, wholly above 100, with quiet bars above it too. A jumped gap past the limit stays
  // dropped when today's 100.5..102 misses 100.
  const Case cases[] = {
      {"filled 20 bars ago", gap_then(gb(2, 97, 101), 20), none, true, "filled_recent", day(2), Value(), 20},
      {"filled 21 bars ago", gap_then(gb(2, 97, 101), 21), none, false, "", Value(), Value(), 0},
      {"jumped 20 bars ago", gap_then(gb(2, 101, 103), 20, 101.5, 103), none, true, "gapped_across", Value(), day(2), 20},
      {"jumped 21 bars ago", gap_then(gb(2, 101, 103), 21, 101.5, 103), none, false, "", Value(), Value(), 0},
      {"jumped 21 bars ago, today off the fill target", gap_then(gb(2, 101, 103), 21, 101.5, 103), gb(30, 100.5, 102),
       false, "", Value(), Value(), 0},
      {"jumped 40 bars ago, today trades through the fill target", gap_then(gb(2, 101, 103), 38, 101.5, 103),
       gb(60, 99, 102), true, "traversed_today", day(60), day(2), 0},
      {"filled, then jumped", gap_then(gb(2, 97, 101), 3, 101.5, 103), none, true, "filled_recent", day(2), day(3), 3},
      {"filled recently while today trades through again", gap_then(gb(2, 97, 101), 2), gb(40, 99, 101), true,
       "filled_recent", day(2), Value(), 2},
  };
  for (const Case& c : cases) {
    const auto gaps = gap_corridors(c.bars, c.current);
    const CorridorEdges* g = find_gap(gaps, gap_id(1, "up"));
    ASSERT_EQ(g != nullptr, c.kept) << c.name;
    if (!c.kept) continue;
    const Value& corridor = g->lower.at("corridor");
    EXPECT_EQ(keys_of(corridor), kHistoricalKeys) << c.name;
    EXPECT_EQ(corridor.at("state"), Value(c.state)) << c.name;
    EXPECT_EQ(corridor.at("filled_at"), c.filled_at) << c.name;
    EXPECT_EQ(corridor.at("crossed_at"), c.crossed_at) << c.name;
    // With 38 quiet bars the cross is 41 - 1 - 2 = 38 bars old, yet today's 99..102 contains 100.
    // That keeps the gap as traversed_today, with age 0 and filled_at at today's time. In the
    // filled, then jumped case bar 3 is the first bar wholly above the gap, giving crossed_at
    // day(3), while the age counts from the fill: 6 - 1 - 2 = 3.
    EXPECT_EQ(corridor.at("fill_age_sessions"), Value(c.age)) << c.name;
    // Every historical state reports the whole original gap, whatever the later bars reached.
    EXPECT_EQ(corridor.at("remaining_low"), Value(98.0)) << c.name;
    EXPECT_EQ(corridor.at("remaining_high"), Value(100.0)) << c.name;
    EXPECT_EQ(g->lower.at("price"), Value(98.0)) << c.name;
    EXPECT_EQ(g->lower.at("time"), Value(day(1))) << c.name;
    EXPECT_EQ(g->upper.at("price"), Value(100.0)) << c.name;
    EXPECT_EQ(g->upper.at("time"), Value(day(0))) << c.name;
    // traversed_today shares the filled prefix.
    const std::string prefix = std::string(c.state) == "gapped_across" ? "Gapped across" : "Filled gap";
    EXPECT_EQ(g->lower.at("display_text"), Value(prefix + " down · lower edge")) << c.name;
  }
}

TEST(GapCorridors, TodaysBarRules) {
  struct Case {
    const char* name;
    Value bars;
    Value current;
    const char* state;
    double remaining_low;
  };
  // Bar 2 with high 98.5 shrinks the open part to 98.5..100. Today at 97..99 goes past 98.5,
  // giving partial_today; at 97..98.5 it only reaches that level, so the state stays partial. At
  // 97..100 it contains 100, giving traversed_today, and the price returns to 98. A current bar
  // timed at or before day(2) is ignored, even one that would have traversed the gap.
  const Case cases[] = {
      {"today wholly beyond an unfilled gap", gap_then(gb(2, 96, 97), 0), gb(10, 101, 103), "gapped_across", 98},
      {"today into the open part", gap_then(gb(2, 96, 98.5), 0), gb(10, 97, 99), "partial_today", 98.5},
      {"today only up to the open part", gap_then(gb(2, 96, 98.5), 0), gb(10, 97, 98.5), "partial", 98.5},
      {"today through the fill target", gap_then(gb(2, 96, 98.5), 0), gb(10, 97, 100), "traversed_today", 98},
      {"today's time not later than the last bar", gap_then(gb(2, 96, 98.5), 0), gb(2, 97, 101), "partial", 98.5},
      {"today's time earlier than the last bar", gap_then(gb(2, 96, 98.5), 0), gb(1, 101, 103), "partial", 98.5},
  };
  for (const Case& c : cases) {
    const auto gaps = gap_corridors(c.bars, c.current);
    const CorridorEdges* g = find_gap(gaps, gap_id(1, "up"));
    ASSERT_NE(g, nullptr) << c.name;
    EXPECT_EQ(g->lower.at("corridor").at("state"), Value(c.state)) << c.name;
    // partial and partial_today keep the shrunk price; only historical states return to 98.
    EXPECT_EQ(g->lower.at("price"), Value(c.remaining_low)) << c.name;
  }
  // Today wholly beyond: crossed at today's time, levels back at the whole gap.
  const auto gaps = gap_corridors(gap_then(gb(2, 96, 97), 0), gb(10, 101, 103));
  const CorridorEdges* g = find_gap(gaps, gap_id(1, "up"));
  ASSERT_NE(g, nullptr);
  // No completed bar crossed, so crossed_at comes from today and the age is 0.
  EXPECT_EQ(g->lower.at("corridor").at("crossed_at"), Value(day(10)));
  EXPECT_TRUE(g->lower.at("corridor").at("filled_at").is_null());
  EXPECT_EQ(g->lower.at("corridor").at("fill_age_sessions"), Value(0));
  // An ignored current bar changes nothing at all.
  const Value bars = gap_then(gb(2, 96, 98.5), 0);
  const auto plain = gap_corridors(bars);
  const auto with_old = gap_corridors(bars, gb(2, 50, 51));
  ASSERT_EQ(plain.size(), with_old.size());
  // The whole lower edge is compared, corridor included, so an ignored bar leaves no key behind.
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].lower, with_old[i].lower);
}

TEST(GapCorridors, DevelopingGapFormedByToday) {
  // Bars 0 and 1 overlap. Today's low 106 lies above bar 1's high 104, so today forms a 104..106
  // gap itself and is not also used to judge it.
  const auto gaps = gap_corridors(Value::list({gb(0, 100, 105), gb(1, 101, 104)}), gb(2, 106, 108));
  ASSERT_EQ(gaps.size(), 1u);
  const Value& corridor = gaps[0].lower.at("corridor");
  EXPECT_EQ(corridor.at("developing"), Value(true));
  EXPECT_EQ(corridor.at("state"), Value("unfilled"));
  // The id takes the forming bar's time, here today's.
  EXPECT_EQ(corridor.at("id"), Value(gap_id(2, "down")));
  EXPECT_EQ(gaps[0].lower.at("display_text"), Value("Developing daily gap up · lower edge"));
  EXPECT_EQ(gaps[0].upper.at("display_text"), Value("Developing daily gap up · upper edge"));
  EXPECT_EQ(gaps[0].upper.at("price"), Value(106.0));
  EXPECT_EQ(gaps[0].upper.at("time"), Value(day(2)));
}

TEST(GapCorridors, GapsComeInTheOrderTheyFormedAndUnfilledOnesNeverAge) {
  // Bar 1 under bar 0 leaves 98..100, and bar 2 under bar 1 leaves 94..95. The 57 quiet bars at
  // 90..93 never reach 94, so both gaps stay unfilled across 60 bars.
  Value bars = Value::list({gb(0, 100, 105), gb(1, 95, 98), gb(2, 90, 94)});
  for (int i = 3; i < 60; ++i) bars.push_back(gb(i, 90, 93));
  const auto gaps = gap_corridors(bars);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].lower.at("corridor").at("id"), Value(gap_id(1, "up")));
  EXPECT_EQ(gaps[1].lower.at("corridor").at("id"), Value(gap_id(2, "up")));
  EXPECT_EQ(gaps[0].lower.at("corridor").at("state"), Value("unfilled"));
}

TEST(GapCorridors, IdsWriteTimesAsTheyAre) {
  // A fractional time is written into the id as it is.
  Value bars = Value::list({gb(0, 100, 105), Value::object({{"time", 1736001000.5}, {"high", 98}, {"low", 95}})});
  const auto gaps = gap_corridors(bars);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].lower.at("corridor").at("id"), Value("gap:1736001000.5:up"));
  EXPECT_EQ(gaps[0].lower.at("price"), Value(98));  // an integer high stays an integer
}

TEST(GapCorridors, MissingKeysReachTheCaller) {
  // A bar missing high throws while the bars are read. A current bar missing time throws at the
  // time comparison, which is reached only once bars exist.
  EXPECT_THROW(gap_corridors(Value::list({gb(0, 100, 105), Value::object({{"time", 1}, {"low", 1}})})), KeyError);
  EXPECT_THROW(gap_corridors(Value::list({gb(0, 100, 105)}), Value::object({{"high", 1}})), KeyError);
}

}  // namespace
}  // namespace qv
