/*
 * Exercises the intraday reaction-zone pipeline from one-minute bars to the zones finally chosen.
 * completed_minutes trims and validates a bar list against a session window, floor_retests and
 * ceiling_retests find retests of a qualified group, group_reactions and zone_tests turn reactions
 * into zones, and zone_rank with select_zones order and pick zones against a quote. Most tests are
 * tables run in a loop under SCOPED_TRACE. The zone tests run each case on both the floor and the
 * ceiling ZoneSide, mirroring prices about a level or quote, so one table checks both rules.
 * Record keys come from the ZoneSide, and several checks use same_container to require that
 * returned records are the caller's own objects.
 */
#include "worker/intraday/reaction_zones.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/intraday/failed_rallies.h"
#include "worker/intraday/intraday_test_support.h"
#include "worker/intraday/support_zones.h"
#include "worker/testing/fake_clock.h"

namespace qv {
namespace {

using intraday::kCeilingSide;
using intraday::kFloorSide;
using intraday::ZoneSide;
using namespace intraday_testing;

// NaN and infinity are injected into prices, times and bounds to pin which validation error wins
// and how ranking treats non-finite distances.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Prefixes traces in the two-sided loops so a failure shows which side's rule broke.
const char* side_name(const ZoneSide& side) { return side.floor ? "floor" : "ceiling"; }

// ---- completed_minutes ----------------------------------------------------------------------------

TEST(CompletedMinutes, Window) {
  // In the 10:30:45 row the window is 04:00 to 10:30 with the start kept and the end left out, so
  // the 03:59 bar and the still-forming 10:30 bar drop while 04:00 and 10:29 stay; the 21:15 row
  // likewise drops the 20:00 bar.
  struct Case {
    const char* name;
    double now;
    double start;
    double end;
    std::vector<double> bars;   // bar start times, chronological
    std::vector<double> kept;   // expected result
  } cases[] = {
      {"empty list", ny(2024, 6, 12, 10, 30, 45), ny(2024, 6, 12, 4), ny(2024, 6, 12, 10, 30), {}, {}},
      {"10:30:45: the forming 10:30 bar is left out", ny(2024, 6, 12, 10, 30, 45),
       ny(2024, 6, 12, 4), ny(2024, 6, 12, 10, 30),
       {ny(2024, 6, 12, 3, 59), ny(2024, 6, 12, 4), ny(2024, 6, 12, 10, 29), ny(2024, 6, 12, 10, 30)},
       {ny(2024, 6, 12, 4), ny(2024, 6, 12, 10, 29)}},
      {"21:15: the window ends at 20:00", ny(2024, 6, 12, 21, 15), ny(2024, 6, 12, 4),
       ny(2024, 6, 12, 20), {ny(2024, 6, 12, 19, 59), ny(2024, 6, 12, 20)}, {ny(2024, 6, 12, 19, 59)}},
      {"03:10: end before start keeps nothing", ny(2024, 6, 12, 3, 10), ny(2024, 6, 12, 4),
       ny(2024, 6, 12, 3, 10), {ny(2024, 6, 12, 3, 0), ny(2024, 6, 12, 3, 5)}, {}},
      {"spring DST day: 04:00 to 20:00 on the clock", ny(2024, 3, 10, 22, 0), ny(2024, 3, 10, 4),
       ny(2024, 3, 10, 20), {ny(2024, 3, 10, 1, 59), ny(2024, 3, 10, 4), ny(2024, 3, 10, 19, 59)},
       {ny(2024, 3, 10, 4), ny(2024, 3, 10, 19, 59)}},
      {"autumn DST day: 04:00 to 20:00 on the clock", ny(2024, 11, 3, 22, 0), ny(2024, 11, 3, 4),
       ny(2024, 11, 3, 20), {ny(2024, 11, 3, 3, 59), ny(2024, 11, 3, 4), ny(2024, 11, 3, 20)},
       {ny(2024, 11, 3, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value bars = Value::list();
    // Every bar gets the same price of 10 on each field, so only its time decides whether it is
    // kept.
    for (double t : c.bars) bars.push_back(bar(t, 10, 10, 10, 10));
    const CompletedMinutes m = completed_minutes(bars, c.now);
    EXPECT_EQ(m.start, c.start);
    EXPECT_EQ(m.end, c.end);
    std::vector<double> kept;
    // Kept bars are compared by their "time" values, in the order returned.
    for (const Value& b : m.bars.as_list()) kept.push_back(b.at("time").as_number());
    EXPECT_EQ(kept, c.kept);
  }
  // The kept records are the caller's own, not copies.
  const Value bars = Value::list({bar(ny(2024, 6, 12, 9, 0), 10, 10, 10, 10)});
  // A 09:00 bar inside a window ending at 12:00, used only to check that the kept entry is the
  // same object as the input's.
  const CompletedMinutes kept = completed_minutes(bars, ny(2024, 6, 12, 12));
  EXPECT_TRUE(kept.bars.at(0u).same_container(bars.at(0u)));
  {
    // Without an instant the window ends at the worker's clock.
    const testing::SimClockAt clock("2024-06-12T10:30:45-04:00");
    const CompletedMinutes m = completed_minutes(Value::list());
    EXPECT_EQ(m.start, ny(2024, 6, 12, 4));
    EXPECT_EQ(m.end, ny(2024, 6, 12, 10, 30));
  }
  // now in another zone: the same instant gives the same window.
  const CompletedMinutes a = completed_minutes(Value::list(), ny(2024, 11, 3, 1, 30) + 3600);
  EXPECT_EQ(a.start, ny(2024, 11, 3, 4));
}

// Bars a minute apart carry no flag, true, false, null, 0 and 1; only the first, second and sixth
// survive, so false, null and 0 all mark a bar as not complete while 1 counts as complete.
TEST(CompletedMinutes, CompleteFlag) {
  const double t = ny(2024, 6, 12, 10);
  Value bars = Value::list();
  // The string entry is a marker meaning "leave the complete key unset"; every other entry is
  // stored as the flag.
  const Value flags[] = {Value("absent"), Value(true), Value(false), Value(), Value(0), Value(1)};
  for (int i = 0; i < 6; ++i) {
    Value b = bar(t + 60 * i, 10, 10, 10, 10);
    if (!flags[i].is_string()) b.set("complete", flags[i]);
    bars.push_back(b);
  }
  const CompletedMinutes m = completed_minutes(bars, t + 3600);
  std::vector<double> kept;
  for (const Value& b : m.bars.as_list()) kept.push_back(b.at("time").as_number());
  EXPECT_EQ(kept, (std::vector<double>{t, t + 60, t + 300}));
}

// The whole list is validated, not only the window, and a non-finite value is reported before a
// malformed OHLC shape, which is reported before an ordering fault; a NaN volume passes, so volume
// is outside the finiteness check.
TEST(CompletedMinutes, ValidationAndItsPrecedence) {
  const double t = ny(2024, 6, 12, 10);
  const double now = ny(2024, 6, 12, 12);
  struct Case {
    const char* name;
    std::vector<Value> bars;
    const char* error;
  } cases[] = {
      {"valid edges: low at min(open, close), high at max", {bar(t, 10, 11, 9, 9)}, "no error"},
      {"NaN volume is not read", {bar(t, 10, 10, 10, 10, Value(kNaN))}, "no error"},
      {"NaN price", {bar(t, 10, kNaN, 9, 10)}, "ValueError: Nonfinite one-minute candle"},
      {"infinite time", {bar(t, 10, 10, 10, 10)}, "ValueError: Nonfinite one-minute candle"},
      {"30 s past a minute", {bar(t + 30, 10, 10, 10, 10)}, "ValueError: Invalid one-minute OHLC candle"},
      {"low of 0", {bar(t, 10, 10, 0, 10)}, "ValueError: Invalid one-minute OHLC candle"},
      {"low above the open", {bar(t, 9.5, 11, 9.6, 10)}, "ValueError: Invalid one-minute OHLC candle"},
      {"high below the close", {bar(t, 10, 10.4, 9, 10.5)}, "ValueError: Invalid one-minute OHLC candle"},
      {"same time twice", {bar(t, 10, 10, 10, 10), bar(t, 10, 10, 10, 10)},
       "ValueError: One-minute candles must be strictly chronological"},
      {"out of order outside the window",
       {bar(ny(2024, 6, 12, 2), 10, 10, 10, 10), bar(ny(2024, 6, 12, 1), 10, 10, 10, 10)},
       "ValueError: One-minute candles must be strictly chronological"},
      {"out of order and non-finite: non-finite wins",
       {bar(t, 10, 10, 10, 10), bar(t - 60, kNaN, 10, 10, 10)}, "ValueError: Nonfinite one-minute candle"},
      {"out of order and malformed: malformed wins",
       {bar(t, 10, 10, 10, 10), bar(t - 60, 10, 10, -1, 10)}, "ValueError: Invalid one-minute OHLC candle"},
      {"a bad bar after the window still fails", {bar(t, 10, 10, 10, 10), bar(now + 600, 10, 9, 10, 10)},
       "ValueError: Invalid one-minute OHLC candle"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value bars = Value::list();
    for (const Value& b : c.bars) bars.push_back(b);
    // The bar helper is given a finite time, so this case writes infinity over the time after the
    // bar is built.
    if (std::string(c.name) == "infinite time") bars.at(0u).set("time", kInf);
    // error_of gives the thrown error as "Type: message" text, or "no error" when the call returns
    // normally.
    EXPECT_EQ(error_of([&] { completed_minutes(bars, now); }), c.error);
  }
}

// ---- labels --------------------------------------------------------------------------------------

TEST(RoundedReference, DecimalsAndRounding) {
  // Each row is a price, a second price and the expected label; the decimals shown depend on the
  // pair, e.g. 0.25 against 0.25 gets three while 0.5 against 0.5004 gets four.
  struct Case {
    double price;
    double other;
    const char* text;
  } cases[] = {
      {12.3, 12.41, "~$12.30"},       {187.426, 188.0, "~$187.43"},   {1.0, 1.004, "~$1.00"},
      {0.999, 0.9995, "~$0.999"},     {0.4567, 0.4571, "~$0.4567"},   {0.5, 0.5004, "~$0.5000"},
      {0.25, 0.25, "~$0.250"},        {0.0004, 0.0009, "~$0.0004"},   {0.12345678, 0.12345679, "~$0.123457"},
      {0.0, 0.5, "~$0.000000"},       {0.9996, 1.2, "~$1.000"},       {2.675, 3.0, "~$2.67"},
      {0.125, 0.2, "~$0.125"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The 2.675 row expects "~$2.67" because the double nearest to 2.675 lies just below it, so
    // rounding to cents goes down.
    EXPECT_EQ(rounded_reference(c.price, c.other), c.text);
  }
}

// ---- retests -------------------------------------------------------------------------------------

// A group whose level is 50.00, qualified at minute 0: a floor's holds troughed at 50.02 (minute -5)
// and 50.00 (minute 0), a ceiling's failures peaked at 50.00 and 49.98. `third` adds a third
// reaction confirmed at minute 3 inside the band (50.01 or 49.99).
Value retest_group(const ZoneSide& side, bool third = false) {
  // Pairs of member extreme and confirmation minute, relative to the qualification at minute 0.
  std::vector<std::pair<double, int>> members =
      side.floor ? std::vector<std::pair<double, int>>{{50.02, -5}, {50.00, 0}}
                 : std::vector<std::pair<double, int>>{{50.00, -5}, {49.98, 0}};
  // The third member confirms at minute 3, the same minute at which the standard retest rows
  // confirm, which the case about a bar confirming a group reaction relies on.
  if (third) members.emplace_back(side.floor ? 50.01 : 49.99, 3);
  Value list = Value::list();
  for (const auto& [extreme, confirmed] : members)
    list.push_back(Value::object({{side.extreme, extreme}, {side.confirmed_at, (long long)minute(confirmed)}}));
  // The anchor is the first member's extreme, and low and high span the two standard members'
  // extremes.
  return Value::object({{"anchor", members[0].first},
                        {"low", side.floor ? 50.0 : 49.98},
                        {"high", side.floor ? 50.02 : 50.0},
                        {"segment", 1},
                        {side.members, list}});
}

// The retests of `group` through each finder's own entry: the support finder's checked tick, the
// failed-rally finder's plain one.
Value side_retests(const ZoneSide& side, const Value& group, const Value& bars,
                   const ReactionVolume& participation) {
  // The floor passes its tick through checked_support_tick, while the ceiling passes default_tick
  // unchanged, so each finder is driven through its own entry.
  if (side.floor)
    return floor_retests(group, bars, participation, checked_support_tick(intraday::default_tick));
  return ceiling_retests(group, bars, participation, intraday::default_tick);
}

// Every case runs on both sides with its own bars, which mirror each other about the level 50.00:
// the floor's band is 49.95 to 50.05, a move away closes at least 0.50 above it, a retest's rebound
// needs 1 % of its trough; the ceiling's is the same band, a move away closes 0.50 below it, a
// rejection needs 1 % of its peak.
TEST(Retests, RuleEdgesOnBothSides) {
  // Row values against the 49.95 to 50.05 band: floor_away closes at 50.70, at least 0.50 above
  // the band's 50.05 edge, and ceiling_away closes at 49.30, at least 0.50 below 49.95; the
  // waiting rows stay outside the band without making such a move.
  const Lhc floor_away{50.40, 50.80, 50.70};
  const Lhc ceiling_away{49.20, 49.60, 49.30};
  const Lhc floor_waiting{50.10, 50.30, 50.20};
  const Lhc ceiling_waiting{49.70, 49.90, 49.80};
  // Eight waiting bars put off the confirmation: with the extreme at minute 2 they fill minutes 3
  // to 10, so the reaction confirms at minute 11, nine minutes later; one more wait pushes it to
  // minute 12 and the retest is dropped.
  const std::vector<Lhc> floor_wait8(8, floor_waiting), ceiling_wait8(8, ceiling_waiting);
  // Concatenates three row runs so long cases can be built from the shared pieces.
  auto join = [](std::vector<Lhc> a, const std::vector<Lhc>& b, std::vector<Lhc> c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  // Worked floor reaction: trough 50.04, close 50.55, a rise of 0.51, at least 1% of 50.04
  // (0.5004), while a close of 50.54 gives 0.50 and fails; ceiling: peak 49.96, close 49.46, a
  // fall of 0.50 against 0.4996, while 49.47 fails.
  struct Case {
    const char* name;
    std::vector<Lhc> floor_rows;
    std::vector<Lhc> ceiling_rows;
    std::vector<std::tuple<int, int, int>> expected;  // (base, extreme, confirmed) minutes
    int first_minute = 1;                       // rows start right after the qualification
    // Minutes left out of the bar walk, to test gaps.
    std::vector<int> missing = {};
    bool third = false;
  } cases[] = {
      {"move away, return into the band, reaction of 0.51 (floor) or 0.50 (ceiling)",
       {floor_away, {50.04, 50.50, 50.30}, {50.10, 50.60, 50.55}},
       {ceiling_away, {49.40, 49.96, 49.70}, {49.30, 49.70, 49.46}}, {{1, 2, 3}}},
      {"a reaction a cent short",
       {floor_away, {50.04, 50.50, 50.30}, {50.10, 50.60, 50.54}},
       {ceiling_away, {49.40, 49.96, 49.70}, {49.30, 49.70, 49.47}}, {}},
      {"a return a cent short of the band",
       {floor_away, {50.06, 50.50, 50.30}, {50.10, 50.60, 50.60}},
       {ceiling_away, {49.40, 49.94, 49.70}, {49.30, 49.70, 49.40}}, {}},
      {"a return exactly to the band's near edge",
       {floor_away, {50.05, 50.50, 50.30}, {50.10, 50.60, 50.60}},
       {ceiling_away, {49.40, 49.95, 49.70}, {49.30, 49.70, 49.40}}, {{1, 2, 3}}},
      {"a cent through the band's far edge breaks it",
       {floor_away, {49.94, 50.50, 50.30}, {50.10, 50.60, 50.60}},
       {ceiling_away, {49.40, 50.06, 49.70}, {49.30, 49.70, 49.40}}, {}},
      {"exactly at the far edge does not",
       {floor_away, {49.95, 50.50, 50.30}, {50.10, 50.60, 50.60}},
       {ceiling_away, {49.40, 50.05, 49.70}, {49.30, 49.70, 49.40}}, {{1, 2, 3}}},
      {"the furthest move-away bar is the base, the earlier of two equal ones",
       {floor_away, {50.40, 50.90, 50.70}, {50.40, 50.90, 50.60}, {50.04, 50.50, 50.30},
        {50.10, 50.60, 50.60}},
       {ceiling_away, {49.10, 49.60, 49.30}, {49.10, 49.60, 49.40}, {49.40, 49.96, 49.70},
        {49.30, 49.70, 49.40}},
       {{2, 4, 5}}},
      {"a close a cent short of the move is no move away",
       {{50.40, 50.80, 50.49}, {50.04, 50.50, 50.30}, {50.10, 50.60, 50.60}},
       {{49.20, 49.60, 49.51}, {49.40, 49.96, 49.70}, {49.30, 49.70, 49.40}}, {}},
      {"confirmation nine minutes after the extreme",
       join({floor_away, {50.04, 50.50, 50.30}}, floor_wait8, {{50.10, 50.60, 50.60}}),
       join({ceiling_away, {49.40, 49.96, 49.70}}, ceiling_wait8, {{49.30, 49.70, 49.40}}),
       {{1, 2, 11}}},
      {"ten minutes after the extreme the retest is dropped",
       join({floor_away, {50.04, 50.50, 50.30}}, floor_wait8, {floor_waiting, {50.10, 50.60, 50.60}}),
       join({ceiling_away, {49.40, 49.96, 49.70}}, ceiling_wait8,
            {ceiling_waiting, {49.30, 49.70, 49.40}}),
       {}},
      {"a bar that confirms a reaction of the group drops the candidate it would have confirmed",
       {floor_away, {50.04, 50.50, 50.30}, {50.10, 50.60, 50.60}},
       {ceiling_away, {49.40, 49.96, 49.70}, {49.30, 49.70, 49.40}}, {}, 1, {}, true},
      {"the bar after the qualification is missing",
       {floor_away, {50.04, 50.50, 50.30}, {50.10, 50.60, 50.60}},
       {ceiling_away, {49.40, 49.96, 49.70}, {49.30, 49.70, 49.40}}, {}, 2},
      {"an ineligible reaction records nothing and needs a new move away",
       {floor_away, {50.04, 50.50, 50.30, 0}, {50.10, 50.60, 50.60, 0}, {50.03, 50.50, 50.20},
        {50.10, 50.80, 50.70}},
       {ceiling_away, {49.40, 49.96, 49.70, 0}, {49.30, 49.70, 49.40, 0}, {49.50, 49.97, 49.80},
        {49.20, 49.90, 49.30}},
       {}},
      {"a missing minute later ends the scan",
       {floor_away, {50.04, 50.50, 50.30}, {50.10, 50.60, 50.60}, floor_away, {50.04, 50.50, 50.30},
        {50.10, 50.60, 50.60}},
       {ceiling_away, {49.40, 49.96, 49.70}, {49.30, 49.70, 49.40}, ceiling_away,
        {49.40, 49.96, 49.70}, {49.30, 49.70, 49.40}},
       {{1, 2, 3}}, 1, {4}},
  };
  // Every case is checked on both sides, each with its own mirrored rows.
  for (const Case& c : cases) {
    for (const ZoneSide* side : {&kFloorSide, &kCeilingSide}) {
      SCOPED_TRACE(std::string(side_name(*side)) + ": " + c.name);
      const Value bars =
          walk_bars(side->floor ? c.floor_rows : c.ceiling_rows, c.missing, c.first_minute);
      // Volume participation is measured over the same bars the finder scans.
      const ReactionVolume participation(bars);
      const Value found = side_retests(*side, retest_group(*side, c.third), bars, participation);
      std::vector<std::tuple<int, int, int>> got;
      for (const Value& r : found.as_list()) {
        got.emplace_back(minute_of(r.at("base_time")), minute_of(r.at(side->extreme_time)),
                         minute_of(r.at(side->confirmed_at)));
        // Every retest record carries the side's evidence label and the group level 50.00 under
        // the side's level key.
        EXPECT_EQ(r.at("evidence_type").as_string(), side->retest);
        EXPECT_EQ(r.at(side->retest_level).as_number(), 50.0);
      }
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Pins a retest record's full contents on each side, building the expected ratio from the side's
// own reaction function so one formula serves both directions.
TEST(Retests, RecordKeysOnBothSides) {
  struct Case {
    const ZoneSide& side;
    std::vector<Lhc> rows;  // from minute 1: move away, return, reaction
    double base;
    double extreme;
    double close;
  } cases[] = {
      {kFloorSide, {{50.40, 50.80, 50.70}, {50.04, 50.50, 50.30}, {50.10, 50.60, 50.55}}, 50.80,
       50.04, 50.55},
      {kCeilingSide, {{49.20, 49.60, 49.30}, {49.40, 49.96, 49.70}, {49.30, 49.70, 49.46}}, 49.20,
       49.96, 49.46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(side_name(c.side));
    const Value bars = walk_bars(c.rows, {}, 1);
    const ReactionVolume participation(bars);
    const Value found = side_retests(c.side, retest_group(c.side), bars, participation);
    ASSERT_EQ(found.size(), 1u);
    // The volume entry is whatever the participation measure gives for the window from the
    // extreme's minute to the confirmation's minute.
    const Value expected = Value::object(
        {{"base", c.base}, {"base_time", (long long)minute(1)}, {c.side.extreme, c.extreme},
         {c.side.extreme_time, (long long)minute(2)}, {c.side.confirmed_at, (long long)minute(3)},
         {c.side.close, c.close},
         {c.side.ratio, c.side.reaction(c.close, c.extreme) / c.side.reaction(c.base, c.extreme)},
         {"segment", 1},
         {"volume", participation.measure(Value((long long)minute(2)), Value((long long)minute(3)))},
         {"evidence_type", c.side.retest}, {c.side.retest_level, 50.0},
         {c.side.retest_minimum, 0.01 * c.extreme}});
    expect_same(found.at(0u), expected);
  }
  // The floor's keys, spelled out once.
  const Value bars = walk_bars(cases[0].rows, {}, 1);
  const ReactionVolume participation(bars);
  const Value floor = side_retests(kFloorSide, retest_group(kFloorSide), bars, participation);
  // keys() is compared as an ordered vector, so the record's key order is part of the expected
  // output.
  EXPECT_EQ(floor.at(0u).as_object().keys(),
            (std::vector<std::string>{"base", "base_time", "trough", "trough_time", "confirmed_at",
                                      "confirmation_close", "recovery", "segment", "volume",
                                      "evidence_type", "retest_floor", "minimum_rebound"}));
  // Worked recovery: (50.55 - 50.04) / (50.80 - 50.04) = 0.51 / 0.76, the confirmation's rebound
  // over the depth from the base.
  EXPECT_EQ(floor.at(0u).at("recovery").as_number(), (50.55 - 50.04) / (50.80 - 50.04));
}

// ---- groups and the tests of a zone -----------------------------------------------------------------

// A reaction of either side: its extreme, the minutes of the extreme and of the confirmation, its
// segment and whether its volume was elevated.
Value reaction(const ZoneSide& side, double extreme, int extreme_minute, int confirmed_minute,
               int segment = 1, bool elevated = false) {
  // The volume object has relative_volume null unless the reaction is elevated, in which case it
  // is 2.0.
  return Value::object(
      {{side.extreme, extreme}, {side.extreme_time, (long long)minute(extreme_minute)},
       {side.confirmed_at, (long long)minute(confirmed_minute)}, {"segment", segment},
       {"volume", Value::object({{"relative_volume", elevated ? Value(2.0) : Value()},
                                 {"elevated", elevated}})}});
}

// Grouping looks only at the extremes' distances, and the tests of a zone only at times and
// widths, so the same reactions give the same zones on both sides.
TEST(ZoneTests, GroupingOverlapAndWidthOnBothSides) {
  // A tick ladder of 0.01 below 1.1 and 0.1 from there up, so two reactions in one group can be
  // measured under different ticks.
  const TickFn ladder = [](double p) { return p < 1.1 ? 0.01 : 0.1; };
  struct Reaction {
    double extreme;
    int extreme_minute;
    int confirmed_minute;
    int segment = 1;
  };
  // Result compared per zone: low, high and the number of tests that remain.
  struct Zone {
    double low;
    double high;
    long long tests;
    bool operator==(const Zone&) const = default;
  };
  struct Case {
    const char* name;
    std::vector<Reaction> reactions;
    TickFn tick;
    std::vector<Zone> expected;
  } cases[] = {
      {"no reactions", {}, intraday::default_tick, {}},
      {"single reactions make no zone", {{100, 0, 2}, {90, 5, 7}}, intraday::default_tick, {}},
      {"equal extremes in two segments make no zone", {{100, 0, 2, 1}, {100, 5, 7, 2}},
       intraday::default_tick, {}},
      {"half a percent of the anchor at 100", {{100.00, 0, 2}, {100.50, 5, 7}},
       intraday::default_tick, {{100.0, 100.5, 2}}},
      {"beyond half a percent", {{100.00, 0, 2}, {100.51, 5, 7}}, intraday::default_tick, {}},
      {"two ticks at 1.00", {{1.00, 0, 2}, {1.02, 5, 7}}, intraday::default_tick, {{1.0, 1.02, 2}}},
      {"beyond two ticks at 1.00", {{1.00, 0, 2}, {1.03, 5, 7}}, intraday::default_tick, {}},
      {"a reaction joins the group with the nearer anchor",
       {{100.00, 0, 1}, {100.75, 2, 3}, {100.50, 4, 5}}, intraday::default_tick,
       {{100.5, 100.75, 2}}},
      {"on equal anchor distance the earlier group",
       {{100.00, 0, 1}, {100.75, 2, 3}, {100.375, 4, 5}}, intraday::default_tick,
       {{100.0, 100.375, 2}}},
      {"overlapping reactions count once, the zone still qualifies",
       {{100.00, 0, 5}, {100.10, 4, 6}}, intraday::default_tick, {{100.0, 100.0, 1}}},
      {"touching intervals overlap", {{100.00, 0, 5}, {100.10, 5, 6}}, intraday::default_tick,
       {{100.0, 100.0, 1}}},
      {"a minute apart they are two tests", {{100.00, 0, 5}, {100.10, 6, 7}},
       intraday::default_tick, {{100.0, 100.1, 2}}},
      // The width filter with a tick ladder: the second reaction joined under its own large tick,
      // the overlap filter then leaves only the first, whose small tick excludes it from the
      // group's own range.
      {"a group left with no test yields no zone", {{1.00, 0, 5}, {1.20, 4, 6}}, ladder, {}},
      {"the same group without the overlap", {{1.00, 0, 5}, {1.20, 6, 7}}, ladder,
       {{1.0, 1.2, 2}}},
  };
  // No bars and an empty bar view, so no retests can be found and zone_tests works from the
  // reactions alone.
  const Value no_bars = Value::list();
  const std::vector<intraday::MinuteBar> no_view;
  const ReactionVolume none(no_bars);
  for (const Case& c : cases) {
    for (const ZoneSide* side : {&kFloorSide, &kCeilingSide}) {
      SCOPED_TRACE(std::string(side_name(*side)) + ": " + c.name);
      Value reactions = Value::list();
      for (const Reaction& r : c.reactions)
        reactions.push_back(reaction(*side, r.extreme, r.extreme_minute, r.confirmed_minute, r.segment));
      const intraday::ZoneDay day{no_bars, no_view, none, c.tick};
      std::vector<Zone> got;
      // Worked grouping at 100: half a percent is 0.50, so 100.50 joins and 100.51 does not; at
      // 1.00 two ticks are 0.02, so 1.02 joins and 1.03 does not; 100.375 lies 0.375 from both
      // 100.00 and 100.75 and goes to the earlier group.
      for (const intraday::ReactionGroup& group : intraday::group_reactions(*side, reactions, c.tick)) {
        const auto tests = intraday::zone_tests(*side, group, day);
        // An empty result means no test was left after the overlap and width filters, so the group
        // gives no zone.
        if (!tests) continue;
        // With overlap, reactions spanning minutes 0 to 5 and 4 to 6 (or 5 to 6) leave only the
        // first, which is why the expected zone there is 100.0 to 100.0 with one test.
        got.push_back({tests->low.as_number(), tests->high.as_number(),
                       static_cast<long long>(tests->tests.size())});
        // With no bars, every zone must report zero retests.
        EXPECT_EQ(tests->retests, 0);
      }
      EXPECT_EQ(got, c.expected);
    }
  }
}

// ---- ranking and selection --------------------------------------------------------------------------

// A zone record with what the ranking reads; a floor zone has no state, as a support zone has none.
struct ZoneSpec {
  // price, low and high place the zone; tests, elevated and last fill independent_tests,
  // elevated_tests and the side's last-test key; state is written only for ceiling zones.
  double price;
  double low;
  double high;
  int tests;
  int elevated;
  double last;
  const char* state = "active";
};

Value zone_record(const ZoneSide& side, const ZoneSpec& z) {
  Value record = Value::object({{"price", z.price},
                                {"zone", Value::object({{"low", z.low}, {"high", z.high}})},
                                {"independent_tests", z.tests},
                                {"volume", Value::object({{"elevated_tests", z.elevated}})},
                                {side.last_test, z.last}});
  // Floor records never get a state, so a reclaimed spec cannot be expressed on the floor side.
  if (!side.floor) record.set("state", z.state);
  return record;
}

double cents(double x) { return std::round(x * 100) / 100; }

// The same zone reflected about the quote for the other side: what lies below the quote for a
// floor lies above it for a ceiling, at the same distance.
ZoneSpec reflected(const ZoneSpec& z, double quote) {
  // Reflection swaps the bounds: the new low mirrors the old high, and the new high the old low.
  return {cents(2 * quote - z.price), cents(2 * quote - z.high), cents(2 * quote - z.low),
          z.tests, z.elevated, z.last, z.state};
}

const ZoneSide& other_side(const ZoneSide& side) { return side.floor ? kCeilingSide : kFloorSide; }

// zone_rank returns a tuple that sorts ascending; element 0 is 1 only for a reclaimed ceiling,
// element 1 is 0 with the quote inside the zone, 1 with the zone on its own side of the quote and
// 2 on the wrong side, and element 2 is the distance bucket.
TEST(ZoneSelection, RankElementsOnBothSides) {
  struct Case {
    const char* name;
    const ZoneSide& side;
    ZoneSpec zone;
    double quote;
    int reclaimed;
    int where;
    long long bucket;
  } cases[] = {
      {"a drawn high of 9.90 under 10.00 falls short of 1 % only by rounding: bucket 1",
       kFloorSide, {9.85, 9.80, 9.90, 2, 0, 5}, 10.0, 0, 1, 1},
      {"the quote on the drawn high", kFloorSide, {10, 9.9, 10.0, 2, 0, 5}, 10.0, 0, 0, 0},
      {"the quote on the drawn low", kFloorSide, {10, 10.0, 10.1, 2, 0, 5}, 10.0, 0, 0, 0},
      {"a floor above the quote", kFloorSide, {10.2, 10.1, 10.3, 2, 0, 5}, 10.0, 0, 2, 1},
      {"a drawn low of 10.1 over 10.00: bucket 1", kCeilingSide, {10.2, 10.1, 10.3, 2, 0, 0}, 10.0,
       0, 1, 1},
      {"a drawn low of 10.29: bucket 2", kCeilingSide, {10.3, 10.29, 10.4, 2, 0, 0}, 10.0, 0, 1, 2},
      {"a ceiling holding the quote", kCeilingSide, {10.2, 10.0, 10.3, 2, 0, 0}, 10.0, 0, 0, 0},
      {"a ceiling below the quote", kCeilingSide, {9.9, 9.8, 9.9, 2, 0, 0}, 10.0, 0, 2, 1},
      {"a reclaimed ceiling ranks last", kCeilingSide, {10.2, 10.0, 10.3, 2, 0, 0, "reclaimed"},
       10.0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 9.90 row pins that a distance falling short of 1% only through rounding still lands in
    // bucket 1.
    const intraday::ZoneRank r = intraday::zone_rank(c.side, zone_record(c.side, c.zone), c.quote);
    EXPECT_EQ(std::get<0>(r), c.reclaimed);
    EXPECT_EQ(std::get<1>(r), c.where);
    EXPECT_EQ(std::get<2>(r), c.bucket);
    // A reclaimed ceiling has no floor mirror, since floor records carry no state.
    if (c.reclaimed) continue;
    // The mirror on the other side ranks the same.
    const ZoneSide& other = other_side(c.side);
    // Reflection keeps every distance, so the mirrored record must produce the identical tuple.
    EXPECT_EQ(intraday::zone_rank(other, zone_record(other, reflected(c.zone, c.quote)), c.quote), r);
  }
  for (const ZoneSide* side : {&kFloorSide, &kCeilingSide}) {
    SCOPED_TRACE(side_name(*side));
    // A zone with 4 tests, 3 of them elevated, and last test 7; the count and recency elements are
    // negated so that larger values sort first, giving -1, -2, -4 and -7.
    const intraday::ZoneRank elevated =
        intraday::zone_rank(*side, zone_record(*side, {10, 9.9, 10.1, 4, 3, 7}), 10.0);
    EXPECT_EQ(std::get<3>(elevated), -1);
    EXPECT_EQ(std::get<4>(elevated), -2);
    EXPECT_EQ(std::get<5>(elevated), -4);
    EXPECT_EQ(std::get<7>(elevated), -7);
  }
}

// Each case is written for one side; one without reclaimed zones also runs on the other side,
// reflected about the quote, and must choose the reflected zones (in reversed price order).
TEST(ZoneSelection, NearbyAndRepeatedTestsOnBothSides) {
  struct Case {
    const char* name;
    const ZoneSide& side;
    std::vector<ZoneSpec> zones;
    double quote;
    std::vector<std::pair<double, std::string>> expected;  // (price, reason) in result order
  } cases[] = {
      {"25 % exactly stays a candidate", kFloorSide,
       {{75, 74, 75, 2, 0, 1}, {74.99, 74, 74.99, 2, 0, 1}, {125, 125, 126, 2, 0, 1}}, 100,
       {{75, "nearby"}, {125, "nearby"}}},
      {"a quarter of the quote exactly stays a candidate", kCeilingSide,
       {{125, 124, 125, 2, 0, 1}, {75, 74, 75, 2, 0, 1}, {125.01, 124, 125.01, 2, 0, 1}}, 100,
       {{75, "nearby"}, {125, "nearby"}}},
      {"the quote inside ranks first, then below, then above, whatever the distance", kFloorSide,
       {{110, 109.9, 110.1, 9, 2, 9}, {80, 79.9, 80.1, 2, 0, 1}, {99.5, 99.4, 100.0, 2, 0, 1},
        {90, 89.9, 90.1, 2, 0, 1}},
       100, {{80, "nearby"}, {90, "nearby"}, {99.5, "nearby"}}},
      {"an above zone is nearby when fewer than three lie at or below", kFloorSide,
       {{110, 109.9, 110.1, 9, 2, 9}, {90, 89.9, 90.1, 2, 0, 1}}, 100,
       {{90, "nearby"}, {110, "nearby"}}},
      {"repeated tests: three tests with a drawn low equal to the quote qualify; above never does",
       kFloorSide,
       {{99.85, 99.8, 100.1, 2, 1, 1}, {99.95, 99.9, 100.05, 2, 1, 1}, {100.0, 99.95, 100.3, 2, 1, 1},
        {100.05, 100, 100.2, 3, 0, 1}, {100.3, 100.2, 100.4, 9, 0, 1}},
       100, {{99.85, "nearby"}, {99.95, "nearby"}, {100.0, "nearby"}, {100.05, "repeated_tests"}}},
      {"among repeated-test zones more tests beat recency and nearness; only two are added",
       kFloorSide,
       {{99.5, 99.4, 99.6, 2, 0, 1}, {99, 98.9, 99.1, 2, 0, 1}, {98.5, 98.4, 98.6, 2, 0, 1},
        {97, 96.9, 97.1, 3, 0, 9}, {90, 89.9, 90.1, 5, 0, 1}, {85, 84.9, 85.1, 4, 0, 1}},
       100, {{85, "repeated_tests"}, {90, "repeated_tests"}, {98.5, "nearby"}, {99, "nearby"},
             {99.5, "nearby"}}},
      {"no candidate", kFloorSide, {{50, 49, 51, 5, 0, 1}}, 100, {}},
      {"a reclaimed zone only when fewer than three others, never an extra zone", kCeilingSide,
       {{101, 100.9, 101.1, 5, 2, 9, "reclaimed"}, {102, 101.9, 102.1, 2, 0, 1},
        {103, 102.9, 103.1, 2, 0, 1}, {104, 103.9, 104.1, 3, 0, 1}},
       100, {{102, "nearby"}, {103, "nearby"}, {104, "nearby"}}},
      {"tests outrank distance among extra zones; a zone below the quote is never one", kCeilingSide,
       {{100.5, 100.4, 100.6, 2, 0, 1}, {101, 100.9, 101.1, 2, 0, 1}, {101.5, 101.4, 101.6, 2, 0, 1},
        {110, 109.9, 110.1, 5, 0, 1}, {103, 102.9, 103.1, 3, 0, 1}, {90, 89.9, 90.1, 9, 0, 1},
        {104, 103.9, 104.1, 4, 0, 1}, {105, 104.9, 105.1, 2, 0, 1}},
       100, {{100.5, "nearby"}, {101, "nearby"}, {101.5, "nearby"}, {104, "repeated_tests"},
             {110, "repeated_tests"}}},
      {"an elevated-volume test outranks more tests and a nearer zone within a bucket",
       kCeilingSide,
       {{100.2, 100.1, 100.3, 5, 0, 1}, {100.22, 100.12, 100.32, 3, 0, 1},
        {100.25, 100.15, 100.35, 4, 0, 1}, {100.3, 100.2, 100.4, 2, 1, 1}},
       100, {{100.2, "nearby"}, {100.22, "repeated_tests"}, {100.25, "nearby"}, {100.3, "nearby"}}},
  };
  // Builds the records, runs select_zones and compares (price, selection_reason) pairs in the
  // order returned.
  const auto check = [](const ZoneSide& side, const std::vector<ZoneSpec>& specs, double quote,
                        const std::vector<std::pair<double, std::string>>& expected) {
    Value zones = Value::list();
    for (const ZoneSpec& z : specs) zones.push_back(zone_record(side, z));
    // Chosen zones are the caller's records with selection_reason set on them.
    const Value chosen = intraday::select_zones(side, zones, quote);
    std::vector<std::pair<double, std::string>> got;
    for (const Value& z : chosen.as_list())
      got.emplace_back(z.at("price").as_number(), std::string(z.at("selection_reason").as_string()));
    EXPECT_EQ(got, expected);
    // Zones not chosen never get a reason.
    for (const Value& z : zones.as_list())
      if (!z.contains("selection_reason")) {
        bool returned = false;
        for (const Value& r : chosen.as_list()) returned = returned || r.same_container(z);
        EXPECT_FALSE(returned);
      }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(side_name(c.side)) + ": " + c.name);
    check(c.side, c.zones, c.quote, c.expected);
    bool reclaimed = false;
    // Cases with a reclaimed zone are not mirrored, because the floor side cannot hold a state.
    for (const ZoneSpec& z : c.zones) reclaimed = reclaimed || std::string(z.state) == "reclaimed";
    if (reclaimed) continue;
    SCOPED_TRACE("reflected onto the other side");
    std::vector<ZoneSpec> mirror;
    for (const ZoneSpec& z : c.zones) mirror.push_back(reflected(z, c.quote));
    std::vector<std::pair<double, std::string>> expected;
    // Reflection about the quote reverses price order, so the expected list is walked backwards
    // and its prices reflected.
    for (auto it = c.expected.rbegin(); it != c.expected.rend(); ++it)
      expected.emplace_back(cents(2 * c.quote - it->first), it->second);
    check(other_side(c.side), mirror, c.quote, expected);
  }
}

// Each side measures the distance in its own rule's order, so a NaN bound is no gap on the support
// side and a NaN distance on the failed-rally side, and no distance reaches a conversion that has
// no result (NaN, infinity, a whole number beyond 64 bits).
TEST(ZoneSelection, NonFiniteBoundsAndHugeDistances) {
  {
    // Three other zones with 4 tests each fill the three slots, so the NaN-low zone with 2 tests
    // is left out and must carry no reason.
    SCOPED_TRACE("a support zone with a NaN low: no gap, and fewer tests than the others");
    Value zones = Value::list({zone_record(kFloorSide, {100.5, kNaN, 101, 2, 0, 1})});
    for (int k = 1; k <= 3; ++k) zones.push_back(zone_record(kFloorSide, {100.5, 100.2, 101, 4, 0, 1}));
    const Value chosen = intraday::select_zones(kFloorSide, zones, 100);
    ASSERT_EQ(chosen.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(chosen.at(k).same_container(zones.at(k + 1))) << k;
    EXPECT_FALSE(zones.at(0).contains("selection_reason"));
  }

  // where, bucket and distance are tuple elements 1, 2 and 6; distance is a fraction of the quote,
  // e.g. a low of 101 against 100 gives 0.01.
  struct Case {
    const char* name;
    const ZoneSide& side;
    ZoneSpec zone;
    int where;
    double bucket;
    double distance;
  } cases[] = {
      {"support, NaN low: max(0, quote - high, NaN) is 0", kFloorSide, {100.5, kNaN, 101, 2, 0, 1}, 2, 0, 0},
      {"support, NaN high: the low's gap counts", kFloorSide, {101.5, 101, kNaN, 2, 0, 1}, 2, 1, 0.01},
      {"failed rally, NaN high: the low's gap counts", kCeilingSide, {101.5, 101, kNaN, 2, 0, 1}, 1, 1, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three rows use the quote 100.
    const intraday::ZoneRank r = intraday::zone_rank(c.side, zone_record(c.side, c.zone), 100);
    EXPECT_EQ(std::get<1>(r), c.where);
    EXPECT_EQ(std::get<2>(r), c.bucket);
    EXPECT_EQ(std::get<6>(r), c.distance);
  }

  // A failed-rally zone with a NaN low has a NaN distance, which has no whole percent; an infinite
  // distance has none either. Both are refused as int() refuses them.
  const Value nan_low = zone_record(kCeilingSide, {100.5, kNaN, 101, 2, 0, 1});
  EXPECT_EQ(error_of([&] { intraday::zone_rank(kCeilingSide, nan_low, 100); }),
            "ValueError: cannot convert float NaN to integer");
  // Bounds of -1e300 against a quote of 1e-300 give a distance near 1e600 times the quote, which
  // overflows to infinity before the percent conversion.
  const Value beyond = zone_record(kFloorSide, {1e-300, -1e300, -1e300, 2, 0, 1});
  EXPECT_EQ(error_of([&] { intraday::zone_rank(kFloorSide, beyond, 1e-300); }),
            "OverflowError: cannot convert float infinity to integer");

  // Distances of more whole percents than 64 bits hold (1e22 and 2e22 here) still rank by their
  // whole percent: behind nearer ones, and the farther of two behind the other even with more
  // tests, which would put it first if both percents were cut to one largest value.
  for (const ZoneSide* side : {&kFloorSide, &kCeilingSide}) {
    SCOPED_TRACE(side_name(*side));
    // With a quote of 1e-10, a zone at 1e10 is about 1e20 quotes away, 1e22 percent, and the
    // farther one 2e22; the near zones at 0.9e-10 or 1.1e-10 are 10% away.
    const double far = side->floor ? -1e10 : 1e10;
    const double farther = 2 * far;
    const double near = side->floor ? 0.9e-10 : 1.1e-10;
    const intraday::ZoneRank far_rank =
        intraday::zone_rank(*side, zone_record(*side, {far, far, far, 2, 0, 1}), 1e-10);
    const intraday::ZoneRank farther_rank =
        intraday::zone_rank(*side, zone_record(*side, {farther, farther, farther, 9, 0, 1}), 1e-10);
    const intraday::ZoneRank near_rank =
        intraday::zone_rank(*side, zone_record(*side, {near, near, near, 2, 0, 1}), 1e-10);
    // The farther zone has 9 tests against 2, yet must still rank behind, so the whole percents
    // must stay distinct rather than being cut to one largest value.
    EXPECT_LT(near_rank, far_rank);
    EXPECT_LT(far_rank, farther_rank);
  }
}

}  // namespace
}  // namespace qv
