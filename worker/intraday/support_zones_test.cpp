/*
 * Tests the support-zone finder against hand-built minute bars and against a plain rewrite of its
 * rules. Small cases pin the label text and each edge of the walk: the exact decline and rebound
 * thresholds, the ten-minute timeout, the base after a confirmation, and segment breaks. Further
 * cases check the hold and zone records key by key, including a floor retest found in the bars,
 * the end-time floor, the tick clamp and a group emptied by the width filter. Finder-level cases
 * run session days across the clock changes with different viewing times. A seeded random run
 * compares support_zones with the PlainSupportZones rewrite over three hundred days.
 */
#include "worker/intraday/support_zones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/intraday/intraday_test_support.h"

namespace qv {
namespace {

using namespace intraday_testing;

// The price text follows rounded_reference: 12.30 at two decimals, and the sub-dollar 0.4567 at
// four.
TEST(SupportLabel, SingularAndPlural) {
  EXPECT_EQ(support_label(12.3, 12.41, 2), "Support holds · 2 tests · ~$12.30");
  EXPECT_EQ(support_label(0.4567, 0.4571, 1), "Support hold · 1 test · ~$0.4567");
}

// ---- the walk ----------------------------------------------------------------------------------------

// Holds as (trough minute, confirmed minute, segment, base minute).
using Row = std::tuple<int, int, long long, int>;

// Reduces each hold to its minute indexes, segment and base minute, so walk cases compare
// compactly. Bar values and volumes are checked separately in RecordAndTickChecks.
std::vector<Row> hold_rows(const Value& holds) {
  std::vector<Row> rows;
  for (const Value& h : holds.as_list())
    rows.emplace_back(minute_of(h.at("trough_time")), minute_of(h.at("confirmed_at")),
                      h.at("segment").as_int(), minute_of(h.at("base_time")));
  return rows;
}

// Each row is a bar's low, high and close, one minute apart from minute 0. Minutes listed in
// missing are left out of the day. Each case sits on one side of a rule. A fall of 0.99 from
// 100.00 is short of 1 %. The confirming bar is at 540 s after the trough versus 600 s. A rebound
// is 0.71 versus the required 0.72. And 98.65 falls 1.05 from the confirming bar's 99.70, against
// a 0.997 minimum.
TEST(SupportHolds, WalkAtEachRuleEdge) {
  const Lhc base{99.90, 100.00, 99.95};
  const Lhc flat{98.90, 99.10, 99.00};
  struct Case {
    const char* name;
    std::vector<Lhc> rows;
    std::vector<int> missing;
    std::vector<Row> expected;
  } cases[] = {
      {"decline of exactly 1.00 opens, a close at 99.52 confirms",
       {base, {98.80, 99.50, 99.00}, {98.90, 99.60, 99.52}}, {}, {{1, 2, 1, 0}}},
      {"a close at 99.51 does not", {base, {98.80, 99.50, 99.00}, {98.90, 99.60, 99.51}}, {}, {}},
      {"a close at 99.01 opens nothing",
       {base, {98.80, 99.50, 99.01}, {98.90, 99.60, 99.60}}, {}, {}},
      {"far below the base but closing at the previous close opens nothing",
       {base, {98.00, 99.95, 99.95}, {98.90, 99.96, 99.96}}, {}, {}},
      {"confirmation nine minutes after the trough",
       {base, {98.80, 99.50, 99.00}, flat, flat, flat, flat, flat, flat, flat, flat,
        {98.90, 99.60, 99.52}},
       {}, {{1, 10, 1, 0}}},
      {"ten minutes after the trough the candidate is gone",
       {base, {98.80, 99.50, 99.00}, flat, flat, flat, flat, flat, flat, flat, flat, flat,
        {98.90, 99.60, 99.52}},
       {}, {}},
      {"a new low moves the time limit",
       {base, {98.80, 99.50, 99.00}, flat, flat, flat, {98.70, 99.0, 98.80}, flat, flat, flat,
        flat, flat, flat, {98.90, 99.60, 99.50}},
       {}, {{5, 12, 1, 0}}},
      {"after a confirmation the next decline is measured from the confirming bar",
       {base, {98.80, 99.50, 99.00}, {99.10, 99.70, 99.52}, {98.70, 99.65, 98.71},
        {98.60, 99.20, 98.65}, {99.00, 99.40, 99.30}},
       {}, {{1, 2, 1, 0}, {4, 5, 1, 2}}},
      {"an ineligible confirmation records nothing yet restarts from its bar",
       {base, {98.80, 99.50, 99.00, 0}, {99.10, 99.70, 99.52, 0}, {98.70, 99.65, 98.71},
        {98.60, 99.20, 98.65}, {99.00, 99.40, 99.30}},
       {}, {{4, 5, 1, 2}}},
      {"a missing minute drops the candidate and starts segment 2",
       {base, {98.80, 99.50, 99.00}, {98.90, 99.70, 99.60}, {98.50, 99.50, 98.60},
        {98.60, 99.40, 99.30}},
       {2}, {{4, 5, 2, 3}}},
      {"equal highs keep the earlier base",
       {base, {99.90, 100.00, 99.96}, {98.80, 99.50, 99.00}, {98.90, 99.60, 99.52}}, {},
       {{2, 3, 1, 0}}},
  };
  // Every case uses the default tick wrapped in the checked tick, as support_zones does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value bars = walk_bars(c.rows, c.missing);
    const ReactionVolume participation(bars);
    const Value holds =
        support_holds(bars, participation, checked_support_tick(intraday::default_tick));
    EXPECT_EQ(hold_rows(holds), c.expected);
  }
}

TEST(SupportHolds, RecordAndTickChecks) {
  // A single hold: base 100.00 at minute 0, trough 98.80 at minute 1, confirmed by the 99.52 close
  // at minute 2.
  const Value bars = walk_bars({{99.90, 100.00, 99.95}, {98.80, 99.50, 99.00}, {98.90, 99.60, 99.52}});
  const ReactionVolume participation(bars);
  const Value holds = support_holds(bars, participation, checked_support_tick(intraday::default_tick));
  ASSERT_EQ(holds.size(), 1u);
  // Key order matters to expect_same. The volume field must equal a fresh measure over the
  // trough-to-confirmation window, which shows the walk passes those two bar times to
  // ReactionVolume.
  const Value expected = Value::object(
      {{"base", 100.0}, {"base_time", (long long)minute(0)}, {"trough", 98.8},
       {"trough_time", (long long)minute(1)}, {"confirmed_at", (long long)minute(2)},
       {"confirmation_close", 99.52}, {"recovery", (99.52 - 98.8) / (100.0 - 98.8)}, {"segment", 1},
       {"volume", participation.measure(Value((long long)minute(1)), Value((long long)minute(2)))}});
  expect_same(holds.at(0u), expected);

  // A zero tick at any bar's low fails, even on a day without a candidate; the quote is checked
  // before the bars are looked at.
  const Value quiet = walk_bars({{99.90, 100.00, 99.95}, {99.91, 100.00, 99.96}});
  EXPECT_EQ(error_of([&] {
              // 99.91 is the second bar's low, and this day never opens a candidate. The failure
              // comes from the walk asking the tick at every low.
              support_zones(quiet, 100, minute(30), [](double p) { return p == 99.91 ? 0.0 : 0.01; });
            }),
            "ValueError: Invalid support-zone price tick");
  EXPECT_EQ(error_of([&] {
              support_zones(quiet, 100, minute(30),
                            [](double) { return std::numeric_limits<double>::quiet_NaN(); });
            }),
            "ValueError: Invalid support-zone price tick");
  // The bar has a high of 9 below its low of 10. With a bad quote the quote error wins. With a
  // valid quote the candle error from completed_minutes passes on unchanged.
  const Value broken = Value::list({bar(minute(0), 10, 9, 10, 10)});
  for (double quote : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(error_of([&] { support_zones(broken, quote, minute(30)); }),
              "ValueError: Invalid support-zone quote");
  EXPECT_EQ(error_of([&] { support_zones(broken, 10, minute(30)); }),
            "ValueError: Invalid one-minute OHLC candle");
}

// ---- assembly -------------------------------------------------------------------------------------------

Value hold(double trough, int trough_minute, int confirmed_minute, int segment = 1,
           bool elevated = false) {
  // Builds a hold with only the fields assembly reads. An elevated hold carries a relative volume
  // of 2.0; otherwise the relative volume is empty.
  return Value::object(
      {{"trough", trough}, {"trough_time", (long long)minute(trough_minute)},
       {"confirmed_at", (long long)minute(confirmed_minute)}, {"segment", segment},
       {"volume", Value::object({{"relative_volume", elevated ? Value(2.0) : Value()},
                                 {"elevated", elevated}})}});
}

// The retest comes from the bars after the second hold's minute 5, with floor 98.60 and upper edge
// 98.60 + 0.0986. Minute 6 is above the edge and closes 99.60 ≥ 98.60 + 0.986, so it becomes the
// base. Minute 7 dips to 98.62 from a previous close above the edge. Minute 8 closes 99.65, a
// rebound of 1.03 ≥ 0.9862, so it confirms.
TEST(SupportZoneAssembly, RecordKeyByKey) {
  // Two holds at 98.80 and 98.60, the first with elevated volume, then a floor retest at 98.62
  // found in the bars.
  Value holds = Value::list({hold(98.80, 1, 2, 1, true), hold(98.60, 4, 5)});
  Value bars = walk_bars({{99.00, 99.20, 99.10}, {98.80, 99.0, 98.90}, {98.90, 99.60, 99.52},
                          {98.70, 99.65, 98.71}, {98.60, 99.20, 98.65}, {99.00, 99.40, 99.30},
                          {99.00, 99.70, 99.60}, {98.62, 99.10, 98.80}, {98.70, 99.70, 99.65}});
  const ReactionVolume participation(bars);
  const TickFn step = checked_support_tick(intraday::default_tick);
  // The window runs from 04:00 New York time to minute 9. Minute 9 is later than qualification
  // plus 60 s, so end_time is the window end.
  const Value zones = assemble_support_zones(holds, bars, ny(2024, 6, 12, 4), minute(9),
                                             participation, step);
  ASSERT_EQ(zones.size(), 1u);
  const Value& retest = zones.at(0u).at("holds").at(2u);
  const double padding = 0.001 * 98.80;
  const Value expected = Value::object(
      {{"kind", "support_zone"},
       {"price", 98.60},
       {"time", (long long)minute(5)},
       {"description", "Confirmed intraday support holds"},
       {"display_text", "Support holds · 3 tests · ~$98.60"},
       {"zone", Value::object({{"low", 98.60 - padding}, {"high", 98.80 + padding}})},
       {"trough_bounds", Value::object({{"low", 98.60}, {"high", 98.80}})},
       {"retest_tests", 1},
       {"independent_tests", 3},
       {"holds", Value::list({holds.at(0u), holds.at(1u), retest})},
       {"volume", parse_json(R"({"elevated_tests": 1, "measured_tests": 2, "maximum_relative_volume": 2.0})")},
       {"qualified_at", (long long)minute(5)},
       {"display_start", ny(2024, 6, 12, 4)},
       {"last_hold", (long long)minute(8)},
       {"end_time", minute(9)},
       {"method", "completed_minute_support_holds"},
       {"thresholds", parse_json(R"({"minimum_tests": 2, "minimum_decline": 0.01, "rebound_fraction": 0.6,
          "cluster_width": 0.005, "padding": 0.001, "minimum_ticks": 2, "trough_timeout_seconds": 600,
          "retest_move": 0.01, "retest_tolerance": 0.001})")}});
  expect_same(zones.at(0u), expected);
  EXPECT_EQ(minute_of(retest.at("trough_time")), 7);
  // The zone's first test is expected to be the caller's hold record itself, not a copy of it.
  EXPECT_TRUE(zones.at(0u).at("holds").at(0u).same_container(holds.at(0u)));

  // With the window ending before qualification + 60 the end time is qualified_at + 60, an
  // integer like the bar times.
  const Value early = assemble_support_zones(holds, Value::list(), 0, minute(5), participation, step);
  expect_same(early.at(0u).at("end_time"), Value((long long)minute(6)));

  // Near zero the drawn low never falls below one tick.
  Value tiny = Value::list({hold(0.01, 0, 1), hold(0.01, 2, 3)});
  // The padding can exceed the 0.01 trough, so the zone low falls back to one tick at that trough.
  const Value z = assemble_support_zones(tiny, Value::list(), 0, minute(9), participation, step);
  EXPECT_EQ(z.at(0u).at("zone").at("low").as_number(), 0.01);
  EXPECT_EQ(z.at(0u).at("display_text").as_string(), "Support holds · 2 tests · ~$0.010");

  // A group whose tests the width filter removes (the overlap leaves the hold at 1.00, whose small
  // tick excludes it from the group's range up to 1.20) yields no zone and no error.
  const TickFn ladder = [](double p) { return p < 1.1 ? 0.01 : 0.1; };
  const Value emptied = Value::list({hold(1.00, 0, 5), hold(1.20, 4, 6)});
  EXPECT_EQ(assemble_support_zones(emptied, Value::list(), 0, minute(9), participation,
                                   checked_support_tick(ladder)).size(), 0u);
}

// ---- the whole finder ---------------------------------------------------------------------------------------

// A day of two holds around 10:00 on `date`, built on its New York clock.
Value two_hold_day(const CivilDate& date) {
  // Minute by minute this is the two-hold sequence of the walk cases: troughs 98.80 and 98.60,
  // confirmed at 10:02 and 10:05. Each bar's open equals its close.
  const double start = ny_epoch(date, 10, 0, 0);
  const std::vector<Lhc> rows = {{99.90, 100.00, 99.95}, {98.80, 99.50, 99.00}, {99.10, 99.70, 99.52},
                                 {98.70, 99.65, 98.71},  {98.60, 99.20, 98.65}, {99.00, 99.40, 99.30},
                                 {99.20, 99.60, 99.50}};
  Value bars = Value::list();
  for (std::size_t i = 0; i < rows.size(); ++i)
    bars.push_back(bar(start + 60.0 * static_cast<double>(i), rows[i].close, rows[i].high,
                       rows[i].low, rows[i].close));
  return bars;
}

// 2024-03-10 and 2024-11-03 are the days New York clocks change. The window bounds of 04:00 and
// 20:00 and the 10:05 qualification must still land on local clock times.
TEST(SupportZonesFinder, SessionDaysIncludingDstChanges) {
  for (const CivilDate date : {CivilDate{2024, 6, 12}, CivilDate{2024, 3, 10}, CivilDate{2024, 11, 3}}) {
    SCOPED_TRACE(iso_date(date));
    const Value bars = two_hold_day(date);
    const double now = ny_epoch(date, 21, 0, 0);
    // A quote of 99.0 sits just above the zone's top of 98.80 + 0.0988. The zone is therefore the
    // nearest one below the quote and is marked nearby.
    const Value zones = support_zones(bars, 99.0, now);
    ASSERT_EQ(zones.size(), 1u);
    const Value& z = zones.at(0u);
    EXPECT_EQ(z.at("display_start").as_number(), ny_epoch(date, 4, 0, 0));
    EXPECT_EQ(z.at("end_time").as_number(), ny_epoch(date, 20, 0, 0));
    EXPECT_EQ(z.at("time").as_number(), ny_epoch(date, 10, 5, 0));
    EXPECT_EQ(z.at("selection_reason").as_string(), "nearby");
    EXPECT_EQ(z.at("holds").at(0u).at("volume").at("phase").as_string(), "regular");
    // Seen the evening before, the day's bars lie after the window: nothing.
    EXPECT_EQ(support_zones(bars, 99.0, ny_epoch(add_days(date, -1), 21, 0, 0)).size(), 0u);
    // Seen at 10:05:30 the confirming bar of 10:05 is still forming.
    EXPECT_EQ(support_zones(bars, 99.0, ny_epoch(date, 10, 5, 30)).size(), 0u);
    // At 10:06:00 the 10:05 minute is complete. Its bar confirms the second hold and qualifies the
    // zone.
    EXPECT_EQ(support_zones(bars, 99.0, ny_epoch(date, 10, 6, 0)).size(), 1u);
  }
}


// ---- a plain transcription of the support-zone rules, compared with the finder -----------------

// The rules written out step by step over the records, without the finder's typed views, running
// floors or skipped scans. Thresholds are the module's; the volume measure, the label and the zone
// volume are the other modules' own functions.
struct PlainSupportZones {
  // Each field is used as given. bars must be the completed bars and step the checked tick, so
  // that errors and thresholds match the finder.
  const Value& bars;  // the completed bars
  const ReactionVolume& participation;
  std::function<double(double)> step;
  double start;
  double end;

  double num(const Value& bar, const char* key) const { return bar.at(key).as_number(); }

  // Mirrors the finder's walk over the raw records. Times and prices are read from the Value
  // fields at every use, and the candidate is a flag plus four Values instead of a struct.
  Value walk() const {
    const List& b = bars.as_list();
    Value holds = Value::list();
    long long segment = 0;
    int previous = -1;
    int base = -1;
    bool open = false;
    Value c_base, c_base_time, c_trough, c_trough_time;
    std::vector<int> recent;
    for (int i = 0; i < static_cast<int>(b.size()); ++i) {
      const Value& bar = b[i];
      const double time = num(bar, "time"), high = num(bar, "high"), low = num(bar, "low"),
                   close = num(bar, "close");
      step(low);
      // A gap other than 60 s starts a new segment and resets everything to this bar, as in the
      // finder.
      if (previous < 0 || time - num(b[previous], "time") != 60) {
        ++segment;
        base = i;
        open = false;
        recent = {i};
        previous = i;
        continue;
      }
      // After 600 s without confirmation the base becomes the highest recent bar after the trough,
      // the earliest on equal highs. If no recent bar is after the trough, all recent bars
      // compete.
      if (open && time - c_trough_time.as_number() >= 600) {
        std::vector<int> pool;
        for (int k : recent)
          if (num(b[k], "time") > c_trough_time.as_number()) pool.push_back(k);
        if (pool.empty()) pool = recent;
        int best = pool[0];
        for (int k : pool)
          if (num(b[k], "high") > num(b[best], "high")) best = k;
        base = best;
        open = false;
      }
      if (!open) {
        const double base_high = num(b[base], "high");
        const double minimum_decline =
            std::max(0.01 * base_high, 2 * std::max(step(low), step(base_high)));
        if (close < num(b[previous], "close") && base_high - close >= minimum_decline - 1e-12) {
          open = true;
          c_base = b[base].at("high");
          c_base_time = b[base].at("time");
          c_trough = bar.at("low");
          c_trough_time = bar.at("time");
        } else if (high > base_high) {
          base = i;
        }
      } else {
        if (low < c_trough.as_number() - 1e-12) {
          c_trough = bar.at("low");
          c_trough_time = bar.at("time");
        }
        const double trough = c_trough.as_number();
        const double decline = c_base.as_number() - trough;
        // The rebound needs the larger of 60 % of the decline and two ticks, with ticks asked at
        // this bar's low and at the trough.
        const double required = std::max(0.6 * decline, 2 * std::max(step(low), step(trough)));
        if (time > c_trough_time.as_number() && close - trough >= required - 1e-12) {
          Value volume = participation.measure(c_trough_time, bar.at("time"));
          if (volume.at("eligible").truthy())
            holds.push_back(Value::object({{"base", c_base},
                                           {"base_time", c_base_time},
                                           {"trough", c_trough},
                                           {"trough_time", c_trough_time},
                                           {"confirmed_at", bar.at("time")},
                                           {"confirmation_close", bar.at("close")},
                                           {"recovery", (close - trough) / decline},
                                           {"segment", segment},
                                           {"volume", volume}}));
          open = false;
          base = i;
        }
      }
      previous = i;
      recent.push_back(i);
      // Keeps the ten most recent bars, matching the finder's deque bound.
      if (recent.size() > 10) recent.erase(recent.begin());
    }
    return holds;
  }

  // Scans only the contiguous minutes right after the group's second confirmation and stops at the
  // first gap. The floor at each bar is the lowest trough among holds already confirmed by then. A
  // bar above the floor band that closes at least the retest move above the floor can become the
  // base. A later bar dipping into the band from a close above it opens a candidate. The candidate
  // is confirmed by a rebound of the larger of 1 % and two ticks, within 600 s.
  Value retests(const Value& group) const {
    const List& b = bars.as_list();
    const List& holds = group.at("holds").as_list();
    const double qualified = holds[1].at("confirmed_at").as_number();
    Value result = Value::list();
    int previous = -1;
    int base = -1;
    bool open = false;
    Value c_base, c_base_time, c_trough, c_trough_time;
    for (int i = 0; i < static_cast<int>(b.size()); ++i) {
      const Value& bar = b[i];
      const double time = num(bar, "time"), high = num(bar, "high"), low = num(bar, "low"),
                   close = num(bar, "close");
      if (time <= qualified) continue;
      // The first bar scanned must be exactly one minute after qualification. Any missing minute
      // ends the scan rather than skipping ahead.
      if (previous < 0 ? time != qualified + 60 : time - num(b[previous], "time") != 60) break;
      const Value* floor_value = nullptr;
      bool hold_bar = false;
      for (const Value& h : holds) {
        if (h.at("confirmed_at").as_number() > time) continue;
        if (floor_value == nullptr || h.at("trough").as_number() < floor_value->as_number())
          floor_value = &h.at("trough");
        if (h.at("confirmed_at").as_number() == time) hold_bar = true;
      }
      const double floor = floor_value->as_number();
      const double tolerance = std::max(0.001 * floor, step(floor));
      const double move = std::max(0.01 * floor, 2 * step(floor));
      const double lower_edge = floor - tolerance, upper_edge = floor + tolerance;
      // A bar that confirms one of the group's own holds, or that breaks below the band, clears
      // both the candidate and the base. Only a fresh approach from above can start another
      // retest.
      if (hold_bar || low < lower_edge - 1e-12) {
        open = false;
        base = -1;
      } else if (open) {
        if (low < c_trough.as_number() - 1e-12) {
          c_trough = bar.at("low");
          c_trough_time = bar.at("time");
        }
        const double trough = c_trough.as_number();
        const double minimum_rebound =
            std::max(0.01 * trough, 2 * std::max(step(trough), step(close)));
        if (time - c_trough_time.as_number() >= 600) {
          open = false;
          base = -1;
        } else if (time > c_trough_time.as_number() && close - trough >= minimum_rebound - 1e-12) {
          Value volume = participation.measure(c_trough_time, bar.at("time"));
          if (volume.at("eligible").truthy())
            result.push_back(Value::object(
                {{"base", c_base},
                 {"base_time", c_base_time},
                 {"trough", c_trough},
                 {"trough_time", c_trough_time},
                 {"confirmed_at", bar.at("time")},
                 {"confirmation_close", bar.at("close")},
                 {"recovery", (close - trough) / (c_base.as_number() - trough)},
                 {"segment", group.at("segment")},
                 {"volume", volume},
                 {"evidence_type", "floor_retest"},
                 {"retest_floor", *floor_value},
                 {"minimum_rebound", minimum_rebound}}));
          open = false;
          base = -1;
        }
      } else if (base >= 0 && previous >= 0 && num(b[previous], "close") > upper_edge + 1e-12 &&
                 low <= upper_edge + 1e-12) {
        open = true;
        c_base = b[base].at("high");
        c_base_time = b[base].at("time");
        c_trough = bar.at("low");
        c_trough_time = bar.at("time");
      } else if (low > upper_edge + 1e-12 && close >= floor + move - 1e-12) {
        // The base rises to the highest such bar. It is set on the first qualifying bar after a
        // reset.
        if (base < 0 || high > num(b[base], "high")) base = i;
      }
      previous = i;
    }
    return result;
  }

  // Each hold joins the same-segment group whose combined span stays within the larger of 0.5 % of
  // the anchor and two ticks, the one with the nearest anchor. On equal distance the earlier group
  // wins, because the comparison is strict. A hold fitting no group starts its own, anchored at
  // its trough.
  Value zones(const Value& holds) const {
    std::vector<Value> groups;
    for (const Value& hold : holds.as_list()) {
      const double t = hold.at("trough").as_number();
      int chosen = -1;
      for (int g = 0; g < static_cast<int>(groups.size()); ++g) {
        const Value& group = groups[g];
        if (group.at("segment") != hold.at("segment")) continue;
        const double anchor = group.at("anchor").as_number();
        const double span = std::max(group.at("high").as_number(), t) -
                            std::min(group.at("low").as_number(), t);
        if (!(span <= std::max(0.005 * anchor, 2 * std::max(step(anchor), step(t))) + 1e-12))
          continue;
        if (chosen < 0 || std::abs(anchor - t) <
                              std::abs(groups[chosen].at("anchor").as_number() - t))
          chosen = g;
      }
      if (chosen < 0) {
        groups.push_back(Value::object({{"anchor", hold.at("trough")},
                                        {"low", hold.at("trough")},
                                        {"high", hold.at("trough")},
                                        {"segment", hold.at("segment")},
                                        {"holds", Value::list({hold})}}));
        continue;
      }
      Value& group = groups[chosen];
      if (t > group.at("high").as_number()) group.set("high", hold.at("trough"));
      if (t < group.at("low").as_number()) group.set("low", hold.at("trough"));
      Value members = group.at("holds");
      members.push_back(hold);
    }
    Value out = Value::list();
    for (const Value& group : groups) {
      const List& group_holds = group.at("holds").as_list();
      // Only groups with at least two holds become zones. The retests are looked for only for
      // those groups.
      if (group_holds.size() < 2) continue;
      List candidates = group_holds;
      const Value found = retests(group);
      for (const Value& r : found.as_list()) candidates.push_back(r);
      std::stable_sort(candidates.begin(), candidates.end(), [](const Value& x, const Value& y) {
        return x.at("confirmed_at").as_number() < y.at("confirmed_at").as_number();
      });
      List kept;
      // Tests are sorted by confirmation and kept first-come. A later test whose
      // trough-to-confirmation span touches an earlier kept one is dropped, even when the earlier
      // one is a retest.
      for (const Value& test : candidates) {
        bool overlaps = false;
        for (const Value& old : kept)
          overlaps = overlaps || (test.at("trough_time").as_number() <= old.at("confirmed_at").as_number() &&
                                  old.at("trough_time").as_number() <= test.at("confirmed_at").as_number());
        if (!overlaps) kept.push_back(test);
      }
      const double anchor = group.at("anchor").as_number();
      double low1 = kept[0].at("trough").as_number(), high1 = low1;
      for (const Value& k : kept) {
        low1 = std::min(low1, k.at("trough").as_number());
        high1 = std::max(high1, k.at("trough").as_number());
      }
      // The width limit is recomputed from the anchor and the kept extremes. Each test is then
      // checked against the group's own low and high range, so a group can lose every test.
      const double tolerance =
          std::max(0.005 * anchor, 2 * std::max({step(anchor), step(low1), step(high1)}));
      Value tests = Value::list();
      for (const Value& k : kept) {
        const double t = k.at("trough").as_number();
        if (std::max(group.at("high").as_number(), t) - std::min(group.at("low").as_number(), t) <=
            tolerance + 1e-12)
          tests.push_back(k);
      }
      if (tests.empty()) continue;
      const Value* low = nullptr;
      const Value* high = nullptr;
      for (const Value& k : tests.as_list()) {
        if (low == nullptr || k.at("trough").as_number() < low->as_number()) low = &k.at("trough");
        if (high == nullptr || k.at("trough").as_number() > high->as_number()) high = &k.at("trough");
      }
      const Value qualified_at = group_holds[1].at("confirmed_at");
      double padding = 0.001 * anchor;
      for (const Value& k : tests.as_list()) padding = std::max(padding, step(k.at("trough").as_number()));
      long long retest_tests = 0;
      for (const Value& k : tests.as_list())
        if (k.contains("evidence_type") && k.at("evidence_type") == Value("floor_retest")) ++retest_tests;
      const long long count = static_cast<long long>(tests.size());
      // end_time is the window end when it lies after qualification plus 60 s. Otherwise it is
      // that later minute, kept as an integer.
      const Value later = Value(qualified_at.as_int() + 60);
      out.push_back(Value::object(
          {{"kind", "support_zone"},
           {"price", *low},
           {"time", qualified_at},
           {"description", "Confirmed intraday support holds"},
           {"display_text", support_label(low->as_number(), high->as_number(), count)},
           {"zone", Value::object({{"low", std::max(low->as_number() - padding, step(low->as_number()))},
                                   {"high", high->as_number() + padding}})},
           {"trough_bounds", Value::object({{"low", *low}, {"high", *high}})},
           {"retest_tests", retest_tests},
           {"independent_tests", count},
           {"holds", tests},
           {"volume", zone_volume(tests)},
           {"qualified_at", qualified_at},
           {"display_start", start},
           {"last_hold", tests.as_list().back().at("confirmed_at")},
           {"end_time", end > later.as_number() ? Value(end) : later},
           {"method", "completed_minute_support_holds"},
           {"thresholds", Value::object({{"minimum_tests", 2},
                                         {"minimum_decline", 0.01},
                                         {"rebound_fraction", 0.6},
                                         {"cluster_width", 0.005},
                                         {"padding", 0.001},
                                         {"minimum_ticks", 2},
                                         {"trough_timeout_seconds", 600},
                                         {"retest_move", 0.01},
                                         {"retest_tolerance", 0.001}})}}));
    }
    return out;
  }

  // Keeps zones priced within 25 % of the quote. Ranks them by the quote's side (0 inside the
  // zone, 1 above it, 2 below it), then whole 1 % distance steps, any elevated tests, the elevated
  // count capped at 2, more tests, the exact distance and the later last hold. For example, a 2.34
  // % gap falls in step 2 and ranks after any zone in step 0 or 1.
  static Value select(const Value& zones, double quote) {
    using Rank = std::tuple<int, long long, int, int, long long, double, double>;
    const auto pair = [](const Value& z) {
      const long long n = z.at("volume").at("elevated_tests").as_int();
      return std::make_pair(-(n > 0 ? 1 : 0), -static_cast<int>(std::min(n, 2LL)));
    };
    std::vector<Value> candidates;
    for (const Value& z : zones.as_list())
      if (std::abs(z.at("price").as_number() - quote) / quote <= 0.25) candidates.push_back(z);
    std::vector<std::pair<Rank, Value>> ranked;
    for (const Value& z : candidates) {
      const double low = z.at("zone").at("low").as_number(), high = z.at("zone").at("high").as_number();
      const int side = low <= quote && quote <= high ? 0 : high < quote ? 1 : 2;
      // The distance is zero when the quote is inside the zone. Otherwise it is the gap to the
      // nearer edge as a fraction of the quote.
      const double distance = std::max({0.0, quote - high, low - quote}) / quote;
      const auto [p1, p2] = pair(z);
      ranked.push_back({Rank{side, static_cast<long long>((distance + 1e-12) / 0.01), p1, p2,
                             -z.at("independent_tests").as_int(), distance,
                             -z.at("last_hold").as_number()},
                        z});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<Value> nearby;
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) nearby.push_back(ranked[i].second);
    using Extra = std::tuple<long long, int, int, double, double>;
    std::vector<std::pair<Extra, Value>> repeated;
    // Up to two further zones qualify as repeated tests when they are not already nearby, reach
    // down to the quote and have at least three tests. They are ranked by more tests, elevated
    // volume, the later last hold, then the smaller gap below the quote.
    for (const Value& z : candidates) {
      bool is_nearby = false;
      for (const Value& n : nearby) is_nearby = is_nearby || n.same_container(z);
      if (is_nearby || !(z.at("zone").at("low").as_number() <= quote) ||
          z.at("independent_tests").as_int() < 3)
        continue;
      const auto [p1, p2] = pair(z);
      repeated.push_back({Extra{-z.at("independent_tests").as_int(), p1, p2,
                                -z.at("last_hold").as_number(),
                                std::max(quote - z.at("zone").at("high").as_number(), 0.0) / quote},
                          z});
    }
    std::stable_sort(repeated.begin(), repeated.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<Value> chosen;
    for (Value& z : nearby) {
      z.set("selection_reason", "nearby");
      chosen.push_back(z);
    }
    for (std::size_t i = 0; i < repeated.size() && i < 2; ++i) {
      repeated[i].second.set("selection_reason", "repeated_tests");
      chosen.push_back(repeated[i].second);
    }
    // The final list is sorted by price whatever the reason a zone was chosen. Stable sorting
    // keeps equal prices in nearby-first order.
    std::stable_sort(chosen.begin(), chosen.end(), [](const Value& x, const Value& y) {
      return x.at("price").as_number() < y.at("price").as_number();
    });
    Value out = Value::list();
    for (const Value& z : chosen) out.push_back(z);
    return out;
  }
};

// A seeded random day: drifts with sharp drops and rebounds around a few floors, sometimes a missing
// minute, thin or absent volume, and a tick ladder that changes at 20.
Value random_day(std::mt19937_64& rng, double open_price) {
  // Each of 950 minutes from 04:00 skips a minute with 1 % chance. Each bar then drops 1–3 % with
  // 8 % chance, rebounds 0.6–2.1 % with 12 % chance, or drifts within ±0.2 %. Closes are rounded
  // to cents with a floor of 0.50, and wicks reach up to 0.3 % of the price. Volume is 50 on a
  // tenth of the bars and missing on 2 %.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Value bars = Value::list();
  double price = open_price;
  double t = ny(2024, 6, 12, 4, 0);
  for (int i = 0; i < 950; ++i) {
    if (unit(rng) < 0.01) t += 60;  // a missing minute
    const double r = unit(rng);
    double next = price;
    if (r < 0.08) next = price * (1 - 0.01 - 0.02 * unit(rng));       // a sharp drop
    else if (r < 0.2) next = price * (1 + 0.006 + 0.015 * unit(rng));  // a rebound
    else next = price * (1 + 0.004 * (unit(rng) - 0.5));
    next = std::round(next * 100) / 100;
    if (next < 0.5) next = 0.5;
    const double open = std::round(price * 100) / 100;
    const double high = std::max(open, next) + std::round(unit(rng) * 0.3 * price) / 100;
    // The low is kept at 0.01 or above so every bar still has a positive price for the tick.
    const double low = std::max(0.01, std::min(open, next) - std::round(unit(rng) * 0.3 * price) / 100);
    Value volume = Value(static_cast<long long>(unit(rng) < 0.1 ? 50 : 200 + unit(rng) * 20000));
    if (unit(rng) < 0.02) volume = Value();
    bars.push_back(bar(t, open, high, low, next, volume));
    price = next;
    t += 60;
  }
  return bars;
}

TEST(SupportZonesFinder, MatchesAPlainTranscriptionOverRandomDays) {
  // A fixed seed makes every run see the same 300 days. A failure therefore reproduces by its day
  // number.
  std::mt19937_64 rng(20240612);
  const std::function<double(double)> ladder = [](double p) { return p < 20 ? 0.005 : 0.01; };
  int zones_seen = 0;
  int retests_seen = 0;
  int repeated_seen = 0;
  for (int day = 0; day < 300; ++day) {
    SCOPED_TRACE("day " + std::to_string(day));
    // Every third day opens at 19.5, so prices cross the ladder's step at 20. The others open
    // between 100 and 106.
    const double open_price = day % 3 == 0 ? 19.5 : 100 + day % 7;
    const Value input = random_day(rng, open_price);
    // Every fourth day is viewed at 14:00:30, so the session is cut mid-day. The others are viewed
    // at 21:00:30, after the session.
    const double now = ny(2024, 6, 12, day % 4 == 0 ? 14 : 21, 0, 30);
    const double quote = open_price * (0.9 + 0.2 * std::uniform_real_distribution<double>(0, 1)(rng));
    // Days alternate between the default tick and the two-level ladder. Both tick paths are
    // compared.
    const TickFn tick = day % 2 == 0 ? TickFn(intraday::default_tick) : TickFn(ladder);

    const Value actual = support_zones(input, quote, now, tick);

    // The rewrite gets the same completed minutes, participation and checked tick as the finder.
    // Any difference must therefore come from the zone rules.
    const CompletedMinutes minutes = completed_minutes(input, now);
    const ReactionVolume participation(minutes.bars);
    const PlainSupportZones plain{minutes.bars, participation, checked_support_tick(tick),
                                  minutes.start, minutes.end};
    const Value holds = plain.walk();
    const Value expected = PlainSupportZones::select(plain.zones(holds), quote);
    zones_seen += static_cast<int>(expected.size());
    for (const Value& z : expected.as_list()) {
      retests_seen += static_cast<int>(z.at("retest_tests").as_int());
      repeated_seen += z.at("selection_reason") == Value("repeated_tests") ? 1 : 0;
    }
    expect_same(actual, expected);
    // Stops at the first day with a fatal mismatch. The trace then names that day and the later
    // days add nothing.
    if (HasFatalFailure()) return;
  }
  // The days must exercise the rules: zones, floor retests and repeated-test zones all occur.
  EXPECT_GT(zones_seen, 100);
  // Without these counts the random days could agree only by producing nothing. The counts show
  // retests and repeated-test selection were actually reached.
  EXPECT_GT(retests_seen, 0);
  EXPECT_GT(repeated_seen, 0);
}

}  // namespace
}  // namespace qv
