/*
 * Tests both daily finders on small bar lists with one-day steps. Each case is reduced to the
 * prices returned, newest first, and a few cases also check the full record or the kind. The cases
 * sit at the exact floating-point thresholds, so inclusive and strict comparisons are each pinned.
 */
#include "worker/analysis/periphery_levels.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "worker/core/json.h"

namespace qv {
namespace {

// Element `i` of a list that a call returned, valid until the end of the full expression (records
// are read through references, never through a temporary Value).
const Value& item(const Value& list, std::size_t i) { return list.as_list().at(i); }

using Ohlc = std::array<double, 4>;  // open, high, low, close

// Bars start at a fixed time and advance one day each, so bar k has time kStart + k × kDay. The
// record check below therefore expects kStart + kDay for the peak at index 1.
constexpr long long kStart = 1700000000;
constexpr long long kDay = 86400;

Value bars_of(const std::vector<Ohlc>& rows) {
  Value bars = Value::list();
  long long time = kStart;
  for (const Ohlc& r : rows) {
    bars.push_back(Value::object(
        {{"time", time}, {"open", r[0]}, {"high", r[1]}, {"low", r[2]}, {"close", r[3]}}));
    time += kDay;
  }
  return bars;
}

// (high, close) rows with the open at the close and the low just below the lower of them.
Value peak_bars(const std::vector<std::array<double, 2>>& rows) {
  std::vector<Ohlc> full;
  // Each (high, close) pair becomes open = close, high, low = min(high, close) - 1, close.
  for (const auto& r : rows) full.push_back({r[1], r[0], std::min(r[0], r[1]) - 1, r[1]});
  return bars_of(full);
}

std::vector<double> prices_of(const Value& levels) {
  std::vector<double> out;
  for (const Value& level : levels.as_list()) out.push_back(level.at("price").as_number());
  return out;
}

TEST(HistoricalPeaks, ThresholdsAsComputed) {
  const double rise = 100 * (1 + 0.1);  // 110.00000000000001: the threshold as the rule computes it
  struct Case {
    const char* name;
    std::vector<std::array<double, 2>> rows;
    std::vector<double> expected;
  };
  // The thresholds are derived from rise and are not written as decimals, so each case lands
  // exactly on, or one step beside, the value that the rule computes.
  const Case cases[] = {
      {"a high exactly at the computed rise and a close at the computed pullback",
       {{101, 100}, {rise, 99}, {102, rise * (1 - 0.1)}, {120, 110}}, {rise}},
      {"110 lies under 100 × 1.1 as computed", {{101, 100}, {110, 99}, {102, 98}, {120, 110}}, {}},
      {"next close a little above the pullback",
       {{101, 100}, {rise, 99}, {102, rise * (1 - 0.1) + 1e-9}, {120, 110}}, {}},
      {"a later high equal to the peak does not exceed it", {{101, 100}, {rise, 99}, {102, 98}, {rise, 100}}, {}},
      {"a neighbour with the same high", {{rise, 100}, {rise, 99}, {102, 98}, {120, 110}}, {}},
      {"two peaks, the later first",
       {{101, 100}, {rise, 99}, {102, 98}, {120, 110}, {100, 90}, {130, 95}}, {120, rise}},
      {"fewer than three candles", {{101, 100}, {rise, 99}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prices_of(historical_peaks(peak_bars(c.rows))), c.expected);
  }
  const Value bars = peak_bars({{101, 100}, {rise, 99}, {102, 98}, {120, 110}});
  EXPECT_EQ(json_line(item(historical_peaks(bars), 0)),
            json_line(Value::object({{"price", rise}, {"kind", "resistance"}, {"time", kStart + kDay},
                                     {"description", "Previous daily peak"}})));
  // For these four bars, lookback 1 starts at 3, which is past n - 2 = 2. Lookback 2 starts at 2,
  // and that candle, with high 102, is no peak. Lookback 3 or more reaches candle 1.
  EXPECT_EQ(historical_peaks(bars, 1).size(), 0u);
  EXPECT_EQ(historical_peaks(bars, 2).size(), 0u) << "only the last two candles are searched";
  EXPECT_EQ(historical_peaks(bars, 3).size(), 1u);
  EXPECT_EQ(historical_peaks(bars, 500).size(), 1u);
}

TEST(RoleReversalLevels, ReactionTestsAndBreaks) {
  const double kBelow033 = 0.3 + 0.3 * 0.1;
  // Guards the premise of the one-bit case, namely that the two ways of computing 0.33 differ.
  ASSERT_LT(kBelow033, 0.33);
  struct Case {
    const char* name;
    std::vector<Ohlc> rows;
    double quote;
    double min_reaction;
    std::vector<double> expected;
    const char* kind;
  };
  // In the first case the previous close is 40 and r = 0.25. The range 60 - 40 = 20 meets 2 × 0.25
  // × 40 = 20, so the candle is wide, and the close 50 meets 40 × 1.25 = 50, so it reacted. The
  // last close 36 and the quote 35 are both below 40, so 40 is returned as former_support.
  const Case cases[] = {
      {"wide candle whose close reacted from its low (boundary counts)",
       {{40, 41, 39.5, 40}, {45, 60, 40, 50}, {38, 39, 35, 36}}, 35, 0.25, {40}, "former_support"},
      {"a close just short of the reaction", {{40, 41, 39.5, 40}, {45, 60, 40, 49.99}, {38, 39, 35, 36}},
       35, 0.25, {}, ""},
      {"wide candle whose close reacted from its high",
       {{40, 40.5, 39, 40}, {35, 40, 20, 30}, {42, 45, 41, 44}}, 46, 0.25, {40}, "former_resistance"},
      {"a close just short of the reaction from the high",
       {{40, 40.5, 39, 40}, {35, 40, 20, 30.01}, {42, 45, 41, 44}}, 46, 0.25, {}, ""},
      // 0.3 × (1 + 0.1) is the double 0.33, while 0.3 + 0.3 × 0.1 lies one bit below it.
      {"a close one bit under 0.3 × (1 + 0.1)",
       {{0.3, 0.31, 0.29, 0.3}, {0.31, 0.4, 0.3, kBelow033}, {0.29, 0.295, 0.2, 0.25}}, 0.2, 0.1, {}, ""},
      {"a close of 0.33 reacts from 0.3",
       {{0.3, 0.31, 0.29, 0.3}, {0.31, 0.4, 0.3, 0.33}, {0.29, 0.295, 0.2, 0.25}}, 0.2, 0.1, {0.3},
       "former_support"},
      {"the quote exactly at the level", {{40, 41, 39.5, 40}, {45, 60, 40, 50}, {38, 39, 35, 36}}, 40, 0.25, {}, ""},
      {"the last close not below the level", {{40, 41, 39.5, 40}, {45, 60, 40, 50}, {38, 41, 35, 40}}, 35, 0.25, {}, ""},
      {"turning point whose next close reacted",
       {{111, 113, 105, 112}, {104, 106, 100, 105}, {109, 112, 104, 111}, {99, 99.5, 97, 98}}, 97, 0.1,
       {100}, "former_support"},
      {"an earlier touch two candles back, the candle's close reacted",
       {{41, 42, 40, 41}, {45, 46, 44, 45}, {40.5, 45, 40, 44.5}, {39.5, 40, 39, 39.2}}, 39, 0.1, {40},
       "former_support"},
      {"an earlier touch, only the next close reacted",
       {{41, 42, 40, 41}, {45, 46, 44, 45}, {40.5, 43, 40, 42}, {43, 44.5, 42.5, 44}, {39.5, 40, 38, 38.5}},
       38, 0.1, {40}, "former_support"},
      {"a touch by the previous candle does not count",
       {{45, 46, 44, 45}, {41, 42, 40, 41}, {40.5, 45, 40, 44.5}, {39.5, 40, 39, 39.2}}, 39, 0.1, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value out = role_reversal_levels(bars_of(c.rows), c.quote, 60, c.min_reaction);
    EXPECT_EQ(prices_of(out), c.expected);
    if (!c.expected.empty()) {
      EXPECT_EQ(out[0].at("kind"), Value(c.kind));
    }
  }

  const Value bars = bars_of({{40, 41, 39.5, 40}, {45, 60, 40, 50}, {38, 39, 35, 36}});
  // The record's time is that of the second bar, and the price is the record's own low copied
  // through.
  EXPECT_EQ(json_line(role_reversal_levels(bars, 35, 60, 0.25)),
            json_line(parse_json(R"([{"price":40.0,"kind":"former_support","time":1700086400,
                                      "description":"Prior support"}])")));
  // Lookback 1 starts at index 2, which is past n - 2 = 1, so nothing is searched. Two bars alone
  // give no candidate at all.
  EXPECT_EQ(role_reversal_levels(bars, 35, 1, 0.25).size(), 0u);
  EXPECT_EQ(role_reversal_levels(bars_of({{40, 41, 39.5, 40}, {45, 60, 40, 50}}), 35, 60, 0.25).size(), 0u);
}

}  // namespace
}  // namespace qv
