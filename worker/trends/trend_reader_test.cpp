/*
 * Tests read_five_minute_trends and read_ascending_support against a RecordingClient, which
 * records each pane call as text and answers what each test scripts. The cases cover the early
 * exits that make no pane call, the five calls in their order, how the session day and cut-off are
 * chosen, the three statuses, errors passing through, the reference tick reaching the finders, and
 * the narrowing to the rising direction. Times are built with ny(...) in New York time and
 * compared as py_repr text.
 */
#include "worker/trends/trend_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/numbers.h"
#include "worker/testing/recording_client.h"
#include "worker/trends/ascending_support.h"
#include "worker/trends/trend_test_bars.h"

namespace qv {
namespace {

using testing::bar;
using testing::five_minute_bars;
using testing::ny;
using testing::RecordingClient;
using testing::support_day;

// Both trend kinds selected, so each test sees the two directions side by side.
const KindSet kBoth = {"ascending_support", "descending_resistance"};
// A session with premarket data, so the reader gets past its early exits.
const Value kSupported = Value::object({{"session", "regular"}, {"premarket_supported", true}});
// Carries no tick_size; the tick-ladder test adds one to a copy.
const Value kReference = Value::object({{"price", 100.5}, {"time", 0}, {"source", "last_price"}});

// Joins the two statuses as "rising/falling", for example "ok/no_pattern", so one comparison
// checks both directions.
std::string statuses(const Value& result) {
  return std::string(result.at("ascending_support").at("status").as_string()) + "/" +
         std::string(result.at("descending_resistance").at("status").as_string());
}

// Times appear in the recorded call text as py_repr renders them, so expected calls must be
// formatted the same way.
std::string time_text(double t) { return py_repr(t); }

// Each case stops before the first pane call. The result still has both keys in order, and each
// direction gets its own empty levels list.
TEST(ReadFiveMinuteTrends, EarlyResultsTouchNoPane) {
  struct Case {
    const char* name;
    KindSet enabled;
    bool premarket;
    double now;
    std::string want;
  } cases[] = {
      {"neither trend kind selected", {"support", "event_high"}, true, ny(2024, 3, 11, 10),
       "disabled/disabled"},
      {"falling only, on a chart without premarket data", {"descending_resistance"}, false,
       ny(2024, 3, 11, 10), "disabled/unsupported"},
      {"03:59 New York time", kBoth, true, ny(2024, 3, 11, 3, 59), "not_started/not_started"},
      {"03:59 with rising only", {"ascending_support"}, true, ny(2024, 3, 11, 3, 59),
       "not_started/disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    // The reader looks only at premarket_supported in the session.
    const Value session = Value::object({{"premarket_supported", c.premarket}});
    const Value result = read_five_minute_trends(client, session, c.now, c.enabled, kReference);
    EXPECT_EQ(statuses(result), c.want);
    EXPECT_TRUE(client.calls().empty());
    EXPECT_EQ(result.as_object().keys(),
              (std::vector<std::string>{"ascending_support", "descending_resistance"}));
    EXPECT_EQ(json_line(result.at("ascending_support").at("levels")), "[]");
    // The two levels lists are separate containers, so filling one cannot change the other.
    EXPECT_FALSE(result.at("ascending_support")
                     .at("levels")
                     .same_container(result.at("descending_resistance").at("levels")));
  }
}

// At 10:07:30 the cut-off floors to 10:05, which is also the latest candle time the fake reports.
TEST(ReadFiveMinuteTrends, TodayAtTenSevenThirtyMakesTheFiveCallsInOrder) {
  const double now = ny(2024, 3, 11, 10, 7) + 30;
  const double open = ny(2024, 3, 11, 9, 30);
  // Nine candles from 09:30. The 10:05 and 10:10 candles end after the 10:05 cut-off, which leaves
  // seven.
  Value bars = five_minute_bars(open, support_day());  // 09:30 to 10:10
  bars[0].set("complete", Value());                    // counts as complete here
  RecordingClient client;
  // The latest candle falls on the same day, so the window stays today's 04:00 to cut-off and
  // historical is false.
  client.answer("data_latest_intraday_time", Value::object({{"time", ny(2024, 3, 11, 10, 5)}}));
  client.answer_bars("data_get_intraday", bars);
  const Value result = read_five_minute_trends(client, kSupported, now, kBoth, kReference);

  const double four = ny(2024, 3, 11, 4);
  // The timeframe and session switch come first, then the latest-time probe, the history load and
  // the candle fetch, each with the window derived above.
  EXPECT_EQ(client.calls(),
            (std::vector<std::string>{
                "chart_set_timeframe {\"timeframe\": \"5\"}",
                "chart_set_session {\"session\": \"extended\"}",
                "data_latest_intraday_time {\"end\": " + time_text(now) + ", \"timeframe\": \"5\"}",
                "data_ensure_history {\"start\": " + time_text(four) +
                    ", \"session_name\": \"five-minute trendlines\"}",
                "data_get_intraday {\"start\": " + time_text(four) +
                    ", \"end\": " + time_text(ny(2024, 3, 11, 10, 5)) + ", \"timeframe\": \"5\"}"}));

  const Value& rising = result.at("ascending_support");
  EXPECT_EQ(rising.as_object().keys(),
            (std::vector<std::string>{"status", "levels", "date", "historical", "completed_bars",
                                      "from_time", "through_time"}));
  EXPECT_EQ(rising.at("date"), Value("2024-03-11"));
  EXPECT_EQ(rising.at("historical"), Value(false));
  // 09:30 to 10:00: the 10:05 candle is still forming. The 09:30 candle, whose `complete` is
  // null, counts here, but the finder leaves it out, and with it the first swing low.
  EXPECT_EQ(rising.at("completed_bars"), Value(7));
  EXPECT_EQ(rising.at("from_time"), bars[0].at("time"));
  EXPECT_EQ(rising.at("through_time"), bars[6].at("time"));
  EXPECT_EQ(statuses(result), "no_pattern/no_pattern");

  // The same candles with the first one plainly complete: a provisional ray through two lows.
  bars[0].as_object().erase("complete");
  RecordingClient again;
  again.answer("data_latest_intraday_time", Value::object({{"time", ny(2024, 3, 11, 10, 5)}}));
  again.answer_bars("data_get_intraday", bars);
  const Value found = read_five_minute_trends(again, kSupported, now, kBoth, kReference);
  EXPECT_EQ(statuses(found), "ok/no_pattern");
  const Value& levels = found.at("ascending_support").at("levels");
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].at("session_date"), Value("2024-03-11"));
  // session_date is added after the finder builds each level, so it is the last key.
  EXPECT_EQ(levels[0].as_object().keys().back(), "session_date");
  EXPECT_EQ(levels[0].at("state"), Value("provisional"));
  // The falling direction sees the same seven candles even though it finds nothing.
  EXPECT_EQ(found.at("descending_resistance").at("completed_bars"), Value(7));
}

// Each case fixes now and the latest candle time, then checks the day read, its 04:00 start, the
// cut-off and the historical flag. On Saturday the latest candle is Friday 19:55, an earlier day,
// so the window becomes Friday 04:00 to 20:00.
TEST(ReadFiveMinuteTrends, SessionDayAndWindowByCase) {
  struct Case {
    const char* name;
    double now;
    Value latest;     // answer time of data_latest_intraday_time
    double day_four;  // 04:00 of the day read
    double cutoff;
    bool historical;
    const char* date;
  } cases[] = {
      {"Saturday reads Friday", ny(2024, 3, 16, 12), Value(ny(2024, 3, 15, 19, 55)),
       ny(2024, 3, 15, 4), ny(2024, 3, 15, 20), true, "2024-03-15"},
      {"04:10 before today's first candle reads the day before", ny(2024, 3, 12, 4, 10),
       Value(ny(2024, 3, 11, 19, 55)), ny(2024, 3, 11, 4), ny(2024, 3, 11, 20), true,
       "2024-03-11"},
      {"21:30 on a trading day stops at 20:00", ny(2024, 3, 11, 21, 30),
       Value(ny(2024, 3, 11, 19, 55)), ny(2024, 3, 11, 4), ny(2024, 3, 11, 20), false,
       "2024-03-11"},
      {"no latest candle keeps today's window", ny(2024, 3, 11, 10, 2), Value(),
       ny(2024, 3, 11, 4), ny(2024, 3, 11, 10), false, "2024-03-11"},
      {"Monday after the change to daylight time", ny(2024, 3, 11, 4, 3),
       Value(ny(2024, 3, 8, 19, 55)), ny(2024, 3, 8, 4), ny(2024, 3, 8, 20), true,
       "2024-03-08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    client.answer("data_latest_intraday_time", Value::object({{"time", c.latest}}));
    // The day's rising support, from 10:00 of the day read; the fake also answers a candle at the
    // cut-off, which the reader leaves out.
    Value bars = five_minute_bars(c.day_four + 6 * 3600, support_day());
    // This candle starts at the cut-off and would end five minutes past it, so the time + 300 <=
    // cutoff test drops it.
    bars.push_back(bar(c.cutoff, 101, 102, 100, 101, 100000));
    client.answer_bars("data_get_intraday", bars);
    const Value result = read_five_minute_trends(client, kSupported, c.now, kBoth, kReference);
    ASSERT_EQ(client.calls().size(), 5u);
    EXPECT_EQ(client.calls()[3], "data_ensure_history {\"start\": " + time_text(c.day_four) +
                                     ", \"session_name\": \"five-minute trendlines\"}");
    EXPECT_EQ(client.calls()[4], "data_get_intraday {\"start\": " + time_text(c.day_four) +
                                     ", \"end\": " + time_text(c.cutoff) +
                                     ", \"timeframe\": \"5\"}");
    for (const char* direction : {"ascending_support", "descending_resistance"}) {
      const Value& r = result.at(direction);
      EXPECT_EQ(r.at("historical"), Value(c.historical));
      EXPECT_EQ(r.at("date"), Value(c.date));
      // In the no-latest case the cut-off is 10:00 (10:02 floored), so no candle of the day
      // finishes, and completed_bars is not checked.
      const long long expected_bars = c.day_four + 6 * 3600 + 9 * 300 <= c.cutoff ? 9 : 0;
      if (expected_bars == 0) continue;
      EXPECT_EQ(r.at("completed_bars"), Value(expected_bars));
    }
    const Value& rising = result.at("ascending_support");
    // Checked only when the ray is found; the stamp must name the day read, which can differ from
    // the day of now.
    if (rising.at("status") == Value("ok")) {
      EXPECT_EQ(rising.at("levels")[0].at("session_date"), Value(c.date));
      EXPECT_EQ(rising.at("levels")[0].at("independent_tests"), Value(3));
    }
  }
}

TEST(ReadFiveMinuteTrends, EmptyAndPatternlessDays) {
  const double now = ny(2024, 3, 11, 12);
  {
    RecordingClient client;
    // A null latest time keeps today's window. With no candles, both directions read no_trades,
    // with zero completed_bars and null from_time and through_time.
    client.answer("data_latest_intraday_time", Value::object({{"time", Value()}}));
    client.answer_bars("data_get_intraday", Value::list());
    const Value result = read_five_minute_trends(client, kSupported, now, kBoth, kReference);
    EXPECT_EQ(json_line(result.at("descending_resistance")),
              "{\"status\": \"no_trades\", \"levels\": [], \"date\": \"2024-03-11\", "
              "\"historical\": false, \"completed_bars\": 0, \"from_time\": null, "
              "\"through_time\": null}");
    EXPECT_EQ(statuses(result), "no_trades/no_trades");
  }
  {
    RecordingClient client;
    Value bars = Value::list();
    // Twelve flat candles from 09:30 to 10:25, all ending before the 12:00 cut-off.
    for (int k = 0; k < 12; ++k) bars.push_back(bar(ny(2024, 3, 11, 9, 30) + 300 * k, 10, 10.01, 9.99, 10, 1000));
    // An explicit false drops just this candle, leaving eleven, and the test expects no ray from
    // flat prices.
    bars[5].set("complete", false);
    client.answer_bars("data_get_intraday", bars);
    const Value result = read_five_minute_trends(client, kSupported, now, kBoth, kReference);
    EXPECT_EQ(statuses(result), "no_pattern/no_pattern");
    EXPECT_EQ(result.at("ascending_support").at("completed_bars"), Value(11));
  }
}

// The reader catches nothing, so pane and finder errors reach the test, and switches made before
// the error stay in place.
TEST(ReadFiveMinuteTrends, FailuresPassThroughAndLeaveThePaneSwitched) {
  const double now = ny(2024, 3, 11, 12);
  {
    RecordingClient client;
    // The fourth call fails. The recording still lists it, which is why four calls are expected.
    client.fail("data_ensure_history",
                "Full five-minute trendlines history did not load; previous levels were kept. "
                "Try Draw again.");
    try {
      read_five_minute_trends(client, kSupported, now, kBoth, kReference);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(),
                   "Full five-minute trendlines history did not load; previous levels were kept. "
                   "Try Draw again.");
    }
    // Nothing puts the pane back: the timeframe and session switches stand.
    ASSERT_EQ(client.calls().size(), 4u);
    EXPECT_EQ(client.calls()[0], "chart_set_timeframe {\"timeframe\": \"5\"}");
  }
  {
    // An invalid candle fails the read with the finder's message.
    RecordingClient client;
    // A close of 12 above the high of 11 makes this candle invalid, and the finder's error
    // propagates unchanged.
    client.answer_bars("data_get_intraday",
                       Value::list({bar(ny(2024, 3, 11, 10), 10, 11, 9, 12, 100)}));
    try {
      read_five_minute_trends(client, kSupported, now, kBoth, kReference);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid five-minute candle");
    }
  }
  {
    // A reference without a price is the caller's error.
    RecordingClient client;
    client.answer_bars("data_get_intraday", Value::list());
    // price is read only after the candle fetch, so the pane calls all happen before the missing
    // key throws.
    EXPECT_THROW(read_five_minute_trends(client, kSupported, now, kBoth, Value::object()),
                 KeyError);
  }
}

TEST(ReadFiveMinuteTrends, TickLadderOfTheReferenceReachesTheFinders) {
  // With a tick of 0.50 at these prices the anchors must lie a whole dollar apart: no ray.
  const double now = ny(2024, 3, 11, 12);
  RecordingClient client;
  client.answer_bars("data_get_intraday", five_minute_bars(ny(2024, 3, 11, 10), support_day()));
  Value reference = kReference.shallow_copy();
  // tick_size feeds PriceTicks, whose tick function both finders receive.
  reference.set("tick_size", 0.5);
  const Value result = read_five_minute_trends(client, kSupported, now, kBoth, reference);
  EXPECT_EQ(statuses(result), "no_pattern/no_pattern");
}

TEST(ReadAscendingSupport, NarrowsToTheRisingDirection) {
  const double now = ny(2024, 3, 11, 12);
  RecordingClient client;
  client.answer_bars("data_get_intraday", five_minute_bars(ny(2024, 3, 11, 10), support_day()));
  // kBoth is narrowed to the rising direction, and only its entry comes back.
  const Value result = read_ascending_support(client, kSupported, now, kBoth, kReference);
  EXPECT_EQ(result.at("status"), Value("ok"));
  RecordingClient idle;
  // Without ascending_support the narrowed set is empty, so the entry is "disabled" and the pane
  // is never called.
  EXPECT_EQ(read_ascending_support(idle, kSupported, now, {"descending_resistance"}, kReference)
                .at("status"),
            Value("disabled"));
  EXPECT_TRUE(idle.calls().empty());
}

}  // namespace
}  // namespace qv
