#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "worker/core/json.h"
#include "worker/core/numbers.h"
#include "worker/testing/sim_desktop.h"
#include "worker/trends/ascending_support.h"
#include "worker/trends/descending_resistance.h"
#include "worker/trends/trend_reader.h"
#include "worker/trends/trend_test_bars.h"

namespace qv {
namespace {

using testing::ny;

TEST(ReadFiveMinuteTrendsOnSimulatedDesktop, MondayMorningReadsTheDayThroughThePaneClient) {
  // A daily chart on the regular session at 10:45 New York on Monday 11 March 2024, the first
  // session after the change to daylight time.
  testing::SimDesktop desktop({"seed=11", "end_date=2024-03-11", "as_of=10:45",
                               "session=regular", "resolution=D", "daily_days=30",
                               "five_days=3"});
  // The day's last nine five-minute candles (10:00 to 10:40) are replaced by a rising support
  // day at the scenario's price level, so the read finds a ray.
  Value scenario = desktop.scenario().deep_copy();
  {
    Value& series = scenario.at("symbols").as_object().begin()->second.at("bars").at("5");
    Value& rows = series.is_object() ? series.at("extended") : series;
    const double ten = ny(2024, 3, 11, 10);
    double level = 0;
    for (const Value& row : rows.as_list())
      if (!row.is_null() && row.at(0u).as_number() == ten - 300) level = row.at(4u).as_number();
    ASSERT_GT(level, 0);
    // Scaled to the price level (at cents), so the day's one-percent swings stay swings.
    const double scale = level / 100;
    const auto cents = [&](double p) { return std::round(p * scale * 100) / 100; };
    for (Value& row : rows.as_list()) {
      if (row.is_null()) continue;
      const double t = row.at(0u).as_number();
      if (t < ten || t >= ten + 9 * 300) continue;
      const testing::Row r = testing::support_day()[static_cast<std::size_t>((t - ten) / 300)];
      row = Value::list({row.at(0u), cents(r.o), cents(r.h), cents(r.l), cents(r.c), 100000});
    }
  }
  desktop.post("/sim/scenario", scenario);
  testing::SimPane pane(desktop);
  const Value snapshot = pane.peek("session_snapshot");
  ASSERT_TRUE(snapshot.at("premarket_supported").truthy());

  const double now = ny(2024, 3, 11, 10, 45);
  const double four = ny(2024, 3, 11, 4);
  // The scenario's own five-minute bars of the day, as the pane gives them.
  Value expected_bars = Value::list();
  const Value& five = scenario.at("symbols").as_object().begin()->second.at("bars").at("5");
  const Value& extended = five.is_object() ? five.at("extended") : five;
  for (const Value& row : extended.as_list()) {
    if (row.is_null()) continue;
    const double t = row.at(0u).as_number();
    if (t < four || t + 300 > now) continue;
    expected_bars.push_back(Value::object({{"time", row.at(0u)},
                                           {"open", row.at(1u)},
                                           {"high", row.at(2u)},
                                           {"low", row.at(3u)},
                                           {"close", row.at(4u)},
                                           {"volume", row.at(5u)}}));
  }
  ASSERT_GT(expected_bars.size(), 60u);
  const double quote =
      expected_bars[static_cast<int>(expected_bars.size()) - 1].at("close").as_number();
  const Value reference = Value::object({{"price", quote}, {"tick_size", 0.01}});

  const Value result = read_five_minute_trends(
      pane, snapshot, now, {"ascending_support", "descending_resistance"}, reference);

  EXPECT_EQ(pane.calls(),
            (std::vector<std::string>{
                "chart_set_timeframe {\"timeframe\": \"5\"}",
                "chart_set_session {\"session\": \"extended\"}",
                "data_latest_intraday_time {\"end\": " + py_repr(now) + ", \"timeframe\": \"5\"}",
                "data_ensure_history {\"start\": " + py_repr(four) +
                    ", \"session_name\": \"five-minute trendlines\"}",
                "data_get_intraday {\"start\": " + py_repr(four) + ", \"end\": " + py_repr(now) +
                    ", \"timeframe\": \"5\"}"}));

  // Both directions saw exactly the day's candles and found what the finders find on them.
  const TickFn cent = [](double) { return 0.01; };
  const Value rising = ascending_support(expected_bars, quote, now, cent);
  const Value falling = descending_resistance(expected_bars, quote, now, cent);
  for (const auto& [direction, levels] :
       std::vector<std::pair<const char*, Value>>{{"ascending_support", rising},
                                                  {"descending_resistance", falling}}) {
    SCOPED_TRACE(direction);
    const Value& r = result.at(direction);
    EXPECT_EQ(r.at("status"), Value(levels.empty() ? "no_pattern" : "ok"));
    EXPECT_EQ(r.at("date"), Value("2024-03-11"));
    EXPECT_EQ(r.at("historical"), Value(false));
    EXPECT_EQ(r.at("completed_bars"), Value(expected_bars.size()));
    EXPECT_EQ(r.at("from_time"), expected_bars[0].at("time"));
    ASSERT_EQ(r.at("levels").size(), levels.size());
    for (std::size_t k = 0; k < levels.size(); ++k) {
      Value got = r.at("levels")[static_cast<int>(k)].shallow_copy();
      EXPECT_EQ(got.at("session_date"), Value("2024-03-11"));
      got.as_object().erase("session_date");
      EXPECT_EQ(got, levels[static_cast<int>(k)]);
    }
  }

  EXPECT_EQ(result.at("ascending_support").at("status"), Value("ok"));
  EXPECT_EQ(result.at("ascending_support").at("levels")[0].at("independent_tests"), Value(3));
  // The reader leaves the pane on five-minute candles of the extended session.
  EXPECT_EQ(pane.peek("session_snapshot").at("session"), Value("extended"));
  EXPECT_EQ(pane.peek("chart_get_state").at("resolution"), Value("5"));
}

}  // namespace
}  // namespace qv
