/*
 * Tests session phases, the constructor's checks, the reaction measure and the zone summary.
 * `MeasureEdges` runs hand-built one-minute fixtures through `measure` and checks the fields each
 * case moves. `RecordShapeAndThresholdEdges` checks a whole record against parsed JSON, along with
 * the inclusive thresholds and five-minute rates. `MatchesPlainTranscription` compares `measure`
 * field by field with `plain_measure`, a slower rewrite that converts each bar's phase instead of
 * using spans and a cache, over seeded random bars with gaps, null volumes and phase changes.
 * Throughout, `expect_same` keeps integer and float values apart, so type mismatches fail too.
 */
#include "worker/intraday/reaction_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "worker/catalog/market_session.h"
#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/intraday/intraday_test_support.h"

namespace qv {
namespace {

using intraday_testing::bar;
using intraday_testing::expect_same;
using intraday_testing::ny;

// ---- phase ------------------------------------------------------------------------------------

TEST(Phase, ClockAndCalendar) {
  // Each case gives a moment, the New York date it must fall on and its phase; the name doubles as
  // the trace label when a case fails.
  struct Case {
    const char* name;
    double t;
    CivilDate date;
    const char* phase;
  } cases[] = {
      {"09:29 premarket", ny(2024, 6, 12, 9, 29), {2024, 6, 12}, "premarket"},
      {"09:29:59 still premarket", ny(2024, 6, 12, 9, 29, 59), {2024, 6, 12}, "premarket"},
      {"09:30 regular", ny(2024, 6, 12, 9, 30), {2024, 6, 12}, "regular"},
      {"15:59 regular", ny(2024, 6, 12, 15, 59), {2024, 6, 12}, "regular"},
      {"16:00 afterhours", ny(2024, 6, 12, 16, 0), {2024, 6, 12}, "afterhours"},
      {"early close 12:59 regular", ny(2024, 7, 3, 12, 59), {2024, 7, 3}, "regular"},
      {"early close 13:00 afterhours", ny(2024, 7, 3, 13, 0), {2024, 7, 3}, "afterhours"},
      {"02:00 premarket of its date", ny(2024, 6, 12, 2, 0), {2024, 6, 12}, "premarket"},
      {"23:00 afterhours of its date", ny(2024, 6, 12, 23, 0), {2024, 6, 12}, "afterhours"},
      {"spring DST day 03:30", ny(2024, 3, 10, 3, 30), {2024, 3, 10}, "premarket"},
      {"spring DST day 09:30", ny(2024, 3, 10, 9, 30), {2024, 3, 10}, "regular"},
      {"autumn DST day repeated 01:30", ny(2024, 11, 3, 1, 30) + 3600, {2024, 11, 3}, "premarket"},
      {"autumn DST day 16:00", ny(2024, 11, 3, 16, 0), {2024, 11, 3}, "afterhours"},
  };
  // Date and name are checked separately, so a moment on the right clock but the wrong calendar
  // day still fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const intraday::SessionPhase p = intraday::phase(c.t);
    EXPECT_EQ(p.date, c.date);
    EXPECT_EQ(p.name, c.phase);
  }
  // The same 23:00 clock on consecutive dates gives unequal phases, because equality compares the
  // date as well as the name.
  EXPECT_NE(intraday::phase(ny(2024, 6, 12, 23, 0)), intraday::phase(ny(2024, 6, 13, 23, 0)));
}

// ---- construction -----------------------------------------------------------------------------

TEST(ReactionVolume, ConstructionChecks) {
  const double t = ny(2024, 6, 12, 10, 0);
  // Each case sets only the second of two bars; the first keeps the default volume, so any error
  // must come from the second bar.
  struct Case {
    const char* name;
    Value volume;  // the second bar's volume; a string "absent" leaves the key out
    int bar_seconds;
    const char* error;  // nullptr when construction succeeds
  } cases[] = {
      {"integer volume", Value(0), 60, nullptr},
      {"null volume", Value(), 60, nullptr},
      {"absent volume", Value("absent"), 300, nullptr},
      {"float volume", Value(12.5), 300, nullptr},
      {"negative", Value(-1), 60, "Invalid one-minute reaction volume"},
      {"negative on five-minute bars", Value(-1), 300, "Invalid one-minute reaction volume"},
      {"NaN", Value(std::nan("")), 60, "Invalid one-minute reaction volume"},
      {"infinite", Value(std::numeric_limits<double>::infinity()), 300,
       "Invalid one-minute reaction volume"},
      {"text", Value("12"), 60, "Invalid one-minute reaction volume"},
      {"bool", Value(true), 60, "Invalid one-minute reaction volume"},
      {"two-minute bars", Value(10), 120, "Unsupported reaction timeframe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh second bar for each case, since the next lines change it before it goes into the
    // list.
    Value second = bar(t + 60, 10, 10, 10, 10);
    // The text "absent" is a marker that removes the key; a real text volume such as "12" goes
    // through `set` and must raise.
    if (c.volume.is_string() && c.volume.as_string() == "absent")
      second.as_object().erase("volume");
    else
      second.set("volume", c.volume);
    const Value bars = Value::list({bar(t, 10, 10, 10, 10), second});
    if (c.error == nullptr) {
      const ReactionVolume rv(bars, c.bar_seconds);
      // On success, the per-minute factor is 1 or 5, both times were read, and `same_container`
      // holds between the object's bars and the caller's list.
      EXPECT_EQ(rv.minutes(), c.bar_seconds / 60.0);
      EXPECT_EQ(rv.times().size(), 2u);
      EXPECT_TRUE(rv.bars().same_container(bars));
    } else {
      // Only a ValueError is caught, and its text must match exactly; reaching `ADD_FAILURE` means
      // construction did not raise.
      try {
        ReactionVolume rv(bars, c.bar_seconds);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

// ---- measure on a fixture ----------------------------------------------------------------------

// One-minute bars 09:00 .. 09:59 on 2024-06-12 (premarket up to 09:29, regular from 09:30), every
// bar at price 10 with the volume given per minute offset; minutes listed in `missing` are left out.
Value fixture(const std::vector<std::pair<int, Value>>& volumes, const std::vector<int>& missing = {},
              int first_minute = 0, int count = 60) {
  // Covers minutes `first_minute` to `first_minute + count - 1` after 09:00, so the defaults give
  // 09:00 to 09:59 and `fixture({}, {}, 26, 34)` gives 09:26 to 09:59. A minute listed twice in
  // `volumes` takes the later value.
  Value bars = Value::list();
  const double start = ny(2024, 6, 12, 9, 0);
  for (int m = first_minute; m < first_minute + count; ++m) {
    if (std::find(missing.begin(), missing.end(), m) != missing.end()) continue;
    Value volume(1000);
    for (const auto& [minute, v] : volumes)
      if (minute == m) volume = v;
    bars.push_back(bar(start + 60 * m, 10, 10, 10, 10, volume));
  }
  return bars;
}

// Epoch seconds of 09:00 plus `m` minutes on the fixture day; it also works for minutes past a
// fixture's end, such as 70.
double at_minute(int m) { return ny(2024, 6, 12, 9, 0) + 60 * m; }

TEST(ReactionVolume, MeasureEdges) {
  // Each row gives the inputs and the fields its case is meant to move. The default volume of 1000
  // makes the baseline median 1000.0 and the relative volume 1.0 unless a row changes volumes
  // nearby.
  struct Case {
    const char* name;
    Value bars;
    double extreme;
    double confirmed;
    bool eligible;
    Value through_time;  // null or an epoch second
    int baseline_bars;
    Value baseline_median;
    Value relative_volume;
    bool elevated;
    const char* phase;
  } cases[] = {
      {"confirmed on the extreme's own bar: no reversal window, never eligible", fixture({}),
       at_minute(40), at_minute(40), false, Value((long long)at_minute(40)), 10, Value(1000.0),
       Value(1.0), false, "regular"},
      {"three bars after: eligible, window of four bars", fixture({}), at_minute(40),
       at_minute(43), true, Value((long long)at_minute(43)), 10, Value(1000.0), Value(1.0), false,
       "regular"},
      {"six bars after: window capped at four bars, a null volume later still counts",
       fixture({{45, Value()}}), at_minute(40), at_minute(46), false,
       Value((long long)at_minute(43)), 10, Value(1000.0), Value(1.0), false, "regular"},
      {"null volume past the confirming bar does not count", fixture({{47, Value()}}),
       at_minute(40), at_minute(46), true, Value((long long)at_minute(43)), 10, Value(1000.0),
       Value(1.0), false, "regular"},
      {"extreme after the last bar", fixture({}), at_minute(70), at_minute(72), false, Value(), 0,
       Value(), Value(), false, "regular"},
      {"confirmation before the extreme", fixture({}), at_minute(40), at_minute(39), false,
       Value(), 10, Value(1000.0), Value(), false, "regular"},
      {"four baseline bars: no median", fixture({}, {}, 26, 34), at_minute(34), at_minute(36),
       true, Value((long long)at_minute(36)), 4, Value(), Value(), false, "regular"},
      {"six baseline bars: mean of the two middle values",
       fixture({{34, Value(600)}, {35, Value(100)}, {36, Value(500)}, {37, Value(200)},
                {38, Value(400)}, {39, Value(300)}, {40, Value(700)}, {41, Value(700)},
                {42, Value(700)}},
               {}, 34, 26),
       at_minute(40), at_minute(42), true, Value((long long)at_minute(42)), 6, Value(350.0),
       Value(2.0), true, "regular"},
      {"a missing minute right before the extreme: no baseline", fixture({}, {39}),
       at_minute(40), at_minute(42), true, Value((long long)at_minute(42)), 0, Value(), Value(),
       false, "regular"},
      {"baseline stops at 09:30", fixture({}), at_minute(35), at_minute(37), true,
       Value((long long)at_minute(37)), 5, Value(1000.0), Value(1.0), false, "regular"},
      {"baseline stops at a bar without volume", fixture({{37, Value()}}), at_minute(45),
       at_minute(47), true, Value((long long)at_minute(47)), 7, Value(1000.0), Value(1.0), false,
       "regular"},
      {"zero median counts as no baseline",
       fixture({{30, Value(0)}, {31, Value(0)}, {32, Value(0)}, {33, Value(0)}, {34, Value(0)},
                {35, Value(0)}}),
       at_minute(36), at_minute(38), true, Value((long long)at_minute(38)), 6, Value(0.0), Value(),
       false, "regular"},
      {"window reaching 09:30 from a 09:29 extreme: no relative volume, eligibility kept",
       fixture({}), at_minute(29), at_minute(31), true, Value((long long)at_minute(31)), 20,
       Value(1000.0), Value(), false, "premarket"},
      {"relative volume of exactly 1.5 is elevated",
       fixture({{40, Value(1500)}, {41, Value(1500)}, {42, Value(1500)}}), at_minute(40),
       at_minute(42), true, Value((long long)at_minute(42)), 10, Value(1000.0), Value(1.5), true,
       "regular"},
  };
  // In the six-bar case the baseline walks minutes 39 back to 34 (volumes 300, 400, 200, 500, 100,
  // 600), and the sorted middle pair gives 350. The 700-share window then gives 700 / 350 = 2.0,
  // which is elevated. In the 09:29 case the baseline hits its cap of 20 bars, 09:28 back to
  // 09:09, while the window runs into regular trading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReactionVolume rv(c.bars);
    // Extremes go in as integers, so `from_time` and `through_time` both compare as integers.
    const Value m = rv.measure(Value((long long)c.extreme), Value((long long)c.confirmed));
    EXPECT_EQ(m.at("eligible").as_bool(), c.eligible);
    expect_same(m.at("through_time"), c.through_time, "through_time");
    // For the extreme at minute 70, `first` lies past the last bar and the first baseline step
    // sees an 11-minute gap, giving 0. For the confirmation before the extreme the window is
    // empty, but the 10-bar baseline still stands.
    EXPECT_EQ(m.at("baseline_bars").as_int(), c.baseline_bars);
    expect_same(m.at("baseline_median"), c.baseline_median, "baseline_median");
    expect_same(m.at("relative_volume"), c.relative_volume, "relative_volume");
    EXPECT_EQ(m.at("elevated").as_bool(), c.elevated);
    EXPECT_EQ(m.at("phase").as_string(), c.phase);
  }
}

// Checks one full record, with key order and integer-versus-float types, exactly at the threshold
// bounds.
TEST(ReactionVolume, RecordShapeAndThresholdEdges) {
  // Exactly 100 shares and 500 dollars per minute (typical price 5) are eligible.
  const double t = ny(2024, 6, 12, 11, 0);
  // The reaction is 200 shares at typical price 5 over 2 minutes, which is 100 shares and 500
  // dollars per minute; the second bar alone gives the same rates as the reversal. No bar precedes
  // the extreme, so the baseline fields are 0 or null.
  const Value bars = Value::list({bar(t, 5, 5, 5, 5, Value(100)), bar(t + 60, 5, 5, 5, 5, Value(100))});
  const Value m = ReactionVolume(bars).measure(Value((long long)t), Value((long long)t + 60));
  // The thresholds appear as integers 100, 500, 20 and 5, and the ratio as 1.5, following the
  // constants' types.
  const Value expected = parse_json(R"({"eligible": true,
    "reaction": {"available": true, "shares_per_minute": 100.0, "dollars_per_minute": 500.0, "eligible": true},
    "reversal": {"available": true, "shares_per_minute": 100.0, "dollars_per_minute": 500.0, "eligible": true},
    "baseline_bars": 0, "baseline_median": null, "relative_volume": null,
    "reversal_relative_volume": null, "elevated": false,
    "from_time": )" + std::to_string((long long)t) + R"(, "through_time": )" +
                                     std::to_string((long long)t + 60) + R"(,
    "phase": "regular", "baseline_method": "preceding_same_phase_minutes", "bar_seconds": 60,
    "thresholds": {"minimum_shares_per_minute": 100, "minimum_dollars_per_minute": 500,
                   "elevated_ratio": 1.5, "baseline_bars": 20, "minimum_baseline_bars": 5}})");
  expect_same(m, expected);

  // Just below either bound is not eligible.
  const Value thin = Value::list({bar(t, 5, 5, 5, 5, Value(100)), bar(t + 60, 4.99, 4.99, 4.99, 4.99, Value(100))});
  const Value thin_measure = ReactionVolume(thin).measure(Value((long long)t), Value((long long)t + 60));
  EXPECT_FALSE(thin_measure.at("eligible").as_bool());

  // A fractional extreme time is stored as passed; five-minute bars give volume / 5 per minute.
  const Value five = Value::list({bar(t, 5, 5, 5, 5, Value(1000)), bar(t + 300, 5, 5, 5, 5, Value(2000))});
  // `t - 0.5` still finds bar 0 as the first bar at or after it. With the confirmation on bar 1,
  // the reaction is (1000 + 2000) / 10 minutes = 300 and the reversal is 2000 / 5 = 400.
  const Value m5 = ReactionVolume(five, 300).measure(Value(t - 0.5), Value(t + 300));
  expect_same(m5.at("from_time"), Value(t - 0.5));
  EXPECT_EQ(m5.at("reaction").at("shares_per_minute").as_float(), 300.0);
  EXPECT_EQ(m5.at("reversal").at("shares_per_minute").as_float(), 400.0);
  EXPECT_EQ(m5.at("bar_seconds").as_int(), 300);
}

// ---- measure against a plain transcription over random inputs -----------------------------------

// The measure written as plainly as the rules read: a phase per bar, linear scans.
Value plain_measure(const Value& bars, int bar_seconds, double extreme, double confirmed) {
  // Written with linear scans, a phase conversion for each baseline and window bar, and no cache,
  // so agreement checks the binary searches, the span test and the cache in `measure`. `from_time`
  // is cast to an integer, so callers pass whole-second extremes, as the random test does.
  const double minutes = bar_seconds / 60.0;
  const List& list = bars.as_list();
  // Stays at the bar count when no bar is at or after the extreme, matching what `lower_bound`
  // returns.
  std::size_t first = list.size();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].at("time").as_number() >= extreme) { first = i; break; }
  // Ends one past the last bar at or before the confirmation, which is what `upper_bound` gives
  // for ascending times.
  std::size_t last = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].at("time").as_number() <= confirmed) last = i + 1;
  const std::size_t end = last <= first ? first : std::min(last, first + 4);
  auto has_volume = [&](std::size_t i) { return !list[i].get("volume").is_null(); };
  auto activity = [&](std::size_t from, std::size_t to) {
    bool ok = from < to;
    for (std::size_t i = from; i < to; ++i) ok = ok && has_volume(i);
    if (!ok)
      return Value::object({{"available", false}, {"shares_per_minute", nullptr},
                            {"dollars_per_minute", nullptr}, {"eligible", false}});
    double shares = 0, dollars = 0;
    for (std::size_t i = from; i < to; ++i) {
      const Value& b = list[i];
      const double v = b.at("volume").as_number();
      shares += v;
      dollars += v * ((b.at("high").as_number() + b.at("low").as_number()) + b.at("close").as_number()) / 3;
    }
    const double n = static_cast<double>(to - from) * minutes;
    return Value::object({{"available", true}, {"shares_per_minute", shares / n},
                          {"dollars_per_minute", dollars / n},
                          {"eligible", shares / n >= 100 && dollars / n >= 500}});
  };
  const Value reaction = activity(first, end);
  const Value reversal = activity(first + 1 < end ? first + 1 : end, end);
  const intraday::SessionPhase p = intraday::phase(extreme);
  std::vector<double> base;
  double next = extreme;
  // Walks `k` from `first - 1` down to at most 20 bars back; testing before the decrement stops
  // the loop without underflow when `first` is 0.
  for (std::size_t k = first; k-- > (first >= 20 ? first - 20 : 0);) {
    const double tk = list[k].at("time").as_number();
    // Compares each bar's own computed phase with the extreme's, where `measure` tests the cached
    // epoch span instead.
    if (next - tk != bar_seconds || intraday::phase(tk) != p || !has_volume(k)) break;
    base.push_back(list[k].at("volume").as_number() / minutes);
    next = tk;
  }
  Value med;
  if (base.size() >= 5) {
    std::sort(base.begin(), base.end());
    const std::size_t n = base.size();
    med = n % 2 ? base[n / 2] : (base[n / 2 - 1] + base[n / 2]) / 2;
  }
  Value rel, rrel;
  if (!med.is_null() && med.as_float() != 0) {
    if (reaction.at("available").as_bool()) rel = reaction.at("shares_per_minute").as_float() / med.as_float();
    if (reversal.at("available").as_bool()) rrel = reversal.at("shares_per_minute").as_float() / med.as_float();
  }
  for (std::size_t i = first; i < end; ++i)
    if (intraday::phase(list[i].at("time").as_number()) != p) rel = rrel = Value();
  bool complete = true;
  for (std::size_t i = first; i < last; ++i) complete = complete && has_volume(i);
  return Value::object(
      {{"eligible", complete && reaction.at("eligible").as_bool() && reversal.at("eligible").as_bool()},
       {"reaction", reaction},
       {"reversal", reversal},
       {"baseline_bars", static_cast<int>(base.size())},
       {"baseline_median", med},
       {"relative_volume", rel},
       {"reversal_relative_volume", rrel},
       {"elevated", !rel.is_null() && rel.as_float() >= 1.5},
       {"from_time", static_cast<long long>(extreme)},
       {"through_time", end > first ? list[end - 1].at("time") : Value()},
       {"phase", std::string(p.name)},
       {"baseline_method", "preceding_same_phase_minutes"},
       {"bar_seconds", bar_seconds},
       {"thresholds", Value::object({{"minimum_shares_per_minute", 100},
                                     {"minimum_dollars_per_minute", 500},
                                     {"elevated_ratio", 1.5},
                                     {"baseline_bars", 20},
                                     {"minimum_baseline_bars", 5}})}});
}

TEST(ReactionVolume, MatchesPlainTranscription) {
  // A fixed seed makes every round reproducible, and SCOPED_TRACE reports the failing round and
  // probe.
  std::mt19937 rng(20240310);
  // Days with a DST change, an early close and an ordinary day, spanning midnight and the phases.
  const CivilDate days[] = {{2024, 3, 10}, {2024, 11, 3}, {2024, 7, 3}, {2024, 6, 11}};
  for (int round = 0; round < 200; ++round) {
    // Every third round uses five-minute bars. Since 3 and 4 share no factor, over each 12 rounds
    // every day is paired with both bar lengths.
    const int bar_seconds = round % 3 == 0 ? 300 : 60;
    const CivilDate day = days[round % 4];
    // Starts 23:00 the evening before plus up to 300 bars: 5 hours for one-minute bars, 25 hours
    // for five-minute bars. The one-minute rounds cover the late evening and early premarket,
    // while the five-minute rounds also reach the open and the close.
    double t = ny_epoch(day, 0, 0, 0) - 3600 + bar_seconds * std::uniform_int_distribution<int>(0, 300)(rng);
    Value bars = Value::list();
    for (int i = 0; i < 120; ++i) {
      const double price = std::uniform_real_distribution<double>(1.0, 30.0)(rng);
      // About one bar in 20 has a null volume, so windows and baselines meet unavailable bars.
      Value volume = std::uniform_int_distribution<int>(0, 19)(rng) == 0
                         ? Value()
                         : Value(std::uniform_int_distribution<int>(0, 400)(rng));
      bars.push_back(bar(t, price, price + 0.2, price - 0.1, price, volume));
      // About one step in 16 skips a bar, and the gap this leaves must stop the baseline walk.
      t += bar_seconds * (std::uniform_int_distribution<int>(0, 15)(rng) == 0 ? 2 : 1);
    }
    // Walk through the hours of the day so the spans meet each phase change.
    const ReactionVolume rv(bars, bar_seconds);
    for (int probe = 0; probe < 30; ++probe) {
      const std::size_t i = std::uniform_int_distribution<std::size_t>(0, 119)(rng);
      // Every seventh probe moves the extreme half a bar past a bar time. `first` then lands on
      // the next bar, and the baseline breaks at its first step.
      const double extreme = bars.at(i).at("time").as_number() +
                             (probe % 7 == 0 ? bar_seconds / 2 : 0);
      // Confirmations from one bar before the extreme to seven after it produce empty windows,
      // one-bar windows and the four-bar cap.
      const double confirmed = extreme + bar_seconds * std::uniform_int_distribution<int>(-1, 7)(rng);
      SCOPED_TRACE("round " + std::to_string(round) + " probe " + std::to_string(probe));
      expect_same(rv.measure(Value((long long)extreme), Value((long long)confirmed)),
                  plain_measure(bars, bar_seconds, extreme, confirmed));
    }
  }
}

// ---- zone volume and priority ------------------------------------------------------------------

TEST(ZoneVolume, SummaryAndPriority) {
  // Builds the smallest evidence item `zone_volume` reads: a `volume` record holding only
  // `relative_volume` and `elevated`.
  auto item = [](Value relative, bool elevated) {
    return Value::object({{"volume", Value::object({{"relative_volume", relative}, {"elevated", elevated}})}});
  };
  struct Case {
    const char* name;
    Value evidence;
    const char* summary;
    std::pair<bool, int> priority;
  } cases[] = {
      {"no evidence", Value::list(),
       R"({"elevated_tests": 0, "measured_tests": 0, "maximum_relative_volume": null})", {false, 0}},
      {"no baseline anywhere", Value::list({item(Value(), false), item(Value(), false)}),
       R"({"elevated_tests": 0, "measured_tests": 0, "maximum_relative_volume": null})", {false, 0}},
      {"mixed", Value::list({item(0.8, false), item(Value(), false), item(2.1, true), item(1.5, true)}),
       R"({"elevated_tests": 2, "measured_tests": 3, "maximum_relative_volume": 2.1})", {true, 2}},
      {"one elevated", Value::list({item(1.6, true), item(0.5, false)}),
       R"({"elevated_tests": 1, "measured_tests": 2, "maximum_relative_volume": 1.6})", {true, 1}},
      {"five elevated cap at two",
       Value::list({item(2.0, true), item(2.0, true), item(3.0, true), item(2.0, true), item(2.0, true)}),
       R"({"elevated_tests": 5, "measured_tests": 5, "maximum_relative_volume": 3.0})", {true, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value summary = zone_volume(c.evidence);
    expect_same(summary, parse_json(c.summary));
    // The priority comes from the summary just computed, wrapped under `volume` in the way a zone
    // carries it.
    EXPECT_EQ(volume_priority(Value::object({{"volume", summary}})), c.priority);
  }
}

}  // namespace
}  // namespace qv
