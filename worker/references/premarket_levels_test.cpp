/*
 * Tests the premarket window, the premarket high/low picker and the pane reader against fixed New
 * York instants. The bounds and level tests call the pure functions directly with an explicit
 * `now`. The reader tests use a RecordingClient that answers or fails chosen chart calls and
 * records every call as text, so each test can assert both the result and the exact call order.
 * The last test runs the reader through a simulated desktop pane and checks it against extremes
 * computed independently from the same scenario bars.
 */
#include "worker/references/premarket_levels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/testing/fake_clock.h"
#include "worker/testing/recording_client.h"
#include "worker/testing/sim_desktop.h"
#include "worker/references/test_bars.h"

namespace qv {
namespace {

using testing::bar;
using testing::ny;
using testing::RecordingClient;
using testing::utc;

// Non-finite prices used to build the invalid high/low cases below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Times of the returned levels in list order, which for premarket_levels is the high's time, then
// the low's.
std::vector<long long> times_of(const Value& levels) {
  std::vector<long long> out;
  for (const Value& level : levels.as_list()) out.push_back(level.at("time").as_int());
  return out;
}

// Whole-second New York time on Monday 11 March 2024, comparable with the integer `time` fields of
// the levels.
long long ny_int(int h, int m) { return static_cast<long long>(ny(2024, 3, 11, h, m)); }

TEST(PremarketBounds, WallTimesOfTheNewYorkDate) {
  struct Case {
    const char* name;
    double now;
    double start, end;
    CivilDate date;
  };
  // Expected bounds in UTC: 04:00 New York is 08:00 UTC under daylight time and 09:00 UTC under
  // standard time, and 09:30 is 13:30 or 14:30.
  const Case cases[] = {
      {"ordinary day",
       utc(2024, 5, 16, 15),
       utc(2024, 5, 16, 8),
       utc(2024, 5, 16, 13, 30),
       {2024, 5, 16}},
      // The March switch-over Sunday: both bounds are daylight time (UTC-4).
      {"march sunday",
       utc(2024, 3, 10, 6),
       utc(2024, 3, 10, 8),
       utc(2024, 3, 10, 13, 30),
       {2024, 3, 10}},
      // The November switch-over Sunday: both bounds are standard time (UTC-5).
      {"november sunday",
       utc(2024, 11, 3, 5, 30),
       utc(2024, 11, 3, 9),
       utc(2024, 11, 3, 14, 30),
       {2024, 11, 3}},
      // 02:30 UTC is the evening before in New York.
      {"utc early hours",
       utc(2024, 5, 17, 2, 30),
       utc(2024, 5, 16, 8),
       utc(2024, 5, 16, 13, 30),
       {2024, 5, 16}},
      {"winter", utc(2024, 1, 2, 2, 30), utc(2024, 1, 1, 9), utc(2024, 1, 1, 14, 30), {2024, 1, 1}},
  };
  for (const Case& c : cases) {
    // The extra quarter second checks that `current` keeps its fraction while the bounds stay on
    // whole wall-clock times.
    const PremarketBounds b = premarket_bounds(c.now + 0.25);
    EXPECT_EQ(b.current, c.now + 0.25) << c.name;
    EXPECT_EQ(b.start, c.start) << c.name;
    EXPECT_EQ(b.end, c.end) << c.name;
    EXPECT_EQ(b.date, c.date) << c.name;
  }
  // Without an instant the worker's clock is read.
  const testing::SimClockAt clock("2024-03-11T08:15:00-04:00");
  // The simulated clock may move on while the test runs, so `current` is only checked to lie
  // within the minute after 08:15.
  const PremarketBounds b = premarket_bounds();
  EXPECT_GE(b.current, ny(2024, 3, 11, 8, 15));
  EXPECT_LT(b.current, ny(2024, 3, 11, 8, 16));
  EXPECT_EQ(b.date, (CivilDate{2024, 3, 11}));
  EXPECT_EQ(b.start, ny(2024, 3, 11, 4));
}

// Five-minute bars of 11 March 2024 at the given New York times (hour, minute), highs 10 + i.
Value bars_at(std::initializer_list<std::pair<int, int>> times) {
  // Each later bar has a higher high and a lower low, so the last bar inside the window is both
  // the high and the low and the level times show exactly where the window was cut.
  Value bars = Value::list();
  int i = 0;
  for (auto [h, m] : times) {
    bars.push_back(bar(ny(2024, 3, 11, h, m), 5, 10 + i, 9 - i * 0.5, 5));
    ++i;
  }
  return bars;
}

// 03:55 lies before the window and 09:30 is its excluded end. A bar starting exactly at `now`
// counts, so at 04:00 the 04:00 bar is used and at 06:12 the 06:10 bar is the last one. On 12
// March the window moves to that date and none of these bars fall in it.
TEST(PremarketLevels, WindowIsFromFourToNineThirtyAndNotAfterNow) {
  const Value bars = bars_at({{3, 55}, {4, 0}, {6, 10}, {6, 15}, {9, 25}, {9, 30}});
  struct Case {
    const char* name;
    double now;
    std::vector<long long> times;  // high's then low's
  };
  const Case cases[] = {
      {"before 04:00", ny(2024, 3, 11, 3, 59), {}},
      {"exactly 04:00", ny(2024, 3, 11, 4, 0), {ny_int(4, 0), ny_int(4, 0)}},
      {"forming 06:10 bar", ny(2024, 3, 11, 6, 12), {ny_int(6, 10), ny_int(6, 10)}},
      {"after the window", ny(2024, 3, 11, 14, 0), {ny_int(9, 25), ny_int(9, 25)}},
      {"next day", ny(2024, 3, 12, 6, 0), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(times_of(premarket_levels(bars, c.now)), c.times) << c.name;
}

// The first two bars tie on both high and low, and both levels take the time of the first bar, t0.
// A single bar supplies both the high and the low.
TEST(PremarketLevels, RecordsTiesAndSingleRow) {
  const double t0 = ny(2024, 3, 11, 5, 0);
  const Value bars = Value::list(
      {bar(t0, 1, 12.5, 10, 1), bar(t0 + 300, 1, 12.5, 10, 1), bar(t0 + 600, 1, 11, 10.5, 1)});
  const Value levels = premarket_levels(bars, ny(2024, 3, 11, 8));
  const std::string t = std::to_string(static_cast<long long>(t0));
  EXPECT_EQ(json_line(levels),
            "[{\"price\": 12.5, \"time\": " + t +
                ", \"kind\": \"premarket_high\", \"description\": \"PM high\"}, {\"price\": 10, "
                "\"time\": " +
                t + ", \"kind\": \"premarket_low\", \"description\": \"PM low\"}]");
  const Value one = premarket_levels(Value::list({bar(t0, 1, 3, 2, 1)}), ny(2024, 3, 11, 8));
  EXPECT_EQ(times_of(one),
            (std::vector<long long>{static_cast<long long>(t0), static_cast<long long>(t0)}));
}

// Each bad high/low pair raises when its bar starts at 05:00, inside the window. At 09:30, the
// excluded end of the window, the same bar is ignored and the valid 06:00 bar still yields two
// levels.
TEST(PremarketLevels, InvalidRowsFailOnlyInsideTheWindow) {
  const double inside = ny(2024, 3, 11, 5, 0);
  const double outside = ny(2024, 3, 11, 9, 30);
  const double now = ny(2024, 3, 11, 12);
  const Value valid = bar(ny(2024, 3, 11, 6, 0), 1, 3, 2, 1);
  struct Case {
    const char* name;
    Value high, low;
  };
  const Case cases[] = {{"high zero", 0, 1},        {"negative low", 3, -1},  {"nan high", kNaN, 1},
                        {"infinite high", kInf, 1}, {"low above high", 2, 3}, {"text low", 3, "1"},
                        {"null high", Value(), 1}};
  for (const Case& c : cases) {
    const Value in = Value::list({valid, bar(inside, 1, c.high, c.low, 1)});
    try {
      premarket_levels(in, now);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid premarket OHLC bar") << c.name;
    }
    const Value out = Value::list({valid, bar(outside, 1, c.high, c.low, 1)});
    EXPECT_EQ(premarket_levels(out, now).size(), 2u) << c.name;
  }
  // Open and close are never read.
  const Value odd = Value::list({bar(inside, kNaN, 3, 2, -4)});
  EXPECT_EQ(premarket_levels(odd, now).size(), 2u);
}

// A snapshot on the regular session whose feed supports both premarket and overnight data.
const Value kSupported = Value::object(
    {{"session", "regular"}, {"premarket_supported", true}, {"overnight_supported", true}});

// An unsupported feed, or an instant before 04:00, returns a status with no levels and leaves the
// recorded call list empty.
TEST(ReadPremarket, StatusesWithoutReadingTouchNoChart) {
  RecordingClient client;
  const Value unsupported = Value::object({{"session", "regular"}, {"premarket_supported", false}});
  EXPECT_EQ(json_line(read_premarket(client, unsupported, ny(2024, 3, 11, 7))),
            "{\"status\": \"unsupported\", \"levels\": []}");
  EXPECT_EQ(json_line(read_premarket(client, kSupported, ny(2024, 3, 11, 3, 59))),
            "{\"status\": \"not_started\", \"levels\": []}");
  EXPECT_TRUE(client.calls().empty());
}

// Only the regular session is switched to extended; the extended and 24h sessions are left as they
// are. History is always ensured from the 04:00 window start. The 03:55 bar, with its high of 50
// and low of 0.5, is dropped by the window, so the 04:00 bar's high of 3 wins.
TEST(ReadPremarket, ReadsFiveMinuteExtendedBarsFromFourOClock) {
  struct Case {
    const char* name;
    const char* session;
    bool switches;
  };
  const Case cases[] = {
      {"regular", "regular", true}, {"extended", "extended", false}, {"24h", "24h", false}};
  for (const Case& c : cases) {
    RecordingClient client;
    client.answer_bars("data_get_ohlcv", Value::list({bar(ny(2024, 3, 11, 3, 55), 1, 50, 0.5, 1),
                                                      bar(ny(2024, 3, 11, 4, 0), 1, 3, 2, 1)}));
    Value snapshot = kSupported.deep_copy();
    snapshot.set("session", c.session);
    const Value result = read_premarket(client, snapshot, ny(2024, 3, 11, 4, 0));
    std::vector<std::string> expected = {"chart_set_timeframe {\"timeframe\": \"5\"}"};
    if (c.switches) expected.push_back("chart_set_session {\"session\": \"extended\"}");
    expected.push_back("data_ensure_history {\"start\": 1710144000.0}");
    expected.push_back("data_get_ohlcv {\"count\": 500, \"summary\": false}");
    EXPECT_EQ(client.calls(), expected) << c.name;
    EXPECT_EQ(result.at("status").as_string(), "ok");
    EXPECT_EQ(result.at("date").as_string(), "2024-03-11");
    EXPECT_EQ(result.at("levels").size(), 2u);
    EXPECT_EQ(result.at("levels").at(0u).at("price"), Value(3));
  }
}

// At 14:00 the window is already closed. The Friday-evening bar and the 09:30 bar fall outside it,
// so both extremes come from the 09:25 bar: high 4 and low 1.5.
TEST(ReadPremarket, AfterTheWindowReadsTheWholeFinishedPremarket) {
  RecordingClient client;
  // The extended session also holds the regular session and the previous evening.
  client.answer_bars("data_get_ohlcv", Value::list({bar(ny(2024, 3, 8, 19, 55), 1, 90, 0.1, 1),
                                                    bar(ny(2024, 3, 11, 4, 5), 1, 3, 2, 1),
                                                    bar(ny(2024, 3, 11, 9, 25), 1, 4, 1.5, 1),
                                                    bar(ny(2024, 3, 11, 9, 30), 1, 9, 0.5, 1)}));
  const Value result = read_premarket(client, kSupported, ny(2024, 3, 11, 14));
  EXPECT_EQ(client.calls().size(), 4u);
  EXPECT_EQ(result.at("status").as_string(), "ok");
  const Value& levels = result.at("levels");
  EXPECT_EQ(levels.at(0u).at("price"), Value(4));
  EXPECT_EQ(levels.at(1u).at("price"), Value(1.5));
  EXPECT_EQ(levels.at(1u).at("time"), Value(static_cast<long long>(ny(2024, 3, 11, 9, 25))));
}

// A Saturday with no bars yields no_trades but still carries the date. When data_ensure_history
// fails, the RuntimeError propagates after three calls, so data_get_ohlcv is never sent. A bar in
// the window with a zero high raises ValueError.
TEST(ReadPremarket, NoTradesOnAnEmptyWindowAndChartErrorsPassThrough) {
  RecordingClient saturday;
  saturday.answer_bars("data_get_ohlcv", Value::list());
  EXPECT_EQ(json_line(read_premarket(saturday, kSupported, ny(2024, 3, 16, 11))),
            "{\"status\": \"no_trades\", \"date\": \"2024-03-16\", \"levels\": []}");

  RecordingClient failing;
  failing.fail("data_ensure_history",
               "Full premarket history did not load; previous levels were kept. Try Draw again.");
  EXPECT_THROW(read_premarket(failing, kSupported, ny(2024, 3, 11, 7)), RuntimeError);
  EXPECT_EQ(failing.calls().size(), 3u);

  RecordingClient invalid;
  invalid.answer_bars("data_get_ohlcv", Value::list({bar(ny(2024, 3, 11, 5), 1, 0, 0, 1)}));
  EXPECT_THROW(read_premarket(invalid, kSupported, ny(2024, 3, 11, 7)), ValueError);
}

// The expected extremes are computed over [04:00, now + 1) so that the 08:15 bar forming at `now`
// is included. Afterwards the pane is checked to have been left on the extended session.
TEST(ReadPremarketOnSimulatedDesktop, EarlyMorningReadThroughThePaneClient) {
  // A daily chart on the regular session at 08:15 New York on Monday 11 March 2024.
  testing::SimDesktop desktop({"seed=11", "end_date=2024-03-11", "as_of=08:15", "session=regular",
                               "resolution=D", "daily_days=30", "five_days=3"});
  testing::SimPane pane(desktop);
  const Value snapshot = pane.peek("session_snapshot");
  const double now = ny(2024, 3, 11, 8, 15);
  const Value result = read_premarket(pane, snapshot, now);
  EXPECT_EQ(pane.calls(),
            (std::vector<std::string>{"chart_set_timeframe {\"timeframe\": \"5\"}",
                                      "chart_set_session {\"session\": \"extended\"}",
                                      "data_ensure_history {\"start\": 1710144000.0}",
                                      "data_get_ohlcv {\"count\": 500, \"summary\": false}"}));
  const Value& extended = desktop.bars("5", "extended");
  const auto high = testing::scenario_extreme(extended, ny(2024, 3, 11, 4), now + 1, true);
  const auto low = testing::scenario_extreme(extended, ny(2024, 3, 11, 4), now + 1, false);
  EXPECT_EQ(result.at("status"), Value("ok"));
  EXPECT_EQ(result.at("date"), Value("2024-03-11"));
  const Value& levels = result.at("levels");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels.at(0u).at("price"), high.first);
  EXPECT_EQ(levels.at(0u).at("time"), high.second);
  EXPECT_EQ(levels.at(1u).at("price"), low.first);
  EXPECT_EQ(levels.at(1u).at("time"), low.second);
  EXPECT_EQ(pane.peek("session_snapshot").get("session"), Value("extended"));
}

}  // namespace
}  // namespace qv
