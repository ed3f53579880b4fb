#include "worker/analysis/candle_windows.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "worker/core/json.h"

namespace qv {
namespace {

using Ohlc = std::array<double, 4>;  // open, high, low, close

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

// Three green bars with a body of 1, then a red candle with a body of exactly 2 (twice the median)
// from 12 down to 10, low 9.5.
std::vector<Ohlc> base() {
  return {{10, 11.2, 9.8, 11}, {10, 11.2, 9.8, 11}, {10, 11.2, 9.8, 11}, {12, 12.2, 9.5, 10}};
}

TEST(CandleWindows, EdgesStateAndTouchTime) {
  struct Case {
    const char* name;
    std::vector<Ohlc> later;
    double body_multiple;
    bool found;
    double remaining_low;
    const char* state;
    int touch_bar;  // position of the bar whose time the lower edge takes
  };
  const Case cases[] = {
      {"later highs below the low", {{9.2, 9.4, 9.0, 9.1}}, 2.0, true, 9.5, "unfilled", 3},
      {"a later high exactly at the low", {{9.2, 9.5, 9.0, 9.1}}, 2.0, true, 9.5, "unfilled", 4},
      {"a later high inside the body", {{9.6, 9.9, 9.0, 9.2}}, 2.0, true, 9.9, "partial", 4},
      {"two later bars share the greatest high", {{9.6, 9.9, 9.0, 9.2}, {9.3, 9.9, 9.1, 9.5}},
       2.0, true, 9.9, "partial", 5},
      {"the highest later high, not the first", {{9.6, 9.7, 9.0, 9.2}, {9.3, 11.5, 9.1, 9.5}, {9.3, 9.9, 9.1, 9.5}},
       2.0, true, 11.5, "partial", 5},
      {"a later high at the open", {{9.6, 12, 9.0, 9.2}}, 2.0, false, 0, "", 0},
      {"a larger multiple drops the candle", {{9.2, 9.4, 9.0, 9.1}}, 3.0, false, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ohlc> rows = base();
    rows.insert(rows.end(), c.later.begin(), c.later.end());
    const Value bars = bars_of(rows);
    const auto windows = candle_windows(bars, c.body_multiple);
    if (!c.found) {
      EXPECT_TRUE(windows.empty());
      continue;
    }
    ASSERT_EQ(windows.size(), 1u);
    const CorridorEdges& w = windows[0];
    EXPECT_EQ(w.lower.at("price").as_number(), c.remaining_low);
    EXPECT_EQ(w.lower.at("corridor").at("state"), Value(c.state));
    EXPECT_EQ(w.lower.at("time"), bars[c.touch_bar].at("time"));
    EXPECT_TRUE(w.lower.at("corridor").same_container(w.upper.at("corridor")));
  }
}

TEST(CandleWindows, RecordsKeyByKey) {
  std::vector<Ohlc> rows = base();
  rows.push_back({9.6, 9.9, 9.0, 9.2});
  const auto windows = candle_windows(bars_of(rows));
  ASSERT_EQ(windows.size(), 1u);
  const std::string corridor = R"({"id":"window:1700259200","low":9.5,"high":12.2,
    "remaining_low":9.9,"source_time":1700259200,"state":"partial",
    "method":"vantory_large_candle_window","original_low_time":1700259200,
    "original_high_time":1700259200,
    "size_filter":{"body_multiple":2.0,"median_body":1.0,"prior_samples":3}})";
  EXPECT_EQ(json_line(windows[0].lower), json_line(parse_json(
      R"({"price":9.9,"kind":"window","time":1700345600,"description":"Window entry",
          "display_text":"Red candle range · lower edge","corridor":)" + corridor + "}")));
  EXPECT_EQ(json_line(windows[0].upper), json_line(parse_json(
      R"({"price":12.2,"kind":"window","time":1700259200,"description":"Window top",
          "display_text":"Red candle range · upper edge","corridor":)" + corridor + "}")));
}

TEST(CandleWindows, SampledBodies) {
  // Fewer than five bars never yield a window.
  EXPECT_TRUE(candle_windows(bars_of(base())).empty());
  // A flat prior bar is not sampled, leaving two samples.
  std::vector<Ohlc> flat = base();
  flat[1] = {10, 10.5, 9.8, 10};
  flat.push_back({9.2, 9.4, 9.0, 9.1});
  EXPECT_TRUE(candle_windows(bars_of(flat)).empty());
  // A body a little under twice the median does not qualify.
  std::vector<Ohlc> short_body = base();
  short_body[3][3] = 10.0000001;
  short_body.push_back({9.2, 9.4, 9.0, 9.1});
  EXPECT_TRUE(candle_windows(bars_of(short_body)).empty());

  // Only the last 20 bars before the candle are sampled: 11 bodies of 3 then 10 of 1 give a median
  // of 2 over the last 20 (3 over all 21), so a body of 4 qualifies.
  std::vector<Ohlc> long_history;
  for (int i = 0; i < 11; ++i) long_history.push_back({20, 23.5, 19.5, 23});
  for (int i = 0; i < 10; ++i) long_history.push_back({20, 21.5, 19.5, 21});
  long_history.push_back({24, 24.5, 19, 20});
  long_history.push_back({19.5, 19.8, 19, 19.2});
  const auto windows = candle_windows(bars_of(long_history));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].upper.at("corridor").at("size_filter").at("median_body"), Value(2.0));
  EXPECT_EQ(windows[0].upper.at("corridor").at("size_filter").at("prior_samples"), Value(20));
}

}  // namespace
}  // namespace qv
