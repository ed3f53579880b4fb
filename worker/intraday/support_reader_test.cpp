/*
 * Tests read_support_holds against a recording client with scripted answers. They check the exact
 * sequence of client calls, the chosen session day and window, the filtering of incomplete and
 * out-of-window bars, the tick rule and the passing on of errors. A final test runs the reader
 * against a simulated desktop pane. Expected levels come from running support_zones directly on
 * the bars the reader should keep, so the finder's own rules enter only through that comparison.
 */
#include "worker/intraday/support_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/numbers.h"
#include "worker/intraday/intraday_test_support.h"
#include "worker/intraday/support_zones.h"
#include "worker/testing/recording_client.h"
#include "worker/testing/sim_desktop.h"

namespace qv {
namespace {

using intraday_testing::bar;
using intraday_testing::ny;
using qv::testing::RecordingClient;

// Holds "support_zone" plus one other kind; the disabled case keeps only the other one.
const KindSet kEnabled{"support_zone", "day_high"};
const Value kSupported = Value::object({{"premarket_supported", true}});
// Reference price 99.0 with a fixed tick of 0.01, used unless a case supplies its own reference.
const Value kReference = Value::object({{"price", 99.0}, {"tick_size", 0.01}});

// A session day with a 04:00 bar and two support holds at 10:01 and 10:04 (confirmed 10:02 and
// 10:05), then quiet minutes to 10:06.
Value hold_day(const CivilDate& date) {
  // Seven one-minute rows starting at 10:00; each row's close is passed as both the first and the
  // last price of its bar.
  const double ten = ny_epoch(date, 10, 0, 0);
  struct Row {
    double low, high, close;
  } rows[] = {{99.90, 100.00, 99.95}, {98.80, 99.50, 99.00}, {99.10, 99.70, 99.52},
              {98.70, 99.65, 98.71},  {98.60, 99.20, 98.65}, {99.00, 99.40, 99.30},
              {99.20, 99.60, 99.50}};
  // The leading 04:00 bar sits at the window start, so the day holds eight bars, the count the
  // full-window cases expect.
  Value bars = Value::list({bar(ny_epoch(date, 4, 0, 0), 99.9, 100.0, 99.9, 99.95)});
  for (int i = 0; i < 7; ++i)
    bars.push_back(bar(ten + 60 * i, rows[i].close, rows[i].high, rows[i].low, rows[i].close));
  return bars;
}

// Numbers in the expected call strings are written with py_repr.
std::string num(double x) { return py_repr(x); }

// The five client calls of a full read, in order. `moment` here is the caller's now, because the
// latest-time request is made before any switch to an earlier day.
std::vector<std::string> full_calls(double moment, double start, double cutoff) {
  return {"chart_set_timeframe {\"timeframe\": \"1\"}",
          "chart_set_session {\"session\": \"extended\"}",
          "data_latest_intraday_time {\"end\": " + num(moment) + "}",
          "data_ensure_history {\"start\": " + num(start) +
              ", \"session_name\": \"one-minute intraday\"}",
          "data_get_intraday {\"start\": " + num(start) + ", \"end\": " + num(cutoff) + "}"};
}

// Each case would also fail a later check, so together they show the order of precedence; no case
// may record any client call.
TEST(ReadSupportHolds, EarlyResultsTouchNothing) {
  struct Case {
    const char* name;
    KindSet enabled;
    Value session;
    double now;
    const char* status;
  } cases[] = {
      {"disabled wins over unsupported", {"day_high"}, Value::object({{"premarket_supported", false}}),
       ny(2024, 6, 12, 3, 0), "disabled"},
      {"unsupported wins over not started", kEnabled, Value::object({{"premarket_supported", false}}),
       ny(2024, 6, 12, 3, 0), "unsupported"},
      {"before 04:00 on any day", kEnabled, kSupported, ny(2024, 6, 15, 3, 30), "not_started"},
  };
  // The third case is on a weekend day, which shows the start check does not depend on the
  // weekday.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    const Value result = read_support_holds(client, c.session, c.now, c.enabled, kReference);
    // An early result holds exactly `status` and `levels`, in that order.
    EXPECT_EQ(json_line(result), "{\"status\": \"" + std::string(c.status) + "\", \"levels\": []}");
    EXPECT_TRUE(client.calls().empty());
  }
}

TEST(ReadSupportHolds, SessionDayAndWindow) {
  const CivilDate wed{2024, 6, 12};
  const CivilDate fri{2024, 6, 14};
  // Each case scripts the latest-bar answer and the bars the client returns, then states the
  // expected day, window, moment handed to the finder, and count of kept bars.
  struct Case {
    const char* name;
    double now;
    Value latest;          // answer of data_latest_intraday_time
    Value bars;            // answer of data_get_intraday
    const char* status;
    const char* date;
    bool historical;
    double start;          // expected window start
    double moment;         // expected session moment handed on
    double cutoff;
    long long completed;
  } cases[] = {
      {"today at 11:15:40: up to the 11:14 bar", ny(2024, 6, 12, 11, 15, 40),
       Value((long long)ny(2024, 6, 12, 11, 15)), hold_day(wed), "ok", "2024-06-12", false,
       ny(2024, 6, 12, 4), ny(2024, 6, 12, 11, 15, 40), ny(2024, 6, 12, 11, 15), 8},
      {"today at 22:00: the cut-off is 20:00", ny(2024, 6, 12, 22), Value((long long)ny(2024, 6, 12, 19, 59)),
       hold_day(wed), "ok", "2024-06-12", false, ny(2024, 6, 12, 4), ny(2024, 6, 12, 22),
       ny(2024, 6, 12, 20), 8},
      {"Saturday 10:00 reads Friday to 20:00", ny(2024, 6, 15, 10), Value((long long)ny(2024, 6, 14, 19, 59)),
       hold_day(fri), "ok", "2024-06-14", true, ny(2024, 6, 14, 4), ny(2024, 6, 14, 20),
       ny(2024, 6, 14, 20), 8},
      {"DST Sunday reads Friday", ny(2024, 3, 10, 10), Value((long long)ny(2024, 3, 8, 19, 59)),
       hold_day({2024, 3, 8}), "ok", "2024-03-08", true, ny(2024, 3, 8, 4), ny(2024, 3, 8, 20),
       ny(2024, 3, 8, 20), 8},
      {"04:00:30 with today's first bar: cut-off 04:00, nothing read", ny(2024, 6, 12, 4, 0, 30),
       Value((long long)ny(2024, 6, 12, 4)), Value::list({bar(ny(2024, 6, 12, 4), 10, 10, 10, 10)}),
       "no_trades", "2024-06-12", false, ny(2024, 6, 12, 4), ny(2024, 6, 12, 4, 0, 30),
       ny(2024, 6, 12, 4), 0},
      {"04:00:30 without it: the previous day", ny(2024, 6, 12, 4, 0, 30),
       Value((long long)ny(2024, 6, 11, 19, 59)), Value::list({bar(ny(2024, 6, 11, 9), 10, 10, 10, 10)}),
       "no_pattern", "2024-06-11", true, ny(2024, 6, 11, 4), ny(2024, 6, 11, 20), ny(2024, 6, 11, 20), 1},
      {"no intraday bar at all: stays on today", ny(2024, 6, 12, 11), Value(), Value::list(),
       "no_trades", "2024-06-12", false, ny(2024, 6, 12, 4), ny(2024, 6, 12, 11), ny(2024, 6, 12, 11), 0},
  };
  // At 11:15:40 the cutoff is 11:15, so all eight bars up to 10:06 are kept. A latest bar on an
  // earlier date moves both the moment and the cutoff to 20:00 of that date, including across the
  // clock change. At 04:00:30 with a 04:00 bar the cutoff of 04:00 excludes that bar, giving
  // "no_trades". A null latest time keeps today.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    // The scripted answer carries a `time` key, which is null in the last case.
    client.answer("data_latest_intraday_time", Value::object({{"time", c.latest}}));
    client.answer_bars("data_get_intraday", c.bars);
    const Value result = read_support_holds(client, kSupported, c.now, kEnabled, kReference);
    // The call log shows the latest-time request receives the original now even when the day is
    // switched.
    EXPECT_EQ(client.calls(), full_calls(c.now, c.start, c.cutoff));
    // The key order of the result is part of its contract.
    EXPECT_EQ(result.as_object().keys(),
              (std::vector<std::string>{"status", "levels", "date", "historical", "completed_bars",
                                        "from_time", "through_time"}));
    EXPECT_EQ(result.at("status").as_string(), c.status);
    EXPECT_EQ(result.at("date").as_string(), c.date);
    EXPECT_EQ(result.at("historical").as_bool(), c.historical);
    EXPECT_EQ(result.at("completed_bars").as_int(), c.completed);
    // The finder saw the same moment: its zones match a direct run on the kept bars.
    Value kept = Value::list();
    // Rebuilds the kept bars with the reader's [start, cutoff) rule, for a direct comparison.
    for (const Value& b : c.bars.as_list())
      if (b.at("time").as_number() >= c.start && b.at("time").as_number() < c.cutoff) kept.push_back(b);
    // A direct finder run on the same bars and moment; matching end_time values show the reader
    // handed on the same moment.
    const Value direct = support_zones(kept, 99.0, c.moment);
    ASSERT_EQ(result.at("levels").size(), direct.size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
      const Value& level = result.at("levels").at(i);
      EXPECT_EQ(level.at("session_date").as_string(), c.date);
      // session_date is appended after the finder's own keys.
      EXPECT_EQ(level.as_object().keys().back(), "session_date");
      EXPECT_EQ(level.at("end_time"), direct.at(i).at("end_time"));
    }
    // The count and the endpoints come from the kept list; with no bar kept, both times are null.
    if (c.completed > 0) {
      EXPECT_EQ(result.at("from_time"), kept.at(0u).at("time"));
      EXPECT_EQ(result.at("through_time"), kept.at(kept.size() - 1).at("time"));
    } else {
      EXPECT_TRUE(result.at("from_time").is_null());
      EXPECT_TRUE(result.at("through_time").is_null());
    }
  }
}

TEST(ReadSupportHolds, IncompleteBarsTicksAndErrors) {
  const CivilDate wed{2024, 6, 12};
  // With a latest bar at 11:59 the day stays today and the cutoff is 12:00, so every hold_day bar
  // lies inside the window.
  const double now = ny(2024, 6, 12, 12);
  auto run = [&](Value bars, const Value& reference) {
    RecordingClient client;
    client.answer("data_latest_intraday_time", Value::object({{"time", (long long)ny(2024, 6, 12, 11, 59)}}));
    client.answer_bars("data_get_intraday", std::move(bars));
    return read_support_holds(client, kSupported, now, kEnabled, reference);
  };

  // A bar marked incomplete is neither handed on nor counted; here it is the second hold's
  // confirming bar, so the zone disappears too.
  Value bars = hold_day(wed);
  // Index 6 is the 10:05 row, which the fixture comment gives as the second hold's confirming bar.
  bars.at(6u).set("complete", false);
  const Value partial = run(bars, kReference);
  // Seven of the eight bars remain, and without the confirmation no zone is found.
  EXPECT_EQ(partial.at("completed_bars").as_int(), 7);
  EXPECT_EQ(partial.at("status").as_string(), "no_pattern");

  // The tick rule of the reference: a readable ladder decides, an unreadable one falls back to
  // 0.01 (the drawn high is the highest trough plus the padding, here the larger tick).
  struct TickCase {
    const char* name;
    Value reference;
    double zone_high;
  } ticks[] = {
      {"no tick size: 0.01", Value::object({{"price", 99.0}}), 98.80 + 0.001 * 98.80},
      {"a ladder of 0.2", Value::object({{"price", 99.0}, {"variable_tick_size", "0.2 1000 0.2"}}),
       98.80 + 0.2},
      {"an unreadable ladder", Value::object({{"price", 99.0}, {"variable_tick_size", "x"}}),
       98.80 + 0.001 * 98.80},
  };
  // The expected highs show padding of 0.001 × 98.80 = 0.0988 with a tick of 0.01, and 0.2 with
  // the 0.2 ladder.
  for (const TickCase& t : ticks) {
    SCOPED_TRACE(t.name);
    const Value result = run(hold_day(wed), t.reference);
    // Exactly one zone forms from the two holds in every tick case.
    ASSERT_EQ(result.at("levels").size(), 1u);
    EXPECT_EQ(result.at("levels").at(0u).at("zone").at("high").as_number(), t.zone_high);
  }

  // Chart and bar errors pass on unchanged; one malformed bar fails the read.
  RecordingClient limited;
  // The scripted failure surfaces as a RuntimeError whose message reaches the caller unchanged.
  limited.fail("data_get_intraday", "Intraday candle limit exceeded");
  try {
    read_support_holds(limited, kSupported, now, kEnabled, kReference);
    // Reached only if the read returned instead of throwing.
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Intraday candle limit exceeded");
  }
  Value broken = hold_day(wed);
  // Index 3 is the 10:02 row, whose low is 99.10; a high of 90.0 below it makes the candle
  // invalid.
  broken.at(3u).set("high", 90.0);
  EXPECT_THROW(
      {
        try {
          run(broken, kReference);
        } catch (const ValueError& e) {
          EXPECT_EQ(std::string(e.what()), "Invalid one-minute OHLC candle");
          throw;
        }
      },
      ValueError);
}

// Through the real MCP and pane clients on the simulated desktop: a Draw on the Sunday of the March
// DST change reads the whole extended session of Friday (04:00 to 20:00) in one read. The simulated
// extended hours have minutes without trades, so the read holds several hundred bars, all of them.
TEST(ReadSupportHoldsOnSimulatedDesktop, WeekendReadsFridaysFullSession) {
  // The scenario's last day is the Friday that the Sunday Draw below must fall back to.
  qv::testing::SimDesktop desktop({"seed=5", "end_date=2024-03-08", "as_of=20:00", "minute_days=2",
                                   "five_days=2", "daily_days=20"});
  qv::testing::SimPane pane(desktop);
  const Value snapshot = pane.peek("session_snapshot");
  // The extra half second shows the latest-time request receives now unrounded, while the
  // historical window is still Friday 04:00 to 20:00.
  const double now = ny(2024, 3, 10, 10, 0, 0) + 0.5;
  const Value& minutes = desktop.bars("1", "extended");
  const double friday_four = ny(2024, 3, 8, 4);
  const double friday_eight = ny(2024, 3, 8, 20);
  Value expected_bars = Value::list();
  // Raw rows are lists of time, open, high and low, close and volume, and null rows are skipped.
  // Rows inside Friday's window are turned into the bar objects the reader should return.
  for (const Value& b : minutes.as_list()) {
    if (b.is_null()) continue;
    const double t = b.at(0u).as_number();
    if (t >= friday_four && t < friday_eight)
      expected_bars.push_back(Value::object({{"time", b.at(0u)}, {"open", b.at(1u)}, {"high", b.at(2u)},
                                             {"low", b.at(3u)}, {"close", b.at(4u)}, {"volume", b.at(5u)}}));
  }
  // More than 500 bars shows that the whole session comes back in one read.
  ASSERT_GT(expected_bars.size(), 500u);
  const double last_close = expected_bars.at(expected_bars.size() - 1).at("close").as_number();
  // The reference price is the last close in the window.
  const Value reference = Value::object({{"price", last_close}, {"tick_size", 0.01}});

  const Value result = read_support_holds(pane, snapshot, now, kEnabled, reference);
  EXPECT_EQ(pane.calls(), full_calls(now, friday_four, friday_eight));
  EXPECT_EQ(result.at("date").as_string(), "2024-03-08");
  EXPECT_TRUE(result.at("historical").as_bool());
  EXPECT_EQ(result.at("completed_bars").as_int(), static_cast<long long>(expected_bars.size()));
  EXPECT_EQ(result.at("from_time"), expected_bars.at(0u).at("time"));
  EXPECT_EQ(result.at("through_time"), expected_bars.at(expected_bars.size() - 1).at("time"));
  // The same zones as the finder gives on the scenario's own bars.
  const Value direct = support_zones(expected_bars, last_close, friday_eight);
  // Compares the first level's holds, or null on both sides when no level exists.
  EXPECT_EQ(json_line(result.at("levels").size() ? result.at("levels").at(0u).at("holds") : Value()),
            json_line(direct.size() ? direct.at(0u).at("holds") : Value()));
  EXPECT_EQ(result.at("levels").size(), direct.size());
  // The expected status follows the reader's rule: "ok" with levels, otherwise "no_pattern", since
  // bars were kept.
  EXPECT_EQ(result.at("status").as_string(), direct.size() ? "ok" : "no_pattern");
  // The reader leaves the pane on one-minute bars of the extended session.
  const Value after = pane.peek("session_snapshot");
  EXPECT_EQ(after.at("session"), Value("extended"));
  const Value state = pane.peek("chart_get_state");
  EXPECT_EQ(state.at("resolution"), Value("1"));
}

}  // namespace
}  // namespace qv
