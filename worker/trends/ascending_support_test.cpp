/*
 * Tests the completed-candle filter, the swing finder, the ray builder, its rank and its drawing
 * against hand-traced days. It then compares directional_trendline with PlainRays, a literal
 * transcription of the same rules, over 400 seeded random days. Most cases build bars from rows
 * starting at 10:00 on 2024-03-11 and pass a one-cent tick, so the worked thresholds are simple
 * fractions of price. expect_value_error demands the exact ValueError message.
 */
#include "worker/trends/ascending_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/numbers.h"
#include "worker/intraday/reaction_volume.h"
#include "worker/testing/fake_clock.h"
#include "worker/trends/descending_resistance.h"
#include "worker/trends/trend_test_bars.h"

namespace qv {
namespace {

using testing::bar;
using testing::five_minute_bars;
using testing::mirrored;
using testing::ny;
using testing::Row;
using testing::support_day;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Passed in place of default_trend_tick so results do not lean on the default; one check at the
// end shows the two agree.
const TickFn kCent = [](double) { return 0.01; };

std::vector<double> times_of(const Value& bars) {
  std::vector<double> out;
  for (const Value& b : bars.as_list()) out.push_back(b.at("time").as_number());
  return out;
}

// Fails when f returns normally or when the message differs. Other exception types are not caught
// here.
void expect_value_error(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// ---- completed_five_minutes -------------------------------------------------------------------

TEST(CompletedFiveMinutes, WindowOfTheDay) {
  // Bars every five minutes from 03:50 to 20:05 on Monday 2024-03-11, one of the day before.
  Value bars = Value::list({bar(ny(2024, 3, 8, 15, 0), 10, 11, 9, 10)});
  // Index 0 is the earlier day's bar and index 1 is 03:50, so bars[3] is the 04:00 bar, the first
  // one kept.
  for (double t = ny(2024, 3, 11, 3, 50); t <= ny(2024, 3, 11, 20, 5); t += 300)
    bars.push_back(bar(t, 10, 11, 9, 10));
  // A now of 10:07:30 floors to 10:05, keeping 04:00 through 10:00: 6 × 12 + 1 = 73 bars. After
  // 20:00 the end is capped there, and 16 × 12 = 192 bars remain.
  struct Case {
    const char* name;
    double now;
    std::size_t count;
    double first, last, end;
  } cases[] = {
      {"before 04:00 nothing", ny(2024, 3, 11, 3, 59), 0, 0, 0, ny(2024, 3, 11, 3, 55)},
      {"10:07:30 ends at 10:05", ny(2024, 3, 11, 10, 7) + 30, 73, ny(2024, 3, 11, 4),
       ny(2024, 3, 11, 10, 0), ny(2024, 3, 11, 10, 5)},
      {"exactly 10:05 the same", ny(2024, 3, 11, 10, 5), 73, ny(2024, 3, 11, 4),
       ny(2024, 3, 11, 10, 0), ny(2024, 3, 11, 10, 5)},
      {"after 20:00 the last bar starts at 19:55", ny(2024, 3, 11, 21, 30), 192,
       ny(2024, 3, 11, 4), ny(2024, 3, 11, 19, 55), ny(2024, 3, 11, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [kept, end] = completed_five_minutes(bars, c.now);
    EXPECT_EQ(end, c.end);
    // Start times check both the count and the order of the kept bars.
    const auto times = times_of(kept);
    ASSERT_EQ(times.size(), c.count);
    if (!times.empty()) {
      EXPECT_EQ(times.front(), c.first);
      EXPECT_EQ(times.back(), c.last);
      // The records themselves, not copies.
      EXPECT_TRUE(kept[0].same_container(bars[3]));
    }
  }
}

TEST(CompletedFiveMinutes, CompleteFlagAndDaylightSavingDay) {
  // Sunday 2024-03-10: 04:00 New York is already daylight time (08:00 UTC).
  Value bars = Value::list();
  // Five bars from 03:55 to 04:15. The 04:05 bar is marked false and the 04:10 bar null, so only
  // 04:00 and 04:15 survive; 03:55 falls before the day.
  for (int k = -1; k < 4; ++k) bars.push_back(bar(ny(2024, 3, 10, 4) + 300 * k, 10, 11, 9, 10));
  bars[2].set("complete", false);
  bars[3].set("complete", Value());
  bars[4].set("complete", true);
  const auto [kept, end] = completed_five_minutes(bars, ny(2024, 3, 10, 9));
  EXPECT_EQ(times_of(kept), (std::vector<double>{ny(2024, 3, 10, 4), ny(2024, 3, 10, 4, 15)}));
  // Pins the conversion: 04:00 on this Sunday is 08:00 UTC.
  EXPECT_EQ(ny(2024, 3, 10, 4), 1710057600.0);
  // An incomplete bar still counts for the order check.
  bars[3].set("time", bars[2].at("time"));
  expect_value_error([&] { completed_five_minutes(bars, ny(2024, 3, 10, 9)); },
                     "Five-minute candles must be chronological");
}

TEST(CompletedFiveMinutes, CandleChecks) {
  const double t = ny(2024, 3, 11, 10);
  // In the last case the earlier day's bar is never kept, yet its close of 12 above a high of 11
  // still raises.
  struct Case {
    const char* name;
    Value bars;
    const char* error;
  } cases[] = {
      {"same time twice", Value::list({bar(t, 10, 11, 9, 10), bar(t, 10, 11, 9, 10)}),
       "Five-minute candles must be chronological"},
      {"off the five-minute grid", Value::list({bar(t + 60, 10, 11, 9, 10)}),
       "Invalid five-minute candle"},
      {"low zero", Value::list({bar(t, 10, 11, 0, 10)}), "Invalid five-minute candle"},
      {"high below close", Value::list({bar(t, 10, 11, 9, 11.5)}), "Invalid five-minute candle"},
      {"NaN open beats the other rules", Value::list({bar(t + 60, kNaN, 11, 0, 10)}),
       "Nonfinite five-minute candle"},
      {"an earlier day's bar is checked too",
       Value::list({bar(ny(2024, 3, 8, 10), 10, 11, 9, 12), bar(t, 10, 11, 9, 10)}),
       "Invalid five-minute candle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_value_error([&] { completed_five_minutes(c.bars, t + 3600); }, c.error);
  }
  // An empty list is valid and keeps nothing.
  EXPECT_TRUE(completed_five_minutes(Value::list(), t).bars.empty());
}

// ---- swings -----------------------------------------------------------------------------------

TEST(ConfirmedSwings, PullbackExample) {
  const double t = ny(2024, 3, 11, 10);
  // Base high 101.0; the swing bar closes at 99.9 with a low of 99.5; the confirming bar closes at
  // 100.5. The record's confirmed_at is the end of the confirming bar, and recovery is 1.0 / 1.5.
  const Value bars = five_minute_bars(
      t, {{100.0, 101.0, 99.9, 100.8}, {100.8, 100.9, 99.5, 99.9}, {99.9, 100.6, 99.7, 100.5}});
  const Value swings = confirmed_pullbacks(bars, kCent);
  ASSERT_EQ(swings.size(), 1u);
  Value record = swings[0].shallow_copy();
  EXPECT_EQ(record.at("volume").at("eligible"), Value(true));
  // Volume is checked on its own and then removed, so the line compares only the swing's fields.
  record.as_object().erase("volume");
  const long long ti = static_cast<long long>(t);
  EXPECT_EQ(json_line(record),
            "{\"price\": 99.5, \"time\": " + std::to_string(ti + 300) +
                ", \"index\": 1, \"base\": 101.0, \"base_time\": " + std::to_string(ti) +
                ", \"confirmed_at\": " + std::to_string(ti + 900) +
                ", \"confirmed_bar_time\": " + std::to_string(ti + 600) +
                ", \"confirmation_index\": 2, \"confirmation_close\": 100.5, \"segment\": 1, "
                "\"recovery\": 0.6666666666666666}");

  // Only 1.0 below the base high: no swing.
  Value shallow = bars.deep_copy();
  // A close of 100.0 is 1.0 below the 101.0 base, under the 1.01 required.
  shallow[1].set("close", 100.0);
  EXPECT_TRUE(confirmed_pullbacks(shallow, kCent).empty());
  // The same bars without volume on the reaction: confirmed, but not recorded.
  Value thin = bars.deep_copy();
  for (Value& b : thin.as_list()) b.set("volume", 0);
  EXPECT_TRUE(confirmed_pullbacks(thin, kCent).empty());
  // An invalid volume fails the call before any bar is looked at.
  Value bad = bars.deep_copy();
  bad[0].set("volume", -5);
  expect_value_error([&] { confirmed_pullbacks(bad, kCent); },
                     "Invalid one-minute reaction volume");
}

TEST(ConfirmedSwings, GapsTimeoutsAndBases) {
  const double t = ny(2024, 3, 11, 10);
  const auto day = support_day();
  // The full day: three swings, each confirmed by the bar after it, all in segment 1.
  {
    const Value swings = confirmed_pullbacks(five_minute_bars(t, day), kCent);
    std::string text;
    for (const Value& s : swings.as_list())
      text += json_line(s.at("price")) + "@" + json_line(s.at("index")) + "/" +
              json_line(s.at("confirmation_index")) + "/" + json_line(s.at("segment")) + " ";
    EXPECT_EQ(text, "99.5@1/2/1 100.1@4/5/1 100.7@7/8/1 ");
  }
  // A missing bar before the second swing starts segment 2 there: the swing's base is then the
  // first bar after the gap, which never becomes a swing itself.
  {
    Value bars = five_minute_bars(t, day);
    // Moves every bar from index 4 on one slot later. Bar 4 then opens segment 2 as its base, so
    // the swing that sat there is lost, while the third swing is found in segment 2.
    for (std::size_t i = 4; i < day.size(); ++i) bars[static_cast<int>(i)].set("time", static_cast<long long>(t) + 300 * static_cast<long long>(i + 1));
    const Value swings = confirmed_pullbacks(bars, kCent);
    std::string text;
    for (const Value& s : swings.as_list())
      text += json_line(s.at("price")) + "/" + json_line(s.at("segment")) + " ";
    EXPECT_EQ(text, "99.5/1 100.7/2 ");
  }
  // A swing not confirmed within five bars is dropped at the sixth; the new base is the highest
  // high after the swing (the earliest of equal highs), and the sixth bar may start a new swing.
  {
    // The swing is at bar 1 (t + 300). Bar 7 starts 1800 s later and times it out. The window then
    // holds bars 1 to 6; the highest high among bars 2 to 6 is 100.2, first at bar 2 (t + 600).
    // Bar 7 closes 1.1 under it, past the 1.002 required, and bar 8 closes 1.1 above 99.0.
    const std::vector<Row> rows = {
        {100.0, 101.0, 99.9, 100.8},  // base
        {100.8, 100.9, 99.5, 99.9},   // swing 99.5
        {99.9, 100.2, 99.8, 100.0},   // five bars that never close 1 % back
        {100.0, 100.2, 99.8, 100.0},
        {100.0, 100.1, 99.8, 100.0},
        {100.0, 100.2, 99.8, 100.0},
        {100.0, 100.1, 99.8, 100.1},
        {100.1, 100.1, 99.0, 99.1},   // sixth: timeout; 1.1 below the new base high 100.2
        {99.1, 100.2, 99.1, 100.1},   // confirms the new swing at 99.0
    };
    const Value swings = confirmed_pullbacks(five_minute_bars(t, rows), kCent);
    ASSERT_EQ(swings.size(), 1u);
    EXPECT_EQ(swings[0].at("price"), Value(99.0));
    EXPECT_EQ(swings[0].at("base"), Value(100.2));
    EXPECT_EQ(swings[0].at("base_time"), Value(static_cast<long long>(t) + 600));
  }
  // A bar that deepens the swing and closes far back cannot confirm it; the next bar can.
  {
    // Bar 2's low of 99.3 moves the swing, and as the swing bar it cannot confirm. Bar 3 closes
    // 1.2 above 99.3 and confirms. The base stays 101.0 from the first recording.
    const std::vector<Row> rows = {
        {100.0, 101.0, 99.9, 100.8},
        {100.8, 100.9, 99.5, 99.9},
        {99.9, 100.9, 99.3, 100.8},  // deeper low, close 1.5 back: extends only
        {100.8, 100.9, 100.3, 100.5},
    };
    const Value swings = confirmed_pullbacks(five_minute_bars(t, rows), kCent);
    ASSERT_EQ(swings.size(), 1u);
    EXPECT_EQ(swings[0].at("price"), Value(99.3));
    // The index follows the swing to the deeper bar.
    EXPECT_EQ(swings[0].at("index"), Value(2));
    EXPECT_EQ(swings[0].at("confirmation_index"), Value(3));
    EXPECT_EQ(swings[0].at("base"), Value(101.0));
  }
}

// ---- rays -------------------------------------------------------------------------------------

// The ray record without its nested swing and volume records, as one line.
std::string ray_text(const Value& level) {
  // Drops the nested and display fields so the rest compares as one JSON line.
  Value copy = level.shallow_copy();
  for (const char* key : {"anchors", "touches", "volume", "thresholds", "display_text"})
    copy.as_object().erase(key);
  return json_line(copy);
}

TEST(Trendlines, RisingSupportThroughThreeLows) {
  const double t = ny(2024, 3, 11, 10);
  const long long ti = static_cast<long long>(t);
  const Value bars = five_minute_bars(t, support_day());
  // Ten seconds past the ninth bar's end: the end floors to t + 2700, keeping bars 0 to 8.
  const double now = t + 9 * 300 + 10;
  const Value rays = ascending_support(bars, 101.5, now, kCent);
  ASSERT_EQ(rays.size(), 1u);
  {
    // Without an instant the worker's clock decides which bars are complete.
    const testing::SimClockAt clock("2024-03-11T10:45:10-04:00");
    EXPECT_EQ(json_line(ascending_support(bars, 101.5, std::nullopt, kCent)), json_line(rays));
  }
  const Value& ray = rays[0];
  // Anchors at positions 1 and 4 with lows 99.5 and 100.1 give 0.2 per bar, projected to position
  // 9 as 101.1.
  const double slope = (100.1 - 99.5) / 3;
  const double price = 99.5 + static_cast<double>(9 - 1) * slope;
  const double end = t + 9 * 300;
  // time is the second anchor's confirmed_at: bar 5 ends at t + 1800. confirmed_at is the third
  // swing's, confirmed by bar 8, which ends at t + 2700.
  EXPECT_EQ(ray_text(ray),
            "{\"kind\": \"ascending_support\", \"price\": " + py_repr(price) +
                ", \"time\": " + std::to_string(ti + 1800) +
                ", \"description\": \"Fixed-anchor five-minute rising support trendline\", "
                "\"independent_tests\": 3, \"state\": \"confirmed\", \"qualified_at\": " +
                std::to_string(ti + 1800) + ", \"confirmed_at\": " + std::to_string(ti + 2700) +
                ", \"broken_at\": null, \"broken_close\": null, \"slope_per_bar\": " +
                py_repr(slope) + ", \"projection_time\": " + py_repr(end) +
                ", \"source_timeframe\": \"5\", \"end_time\": " + py_repr(end) +
                ", \"method\": \"fixed_five_minute_support_ray\"}");
  EXPECT_EQ(ray.at("display_text"), Value("Rising support trendline · 5m · 3 touches"));
  EXPECT_EQ(json_line(ray.at("thresholds")),
            "{\"minimum_decline\": 0.01, \"minimum_rebound\": 0.01, \"touch_fraction\": 0.0025, "
            "\"minimum_anchor_bars\": 2, \"minimum_anchor_rise\": 0.005, \"break_closes\": 2, "
            "\"minimum_ticks\": 2}");
  const Value swings = confirmed_pullbacks(bars, kCent);
  EXPECT_EQ(ray.at("anchors"), Value::list({swings[0], swings[1]}));
  EXPECT_EQ(ray.at("touches"), swings);
  EXPECT_EQ(ray.at("volume"), zone_volume(swings));
  // The key order of a ray record.
  EXPECT_EQ(ray.as_object().keys(),
            (std::vector<std::string>{"kind", "price", "time", "description", "display_text",
                                      "anchors", "touches", "independent_tests", "volume",
                                      "state", "qualified_at", "confirmed_at", "broken_at",
                                      "broken_close", "slope_per_bar", "projection_time",
                                      "source_timeframe", "end_time", "thresholds", "method"}));
  // Without the third low the ray is provisional through its two anchors.
  auto first_six = support_day();
  // Bars 0 to 5 with now at their end: both anchors confirm, but no third low follows.
  first_six.resize(6);
  const Value two = five_minute_bars(t, first_six);
  // The projection at position 6 stays near the 101.5 quote, well within 25 %.
  const Value provisional = ascending_support(two, 101.5, t + 6 * 300, kCent);
  ASSERT_EQ(provisional.size(), 1u);
  EXPECT_EQ(provisional[0].at("display_text"),
            Value("Rising support trendline · 5m · 2 anchors · provisional"));
  EXPECT_EQ(provisional[0].at("confirmed_at"), Value());
}

TEST(Trendlines, FallingResistanceIsTheMirrorImage) {
  const double t = ny(2024, 3, 11, 10);
  const Value bars = five_minute_bars(t, mirrored(support_day()));
  const Value rays = descending_resistance(bars, 98.5, t + 9 * 300, kCent);
  ASSERT_EQ(rays.size(), 1u);
  const Value& ray = rays[0];
  EXPECT_EQ(ray.at("kind"), Value("descending_resistance"));
  EXPECT_EQ(ray.at("display_text"), Value("Falling resistance trendline · 5m · 3 touches"));
  EXPECT_EQ(ray.at("description"), Value("Fixed-anchor five-minute falling resistance trendline"));
  // The support day's projection was 101.1, and the expectation is 200 minus it.
  EXPECT_NEAR(ray.at("price").as_number(), 200 - 101.1, 1e-9);
  EXPECT_LT(ray.at("slope_per_bar").as_number(), 0);
  EXPECT_EQ(ray.at("method"), Value("fixed_five_minute_resistance_ray"));
  EXPECT_EQ(json_line(ray.at("thresholds")),
            "{\"minimum_rise\": 0.01, \"minimum_rejection\": 0.01, \"touch_fraction\": 0.0025, "
            "\"minimum_anchor_bars\": 2, \"minimum_anchor_fall\": 0.005, \"break_closes\": 2, "
            "\"minimum_ticks\": 2}");
  // The support finder sees no rising lows in it.
  EXPECT_TRUE(ascending_support(bars, 98.5, t + 9 * 300, kCent).empty());
}
TEST(Trendlines, BreakRulesAtTheThreshold) {
  const double t = ny(2024, 3, 11, 10);
  const long long ti = static_cast<long long>(t);
  const double slope = (100.1 - 99.5) / 3;
  const auto line = [&](int i) { return 99.5 + static_cast<double>(i - 1) * slope; };
  const auto tolerance = [](double v) { return std::max(2 * 0.01, 0.0025 * v); };
  // line and tolerance repeat the ray's rule. line(9) = 101.1 and the tolerance is 0.25275, so
  // at_edge = 100.84725 is the lowest close that is not through the ray.
  const double at_edge = line(9) - tolerance(line(9));
  // In the first case bar 9 closes 0.6 under 101.1 and bar 10 closes 1.0 under line(10) = 101.3.
  // The break lands on bar 10, so broken_at is its end, t + 11 × 300.
  struct Case {
    const char* name;
    std::vector<Row> extra;  // bars 9 and on
    std::vector<long long> gaps;  // bar positions moved one bar later (and all after them)
    std::string state;
    Value broken_at, broken_close;
    std::string display;
  } cases[] = {
      {"two closes through the ray break it",
       {{101.75, 101.8, 100.4, 100.5}, {100.5, 100.6, 100.2, 100.3}}, {}, "broken",
       Value(ti + 11 * 300), Value(100.3), "Broken rising support trendline · 5m · 3 touches"},
      {"a close exactly one tolerance below does not count",
       {{101.75, 101.8, 100.4, at_edge}, {100.5, 100.6, 100.2, 100.3}}, {}, "confirmed", Value(),
       Value(), "Rising support trendline · 5m · 3 touches"},
      {"a close a hair beyond it does",
       {{101.75, 101.8, 100.4, at_edge - 1e-9}, {100.5, 100.6, 100.2, 100.3}}, {}, "broken",
       Value(ti + 11 * 300), Value(100.3), "Broken rising support trendline · 5m · 3 touches"},
      {"one close through, then one inside the tolerance",
       {{101.75, 101.8, 100.4, 100.5}, {100.5, 101.5, 100.5, 101.4}}, {}, "confirmed", Value(),
       Value(), "Rising support trendline · 5m · 3 touches"},
      {"a missing candle between the two closes",
       {{101.75, 101.8, 100.4, 100.5}, {100.5, 100.6, 100.2, 100.3}}, {10}, "confirmed", Value(),
       Value(), "Rising support trendline · 5m · 3 touches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = support_day();
    rows.insert(rows.end(), c.extra.begin(), c.extra.end());
    Value bars = five_minute_bars(t, rows);
    // Shifting bar 10 one slot later leaves a gap that resets the run of breaking closes.
    for (long long g : c.gaps)
      for (std::size_t i = static_cast<std::size_t>(g); i < rows.size(); ++i)
        bars[static_cast<int>(i)].set("time", bars[static_cast<int>(i)].at("time").as_int() + 300);
    const double last = bars[static_cast<int>(rows.size()) - 1].at("time").as_number();
    // A quote of 100.5 keeps the projection to position 11 (101.5) within 25 %. A now one bar past
    // the last start keeps every bar.
    const Value rays = ascending_support(bars, 100.5, last + 300, kCent);
    ASSERT_EQ(rays.size(), 1u);
    EXPECT_EQ(rays[0].at("state").as_string(), c.state);
    EXPECT_EQ(rays[0].at("broken_at"), c.broken_at);
    EXPECT_EQ(rays[0].at("broken_close"), c.broken_close);
    EXPECT_EQ(rays[0].at("display_text").as_string(), c.display);
    // A break never removes touches: the third swing was confirmed at bar 8, before the walk
    // reaches the break.
    EXPECT_EQ(rays[0].at("independent_tests"), Value(3));
  }
}

TEST(Trendlines, PairRulesAndProjectionLimit) {
  const double t = ny(2024, 3, 11, 10);
  const double now = t + 9 * 300;
  // Anchors 100.0 and 100.6 (prices shifted by 0.5); the second low at 100.50 still qualifies
  // (0.005 x 100 = 0.50), at 100.49 the first pair fails and the later pair (100.49, 101.2) wins.
  for (const auto& [second_low, first_anchor] :
       std::vector<std::pair<double, double>>{{100.5, 100.0}, {100.49, 100.49}}) {
    SCOPED_TRACE(second_low);
    auto rows = support_day(0.5);
    // Overrides the second anchor's low. With 100.5, the rise of 0.5 meets max(0.02, 0.02, 0.005 ×
    // 100) = 0.5 through the allowance. With 100.49 the first pair fails, and the pair from row 4
    // to the third low wins.
    rows[4].l = second_low;
    const Value rays = ascending_support(five_minute_bars(t, rows), 101.5, now, kCent);
    ASSERT_EQ(rays.size(), 1u);
    EXPECT_EQ(rays[0].at("anchors")[0].at("price"), Value(first_anchor));
  }
  // With a tick of 0.50 the anchors must lie 1.00 apart: no pair of the day qualifies.
  EXPECT_TRUE(ascending_support(five_minute_bars(t, support_day()), 101.5, now,
                                [](double) { return 0.5; })
                  .empty());

  // A ray exactly 25 % from the quote stays; a little further it is dropped. (Prices shifted by
  // 0.03 so that some quote lies exactly 0.25 away in double arithmetic.)
  const Value bars = five_minute_bars(t, support_day(0.03));
  const Value rays = ascending_support(bars, 101.5, now, kCent);
  // The ray's projection, against which an exact-25 % quote is searched.
  const double price = rays[0].at("price").as_number();
  // A quote whose distance to the ray is exactly 0.25 in double arithmetic.
  double quote = 0;
  // price / 1.25 and price / 0.75 are the two quotes 25 % away. Up to 200 neighbouring doubles
  // below, then above, each are tried for one where the division gives exactly 0.25.
  for (double start : {price / 1.25, price / 0.75}) {
    double q = start;
    for (int k = 0; k < 200 && quote == 0; ++k, q = std::nextafter(q, 0.0))
      if (std::abs(price - q) / q == 0.25) quote = q;
    q = start;
    for (int k = 0; k < 200 && quote == 0; ++k, q = std::nextafter(q, 1e9))
      if (std::abs(price - q) / q == 0.25) quote = q;
  }
  ASSERT_NE(quote, 0);
  EXPECT_EQ(ascending_support(bars, quote, now, kCent).size(), 1u);
  // price / 1.2501 is 25.01 % away and price × 1.34 is about 25.4 % away (0.34 / 1.34); both fall
  // past the limit.
  EXPECT_TRUE(ascending_support(bars, price / 1.2501, now, kCent).empty());
  EXPECT_TRUE(ascending_support(bars, price * 1.34, now, kCent).empty());

  // Fewer than three bars per segment, or swings in different segments: nothing.
  EXPECT_TRUE(ascending_support(Value::list(), 101.5, now, kCent).empty());
}

TEST(Trendlines, DaylightSavingSunday) {
  // The whole day at 04:00-04:40 on Sunday 2024-03-10, when 04:00 is already daylight time.
  const double t = ny(2024, 3, 10, 4);
  // The 03:55 bar falls before the day and is dropped, so the support day keeps its positions and
  // the first anchor stays at t + 300.
  Value bars = Value::list({bar(t - 300, 100, 101, 99.9, 100.8)});
  const Value day = five_minute_bars(t, support_day());
  for (const Value& b : day.as_list()) bars.push_back(b);
  const Value rays = ascending_support(bars, 101.5, t + 9 * 300, kCent);
  ASSERT_EQ(rays.size(), 1u);
  EXPECT_EQ(rays[0].at("anchors")[0].at("time"), Value(static_cast<long long>(t) + 300));
  // The end is the ninth bar's end, as on an ordinary day.
  EXPECT_EQ(rays[0].at("end_time"), Value(t + 9 * 300));
}

TEST(Trendlines, ArgumentFailures) {
  const double t = ny(2024, 3, 11, 10);
  const Value bars = five_minute_bars(t, support_day());
  const double now = t + 9 * 300;
  // Direction 0 with a NaN quote: the direction message wins, so direction is checked first.
  expect_value_error([&] { directional_trendline(Value::list(), kNaN, now, kCent, 0); },
                     "Invalid trendline direction");
  for (double q : {0.0, -1.0, kInf, kNaN}) {
    SCOPED_TRACE(q);
    expect_value_error([&] { ascending_support(bars, q, now, kCent); },
                       "Invalid rising support trendline quote");
    expect_value_error([&] { descending_resistance(bars, q, now, kCent); },
                       "Invalid falling resistance trendline quote");
  }
  // One bad tick at a candle's low (rising) or high (falling), even with no swing at all.
  const Value two = five_minute_bars(t, {{10, 11, 9.5, 10.5}, {10.5, 11.2, 9.7, 11}});
  const TickFn zero_at_low = [](double p) { return p == 9.7 ? 0.0 : 0.01; };
  const TickFn nan_at_high = [](double p) { return p == 11.2 ? kNaN : 0.01; };
  expect_value_error([&] { ascending_support(two, 10, t + 900, zero_at_low); },
                     "Invalid rising support trendline tick");
  // The resistance call never asks about 9.7, so the bad low does not matter there.
  EXPECT_TRUE(descending_resistance(two, 10, t + 900, zero_at_low).empty());
  expect_value_error([&] { descending_resistance(two, 10, t + 900, nan_at_high); },
                     "Invalid falling resistance trendline tick");
  // Likewise the support call never asks about 11.2.
  EXPECT_TRUE(ascending_support(two, 10, t + 900, nan_at_high).empty());
  // The default tick is a cent.
  EXPECT_EQ(ascending_support(bars, 101.5, now), ascending_support(bars, 101.5, now, kCent));
}

// ---- rank -------------------------------------------------------------------------------------

Value ranked_ray(const char* state, int tests, double price, int elevated, double second_confirmed,
                 double first_time) {
  // A minimal level holding only the fields the rank reads; the volume carries just
  // elevated_tests.
  return Value::object({
      {"price", price},
      {"anchors", Value::list({Value::object({{"time", first_time}}),
                               Value::object({{"confirmed_at", second_confirmed}})})},
      {"independent_tests", tests},
      {"volume", Value::object({{"elevated_tests", elevated}})},
      {"state", state},
  });
}

TEST(TrendRank, OrderOfCandidates) {
  const double q = 100;
  struct Case {
    const char* name;
    Value first, second;  // `first` must rank strictly ahead
  } cases[] = {
      {"unbroken before broken, whatever the distance",
       ranked_ray("provisional", 2, 120, 0, 0, 0), ranked_ray("broken", 7, 100.1, 2, 0, 0)},
      {"more touches first", ranked_ray("confirmed", 3, 101.2, 0, 0, 0),
       ranked_ray("provisional", 2, 100.4, 0, 0, 0)},
      {"five and seven touches alike: the nearer bucket decides",
       ranked_ray("confirmed", 5, 100.4, 0, 0, 0), ranked_ray("confirmed", 7, 101.2, 0, 0, 0)},
      {"0.4 % ahead of 1.2 % at equal capped touches", ranked_ray("confirmed", 6, 99.6, 0, 0, 0),
       ranked_ray("confirmed", 5, 98.8, 0, 0, 0)},
      {"one bucket: elevated volume before distance", ranked_ray("confirmed", 3, 100.9, 1, 0, 0),
       ranked_ray("confirmed", 3, 100.1, 0, 0, 0)},
      {"one bucket: two elevated before one", ranked_ray("confirmed", 3, 100.9, 3, 0, 0),
       ranked_ray("confirmed", 3, 100.1, 1, 0, 0)},
      {"then the distance", ranked_ray("confirmed", 3, 100.1, 1, 0, 0),
       ranked_ray("confirmed", 3, 100.2, 1, 0, 0)},
      {"then the later qualification", ranked_ray("confirmed", 3, 100.1, 1, 900, 0),
       ranked_ray("confirmed", 3, 100.1, 1, 600, 0)},
      {"then the earlier first anchor", ranked_ray("confirmed", 3, 100.1, 1, 900, 300),
       ranked_ray("confirmed", 3, 100.1, 1, 900, 600)},
  };
  // Each pair differs in the element named, which pins the element order. For example, 5 and 7
  // touches both cap to −5, leaving buckets 0 (0.4 %) and 1 (1.2 %) to decide.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(trend_rank(c.first, q), trend_rank(c.second, q));
  }
  // The bucket boundary: 1 % away (plus the allowance) is bucket 1.
  EXPECT_EQ(std::get<2>(trend_rank(ranked_ray("confirmed", 3, 101, 0, 0, 0), q)), 1);
}

// ---- trend_marks ------------------------------------------------------------------------------

TEST(TrendMarks, OneRayThroughTheAnchors) {
  // Only the fields trend_marks reads, plus kind, which the falling copy shows it ignores.
  const Value level = Value::object({
      {"kind", "ascending_support"},
      {"anchors", Value::list({Value::object({{"price", 10.0}, {"time", 1000}, {"index", 1}}),
                               Value::object({{"price", 10.4}, {"time", 1900}, {"index", 4}})})},
      {"label", "Rising support trendline"},
      {"color", "#26a69a"},
      {"linestyle", 2},
  });
  const Value marks = trend_marks(level);
  // overrides is JSON text nested as a string, hence the doubly escaped quotes.
  EXPECT_EQ(json_line(marks),
            "[{\"shape\": \"trend_line\", \"points\": [{\"time\": 1000, \"price\": 10.0}, "
            "{\"time\": 1900, \"price\": 10.4}], \"text\": \"Rising support trendline\", "
            "\"overrides\": \"{\\\"linecolor\\\": \\\"#26a69a\\\", \\\"textcolor\\\": "
            "\\\"#26a69a\\\", \\\"linewidth\\\": 1, \\\"linestyle\\\": 2, \\\"extendRight\\\": "
            "true, \\\"extendLeft\\\": false, \\\"showLabel\\\": true, \\\"showPrice\\\": false, "
            "\\\"showAngle\\\": false, \\\"showBarsRange\\\": false, \\\"showDateTimeRange\\\": "
            "false}\"}]");
  Value falling = level.shallow_copy();
  falling.set("kind", "descending_resistance");
  EXPECT_EQ(trend_marks(falling), marks);
  Value unlabelled = level.shallow_copy();
  unlabelled.as_object().erase("label");
  // The label is required; without it the call raises KeyError, not ValueError.
  EXPECT_THROW(trend_marks(unlabelled), KeyError);
}


// ---- a plain transcription of the swing and ray rules, compared with the finder ----------------

struct PlainRays {
  // PlainRays re-derives swings and rays straight from the records with literal constants (300, 6,
  // 0.01, 0.005, 0.0025). A change to a header constant or to the typed finder therefore shows up
  // as a mismatch. It holds a reference, so the candle list must outlive it.
  const Value& candles;  // the completed candles
  std::function<double(double)> step;
  int direction;

  // Reads a field afresh from its record on every use, instead of from typed candles.
  double num(int i, const char* key) const { return candles.as_list()[i].at(key).as_number(); }

  Value swings(const ReactionVolume& volume) const {
    const double d = direction;
    const char* extreme = direction == 1 ? "low" : "high";
    const char* base_field = direction == 1 ? "high" : "low";
    const int n = static_cast<int>(candles.size());
    Value result = Value::list();
    long long segment = 0;
    int previous = -1, base = -1;
    bool pending = false;
    Value s_price, s_time, s_base, s_base_time;
    int s_index = 0;
    std::vector<int> window;
    for (int i = 0; i < n; ++i) {
      const Value& b = candles.as_list()[i];
      // Gap check as in the finder: a new segment, base and window all start at this bar.
      if (previous < 0 || num(i, "time") - num(previous, "time") != 300) {
        ++segment;
        window = {i};
        base = i;
        pending = false;
        previous = i;
        continue;
      }
      // The timeout's base pool is built explicitly: bars after the swing, or the whole window if
      // none. The first strictly greater value wins, keeping the earliest of equals.
      if (pending && num(i, "time") - s_time.as_number() >= 6 * 300) {
        pending = false;
        std::vector<int> pool;
        for (int k : window)
          if (num(k, "time") > s_time.as_number()) pool.push_back(k);
        if (pool.empty()) pool = window;
        int best = pool[0];
        for (int k : pool)
          if (d * num(k, base_field) > d * num(best, base_field)) best = k;
        base = best;
      }
      if (!pending) {
        const double required = std::max({0.01 * num(base, base_field), 2 * step(num(i, extreme)),
                                          2 * step(num(base, base_field))});
        if (d * (num(previous, "close") - num(i, "close")) > 0 &&
            d * (num(base, base_field) - num(i, "close")) >= required - 1e-12) {
          pending = true;
          s_price = b.at(extreme);
          s_time = b.at("time");
          s_index = i;
          s_base = candles.as_list()[base].at(base_field);
          s_base_time = candles.as_list()[base].at("time");
        } else if (d * (num(i, base_field) - num(base, base_field)) > 0) {
          base = i;
        }
      } else {
        if (d * (num(i, extreme) - s_price.as_number()) < -1e-12) {
          s_price = b.at(extreme);
          s_time = b.at("time");
          s_index = i;
        }
        const double price = s_price.as_number();
        const double depth = d * (s_base.as_number() - price);
        // Confirmation needs a bar after the swing and a close back by max(1 % of the swing, two
        // ticks at the bar's extreme, two ticks at the swing).
        if (num(i, "time") > s_time.as_number() &&
            d * (num(i, "close") - price) >=
                std::max({0.01 * price, 2 * step(num(i, extreme)), 2 * step(price)}) - 1e-12) {
          Value measure = volume.measure(s_time, b.at("time"));
          if (measure.at("eligible").truthy())
            result.push_back(Value::object({{"price", s_price},
                                            {"time", s_time},
                                            {"index", s_index},
                                            {"base", s_base},
                                            {"base_time", s_base_time},
                                            {"confirmed_at", b.at("time").as_int() + 300},
                                            {"confirmed_bar_time", b.at("time")},
                                            {"confirmation_index", i},
                                            {"confirmation_close", b.at("close")},
                                            {"segment", segment},
                                            {"recovery", d * (num(i, "close") - price) / depth},
                                            {"volume", measure}}));
          // The base resets on confirmation whether or not volume made the swing eligible.
          base = i;
          pending = false;
        }
      }
      window.push_back(i);
      if (window.size() > 6) window.erase(window.begin());
      previous = i;
    }
    return result;
  }

  // Every candidate ray, in the order of the pairs.
  std::vector<Value> rays(const Value& swing_list, double quote, double end_time) const {
    const double d = direction;
    const bool support = direction == 1;
    const std::string title = support ? "rising support trendline" : "falling resistance trendline";
    const List& s = swing_list.as_list();
    const int n = static_cast<int>(candles.size());
    std::vector<Value> out;
    for (std::size_t k = 0; k + 1 < s.size(); ++k) {
      const Value& a = s[k];
      const Value& b = s[k + 1];
      const long long ai = a.at("index").as_int(), bi = b.at("index").as_int();
      // Pair rules: same segment, at least 2 positions apart, and the second swing after the
      // first's confirming bar.
      if (b.at("segment") != a.at("segment") || bi - ai < 2 || !(bi > a.at("confirmation_index").as_int()))
        continue;
      const double ap = a.at("price").as_number(), bp = b.at("price").as_number();
      const double rise = d * (bp - ap);
      const double first = 2 * step(ap);
      if (rise < std::max({first, 2 * step(bp), 0.005 * ap}) - 1e-12) continue;
      const double slope = (bp - ap) / static_cast<double>(bi - ai);
      const auto line = [&](long long p) { return ap + static_cast<double>(p - ai) * slope; };
      const auto tolerance = [&](double p) { return std::max(2 * step(p), 0.0025 * p); };
      // The close walk: the position of the break, or -1.
      const auto walk = [&](long long from, long long to, const std::function<void(long long)>& at) {
        int run = 0;
        bool have = false;
        double previous_time = 0;
        for (long long i = from; i <= to; ++i) {
          const double v = line(i);
          const double t = num(static_cast<int>(i), "time");
          if (have && t - previous_time != 300) run = 0;
          have = true;
          previous_time = t;
          // The run counts back-to-back closes beyond the tolerance; a time gap clears it before
          // the count.
          run = d * (num(static_cast<int>(i), "close") - v) < -tolerance(v) - 1e-12 ? run + 1 : 0;
          if (run >= 2) return i;
          at(i);
        }
        return -1LL;
      };
      if (walk(ai + 1, b.at("confirmation_index").as_int(), [](long long) {}) >= 0) continue;
      Value touches = Value::list({a, b});
      // Later swings are keyed by confirming position, as in the finder, so the walk meets them on
      // their confirming bars.
      std::map<long long, Value> later;
      for (const Value& x : s)
        if (x.at("index").as_int() > bi && x.at("segment") == a.at("segment"))
          later[x.at("confirmation_index").as_int()] = x;
      Value confirmed_at, broken_at, broken_close;
      const long long broke = walk(b.at("confirmation_index").as_int() + 1, n - 1, [&](long long i) {
        const auto hit = later.find(i);
        if (hit == later.end()) return;
        const double at = line(hit->second.at("index").as_int());
        if (std::abs(hit->second.at("price").as_number() - at) <= tolerance(at) + 1e-12) {
          touches.push_back(hit->second);
          if (confirmed_at.is_null()) confirmed_at = hit->second.at("confirmed_at");
        }
      });
      if (broke >= 0) {
        broken_at = Value(candles.as_list()[broke].at("time").as_int() + 300);
        broken_close = candles.as_list()[broke].at("close");
      }
      // Projection one bar past the last candle, then the 25 % filter.
      const double price = line(n);
      if (price <= 0 || std::abs(price - quote) / quote > 0.25) continue;
      const std::string state = !broken_at.is_null() ? "broken" : !confirmed_at.is_null() ? "confirmed" : "provisional";
      std::string label = state == "broken" ? "Broken " + title : title;
      // Capitalises only unbroken labels, since "Broken" already starts in upper case.
      if (state != "broken") label[0] = static_cast<char>(std::toupper(label[0]));
      const long long count = static_cast<long long>(touches.size());
      std::string text = label + " · 5m · " + (count == 2 ? std::string("2 anchors") : std::to_string(count) + " touches");
      if (state == "provisional") text += " · provisional";
      out.push_back(Value::object(
          {{"kind", support ? "ascending_support" : "descending_resistance"},
           {"price", price},
           {"time", b.at("confirmed_at")},
           {"description", "Fixed-anchor five-minute " + title},
           {"display_text", text},
           {"anchors", Value::list({a, b})},
           {"touches", touches},
           {"independent_tests", count},
           {"volume", zone_volume(touches)},
           {"state", state},
           {"qualified_at", b.at("confirmed_at")},
           {"confirmed_at", confirmed_at},
           {"broken_at", broken_at},
           {"broken_close", broken_close},
           {"slope_per_bar", slope},
           {"projection_time", end_time},
           {"source_timeframe", "5"},
           {"end_time", end_time},
           {"thresholds", Value::object({{support ? "minimum_decline" : "minimum_rise", 0.01},
                                         {support ? "minimum_rebound" : "minimum_rejection", 0.01},
                                         {"touch_fraction", 0.0025},
                                         {"minimum_anchor_bars", 2},
                                         {support ? "minimum_anchor_rise" : "minimum_anchor_fall", 0.005},
                                         {"break_closes", 2},
                                         {"minimum_ticks", 2}})},
           {"method", support ? "fixed_five_minute_support_ray" : "fixed_five_minute_resistance_ray"}}));
    }
    return out;
  }

  // Takes the candidates by value and sorts them stably by a key written out in full, with
  // elevated-volume tests read from the volume record and capped at 2. It keeps only the first.
  static Value best(std::vector<Value> candidates, double quote) {
    using Key = std::tuple<bool, int, long long, std::pair<int, int>, double, double, double>;
    const auto key = [quote](const Value& r) {
      const double distance = std::abs(r.at("price").as_number() - quote) / quote;
      const long long n = r.at("volume").at("elevated_tests").as_int();
      return Key{r.at("state") == Value("broken"),
                 -static_cast<int>(std::min<long long>(r.at("independent_tests").as_int(), 5)),
                 static_cast<long long>((distance + 1e-12) / 0.01),
                 std::make_pair(-(n > 0 ? 1 : 0), -static_cast<int>(std::min(n, 2LL))),
                 distance,
                 -r.at("anchors").at(std::size_t{1}).at("confirmed_at").as_number(),
                 r.at("anchors").at(std::size_t{0}).at("time").as_number()};
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const Value& x, const Value& y) { return key(x) < key(y); });
    Value out = Value::list();
    if (!candidates.empty()) out.push_back(candidates.front());
    return out;
  }
};

// A seeded random five-minute day with swings of one to three percent, sometimes a missing candle.
Value random_five_minute_day(std::mt19937_64& rng, double open_price, double start) {
  // Each bar has a 1 % chance of skipping a slot. Its move is then a 20 % chance of a drop of 1.2
  // to 2.2 %, a 20 % chance of a rise of that size, or else a drift of 0.2 % with ±0.2 % noise.
  // Prices round to cents, highs and lows widen by up to 0.4 % of price, and lows are floored at
  // 0.01.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Value bars = Value::list();
  double price = open_price;
  double t = start;
  const double trend = unit(rng) < 0.5 ? 0.002 : -0.002;
  for (int i = 0; i < 192; ++i) {
    if (unit(rng) < 0.01) t += 300;
    const double r = unit(rng);
    double next = price * (1 + trend);
    if (r < 0.2) next = price * (1 - 0.012 - 0.01 * unit(rng));
    else if (r < 0.4) next = price * (1 + 0.012 + 0.01 * unit(rng));
    else next = price * (1 + trend + 0.004 * (unit(rng) - 0.5));
    next = std::round(next * 100) / 100;
    const double open = std::round(price * 100) / 100;
    const double high = std::max(open, next) + std::round(unit(rng) * 0.4 * price) / 100;
    const double low = std::max(0.01, std::min(open, next) - std::round(unit(rng) * 0.4 * price) / 100);
    // One bar in twenty carries a volume of 100; the rest carry 1000 to 51000.
    bars.push_back(bar(t, open, high, low, next, Value(static_cast<long long>(unit(rng) < 0.05 ? 100 : 1000 + unit(rng) * 50000))));
    price = next;
    // With skipped slots the day runs past 20:00, and the completed-bar filter drops those bars.
    t += 300;
  }
  return bars;
}

TEST(TrendlineRays, MatchPlainTranscriptionOverRandomDays) {
  // A fixed seed, so the days and their outcomes repeat on every run.
  std::mt19937_64 rng(20240311);
  // A tick stepping from 0.01 to 0.05 at 100, so the two-tick minimums change across the random
  // prices.
  const std::function<double(double)> ladder = [](double p) { return p < 100 ? 0.01 : 0.05; };
  int rays_seen = 0;
  int touches_seen = 0;
  for (int day = 0; day < 400; ++day) {
    SCOPED_TRACE("day " + std::to_string(day));
    // Directions alternate. Two days in every four fall on the spring daylight-saving Sunday and
    // the rest on an ordinary June day.
    const int direction = day % 2 == 0 ? 1 : -1;
    // Every fourth day falls on the spring DST change.
    const CivilDate date = day % 4 < 2 ? CivilDate{2024, 3, 10} : CivilDate{2024, 6, 12};
    const double start = ny_epoch(date, 4, 0, 0);
    const Value input = random_five_minute_day(rng, 100, start);
    const double now = ny_epoch(date, 20, 30, 0);
    // The quote is drawn uniformly from 90 to 110.
    const double quote = 100 * (0.9 + 0.2 * std::uniform_real_distribution<double>(0, 1)(rng));
    const TickFn tick = day % 3 == 0 ? TickFn(ladder) : TickFn(default_trend_tick);

    const Value actual = directional_trendline(input, quote, now, tick, direction);

    const CompletedFiveMinutes completed = completed_five_minutes(input, now);
    // Volume is measured over the completed bars, the same list the finder is given.
    const ReactionVolume volume(completed.bars, 300);
    const PlainRays plain{completed.bars, tick, direction};
    const Value swings = plain.swings(volume);
    // Swings are compared first, so a mismatch points at the swing finder rather than the ray
    // builder.
    EXPECT_EQ(json_line(confirmed_reactions(completed.bars, tick, direction)), json_line(swings));
    const Value expected = PlainRays::best(plain.rays(swings, quote, completed.end_time), quote);
    EXPECT_EQ(json_line(actual), json_line(expected));
    // Stops at the first failing day to keep the output short.
    if (HasFailure()) return;
    rays_seen += static_cast<int>(expected.size());
    // Counts rays with more than two touches, to show that later touches are exercised.
    for (const Value& r : expected.as_list()) touches_seen += r.at("independent_tests").as_int() > 2;
  }
  // Guards against a generator that stops producing rays or touches, which would make the
  // comparison empty.
  EXPECT_GT(rays_seen, 50);
  EXPECT_GT(touches_seen, 5);
}

}  // namespace
}  // namespace qv
