/*
 * Checks read_session_levels: the exact sequence of pane calls, each result's status, date, level
 * kinds and open, and how client and bar errors end the call. Scripted recording clients hand out
 * fixed bar lists. DayClient answers by the session whose history was requested last. A simulated
 * desktop runs the same read through a pane client. Instants are New York times on Monday 11 March
 * 2024 unless a test names another day.
 */
#include "worker/references/session_levels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/references/premarket_levels.h"
#include "worker/testing/recording_client.h"
#include "worker/testing/sim_desktop.h"
#include "worker/references/test_bars.h"

namespace qv {
namespace {

using testing::bar;
using testing::ny;
using testing::RecordingClient;

// Expected call lines as the clients record them: the call name, a space, then the arguments as
// one JSON line.
const char* const kTimeframe = "chart_set_timeframe {\"timeframe\": \"5\"}";
const char* const kExtended = "chart_set_session {\"session\": \"extended\"}";
const char* const kRegular = "chart_set_session {\"session\": \"regular\"}";
const char* const kBars = "data_get_ohlcv {\"count\": 500, \"summary\": false}";

// Formats the history call with json_line, so a start such as ny(2024, 3, 11, 4) appears as
// 1710144000.0, the form seen in the recorded calls.
std::string history(double start, const char* name) {
  return "data_ensure_history " +
         json_line(Value::object({{"start", start}, {"session_name", name}}));
}

// The reader looks only at `session` and `premarket_supported`; passing `supported` false forces
// the "unsupported" path.
Value snapshot(const char* session, bool supported = true) {
  return Value::object(
      {{"session", session}, {"overnight_supported", true}, {"premarket_supported", supported}});
}

// Extended-hours bars of a day: two premarket bars and one regular bar that the premarket ignores.
Value extended_bars(int y, int m, int d) {
  // The 06:00 bar supplies both premarket extremes, high 102 and low 98.5. The 09:30 bar's 200 and
  // 50 would replace them if the premarket counted it.
  return Value::list({bar(ny(y, m, d, 5, 0), 100, 101, 99, 100),
                      bar(ny(y, m, d, 6, 0), 100, 102, 98.5, 100),
                      bar(ny(y, m, d, 9, 30), 100, 200, 50, 100)});
}

// Regular-session bars: yesterday's last bar, then today's first six five-minute bars.
Value regular_bars(int y, int m, int d) {
  // Yesterday's 15:55 bar has high 300 and low 1, so it would set the day's extremes if today's
  // session included it.
  Value bars = Value::list({bar(ny(y, m, d - 1, 15, 55), 100, 300, 1, 100)});
  // Bar i starts at 09:30 + 5i with open 100 + i, high 101 + i and low 99 - i. At i = 5 (09:55)
  // the high is 106 and the low is 94; the open of bar 0 is 100.
  for (int i = 0; i < 6; ++i)
    bars.push_back(bar(ny(y, m, d, 9, 30 + 5 * i), 100 + i, 101 + i, 99 - i, 100 + i));
  return bars;
}

std::vector<std::string> kinds_of(const Value& levels) {
  std::vector<std::string> out;
  for (const Value& level : levels.as_list()) out.emplace_back(level.at("kind").as_string());
  return out;
}

// Adds every TODAY_TYPES kind, so the today's-session result is wanted.
KindSet with_today(KindSet kinds) {
  kinds.insert(TODAY_TYPES.begin(), TODAY_TYPES.end());
  return kinds;
}

TEST(ReadSessionLevels, BothPeriodsAtTenOnMondayMakeTheSevenCallsInOrder) {
  RecordingClient client;
  // The first bar read gets the extended bars and the second gets the regular ones, matching the
  // reader's premarket-then-today order.
  client.answer_bars("data_get_ohlcv", extended_bars(2024, 3, 11));
  client.answer_bars("data_get_ohlcv", regular_bars(2024, 3, 11));
  const KindSet enabled = with_today({"premarket_high", "premarket_low"});
  auto [premarket, today] =
      read_session_levels(client, snapshot("regular"), ny(2024, 3, 11, 10, 0), enabled);

  // The starts are ny(2024, 3, 11, 4) and ny(2024, 3, 11, 9, 30). The switch back to regular
  // follows the premarket read even though the snapshot already said regular.
  EXPECT_EQ(
      client.calls(),
      (std::vector<std::string>{
          "chart_set_timeframe {\"timeframe\": \"5\"}",
          "chart_set_session {\"session\": \"extended\"}",
          "data_ensure_history {\"start\": 1710144000.0, \"session_name\": \"premarket\"}",
          "data_get_ohlcv {\"count\": 500, \"summary\": false}",
          "chart_set_session {\"session\": \"regular\"}",
          "data_ensure_history {\"start\": 1710163800.0, \"session_name\": \"regular-session\"}",
          "data_get_ohlcv {\"count\": 500, \"summary\": false}"}));

  const long long t6 = static_cast<long long>(ny(2024, 3, 11, 6, 0));
  // Both premarket records carry the 06:00 time, and "date" sits between status and levels as
  // dated_form lays it out.
  EXPECT_EQ(
      json_line(premarket),
      "{\"status\": \"ok\", \"date\": \"2024-03-11\", \"levels\": [{\"price\": 102, \"time\": " +
          std::to_string(t6) +
          ", \"kind\": \"premarket_high\", \"description\": \"PM high\"}, {\"price\": 98.5, "
          "\"time\": " +
          std::to_string(t6) + ", \"kind\": \"premarket_low\", \"description\": \"PM low\"}]}");
  EXPECT_EQ(today.at("status").as_string(), "ok");
  EXPECT_EQ(today.at("date").as_string(), "2024-03-11");
  EXPECT_EQ(kinds_of(today.at("levels")),
            (std::vector<std::string>{"day_high", "day_low", "day_open", "or5_high", "or5_low",
                                      "or15_high", "or15_low"}));
  // Yesterday's bar is not part of today's session.
  EXPECT_EQ(today.at("levels").at(0u).at("price"), Value(106));
  // `open` is added after the keys dated_form created, so it comes last.
  EXPECT_EQ(today.as_object().keys(),
            (std::vector<std::string>{"status", "date", "levels", "open"}));
  // The open is the day_open record itself, third in the list, with the 09:30 bar's open of 100.
  EXPECT_EQ(today.at("open"), today.at("levels").at(2u));
  EXPECT_EQ(today.at("open").at("price"), Value(100));
}

// Answers each bar read with the bars of the period whose history was asked for last, as a pane
// switched between the extended and the regular session would.
class DayClient : public RecordingClient {
 public:
  // The base call still records the call. The flag then follows the last data_ensure_history, so
  // the reply depends on call order rather than on a queue of answers.
  Value call(std::string_view name, const Value& arguments) override {
    Value out = RecordingClient::call(name, arguments);
    if (name == "data_ensure_history")
      premarket_ = arguments.at("session_name") == Value("premarket");
    if (name == "data_get_ohlcv")
      return Value::object(
          {{"bars", premarket_ ? extended_bars(2024, 3, 11) : regular_bars(2024, 3, 11)}});
    return out;
  }

 private:
  bool premarket_ = false;
};

// One scenario: the reader's inputs, the exact calls expected, and each result's status and level
// kinds.
struct StatusCase {
  const char* name;
  Value snapshot;
  double now;
  KindSet enabled;
  std::vector<std::string> calls;
  const char* premarket_status;
  std::vector<std::string> premarket_kinds;
  const char* today_status;
  std::vector<std::string> today_kinds;
  // kNoOpen means no `open` key, kNullOpen means `open` is null, and kOpen means `open` is the
  // 09:30 day_open record.
  enum { kNoOpen, kNullOpen, kOpen } open;
};

TEST(ReadSessionLevels, StatusesAndCallsByCase) {
  // Premarket start 04:00 and regular start 09:30 of the test day.
  const double pm = ny(2024, 3, 11, 4), rth = ny(2024, 3, 11, 9, 30);
  const std::vector<std::string> none;
  // The calls made when both periods are due on a pane that starts on regular.
  const std::vector<std::string> both_reads = {
      kTimeframe, kExtended, history(pm, "premarket"),
      kBars,      kRegular,  history(rth, "regular-session"),
      kBars};
  const KindSet all = with_today({"premarket_high", "premarket_low"});
  // The cases cover periods not wanted (no calls), not supported, not yet begun, and begun. At
  // 07:00 only the premarket is due, so today stays "not_started" with no regular read. At 09:30
  // exactly, today's session is due and yields only day high, low and open. With only opening_gap
  // or or15_high enabled, today's status is "ok" from the unfiltered levels while its list is
  // empty; the open is present at 10:00 and null at 09:40. A 24h pane is switched to extended; an
  // extended pane is not.
  const StatusCase cases[] = {
      {"structure kinds only",
       snapshot("regular"),
       ny(2024, 3, 11, 11),
       {"support", "round_number"},
       none,
       "disabled",
       {},
       "disabled",
       {},
       StatusCase::kNoOpen},
      {"premarket low only at 11:00",
       snapshot("regular"),
       ny(2024, 3, 11, 11),
       {"premarket_low"},
       {kTimeframe, kExtended, history(pm, "premarket"), kBars},
       "ok",
       {"premarket_low"},
       "disabled",
       {},
       StatusCase::kNoOpen},
      {"unsupported",
       snapshot("regular", false),
       ny(2024, 3, 11, 11),
       {"premarket_high", "day_high"},
       none,
       "unsupported",
       {},
       "unsupported",
       {},
       StatusCase::kNoOpen},
      {"unsupported open only",
       snapshot("regular", false),
       ny(2024, 3, 11, 11),
       {"day_open"},
       none,
       "disabled",
       {},
       "unsupported",
       {},
       StatusCase::kNoOpen},
      {"03:30",
       snapshot("regular"),
       ny(2024, 3, 11, 3, 30),
       all,
       none,
       "not_started",
       {},
       "not_started",
       {},
       StatusCase::kNoOpen},
      {"07:00",
       snapshot("regular"),
       ny(2024, 3, 11, 7),
       all,
       {kTimeframe, kExtended, history(pm, "premarket"), kBars},
       "ok",
       {"premarket_high", "premarket_low"},
       "not_started",
       {},
       StatusCase::kNoOpen},
      {"09:30 exactly",
       snapshot("regular"),
       rth,
       all,
       both_reads,
       "ok",
       {"premarket_high", "premarket_low"},
       "ok",
       {"day_high", "day_low", "day_open"},
       StatusCase::kOpen},
      {"opening gap only at 10:00",
       snapshot("regular"),
       ny(2024, 3, 11, 10),
       {"opening_gap"},
       {kTimeframe, history(rth, "regular-session"), kBars},
       "disabled",
       {},
       "ok",
       {},
       StatusCase::kOpen},
      {"or15 high at 09:40",
       snapshot("extended"),
       ny(2024, 3, 11, 9, 40),
       {"or15_high"},
       {kTimeframe, kRegular, history(rth, "regular-session"), kBars},
       "disabled",
       {},
       "ok",
       {},
       StatusCase::kNullOpen},
      {"24h pane reads the premarket on extended",
       snapshot("24h"),
       ny(2024, 3, 11, 8),
       {"premarket_high"},
       {kTimeframe, kExtended, history(pm, "premarket"), kBars},
       "ok",
       {"premarket_high"},
       "disabled",
       {},
       StatusCase::kNoOpen},
      {"extended pane keeps its session",
       snapshot("extended"),
       ny(2024, 3, 11, 8),
       {"premarket_high"},
       {kTimeframe, history(pm, "premarket"), kBars},
       "ok",
       {"premarket_high"},
       "disabled",
       {},
       StatusCase::kNoOpen},
  };
  for (const StatusCase& c : cases) {
    // A fresh client per case, so each call list starts empty.
    DayClient client;
    auto [premarket, today] = read_session_levels(client, c.snapshot, c.now, c.enabled);
    EXPECT_EQ(client.calls(), c.calls) << c.name;
    EXPECT_EQ(premarket.at("status").as_string(), c.premarket_status) << c.name;
    EXPECT_EQ(kinds_of(premarket.at("levels")), c.premarket_kinds) << c.name;
    EXPECT_EQ(today.at("status").as_string(), c.today_status) << c.name;
    EXPECT_EQ(kinds_of(today.at("levels")), c.today_kinds) << c.name;
    // Only a dated result carries the date, and both carry the same one.
    for (const Value* r : {&premarket, &today}) {
      const std::string status(r->at("status").as_string());
      const bool dated = status != "disabled" && status != "unsupported";
      EXPECT_EQ(r->contains("date"), dated) << c.name;
      if (dated) {
        EXPECT_EQ(r->at("date").as_string(), "2024-03-11") << c.name;
      }
    }
    // Only today's result can have an `open` key.
    EXPECT_FALSE(premarket.contains("open")) << c.name;
    switch (c.open) {
      case StatusCase::kNoOpen:
        EXPECT_FALSE(today.contains("open")) << c.name;
        break;
      case StatusCase::kNullOpen:
        EXPECT_TRUE(today.at("open").is_null()) << c.name;
        break;
      case StatusCase::kOpen:
        EXPECT_EQ(today.at("open").at("kind").as_string(), "day_open") << c.name;
        EXPECT_EQ(today.at("open").at("time"),
                  Value(static_cast<long long>(ny(2024, 3, 11, 9, 30))))
            << c.name;
        break;
    }
  }
}

// The two results, down to their level lists, are separate containers, so setting fields on one
// leaves the other as it was.
TEST(ReadSessionLevels, DisabledAndUnsupportedFormsAreSeparateRecords) {
  RecordingClient client;
  auto [premarket, today] =
      read_session_levels(client, snapshot("regular"), ny(2024, 3, 11, 11), {});
  EXPECT_EQ(json_line(premarket), "{\"status\": \"disabled\", \"levels\": []}");
  EXPECT_FALSE(premarket.same_container(today));
  EXPECT_FALSE(premarket.at("levels").same_container(today.at("levels")));
  // The client is reused because neither read reaches the pane: first no kind is wanted, then the
  // premarket is unsupported.
  auto [pm2, today2] = read_session_levels(client, snapshot("regular", false), ny(2024, 3, 11, 11),
                                           {"premarket_low", "or5_low"});
  EXPECT_EQ(json_line(today2), "{\"status\": \"unsupported\", \"levels\": []}");
  EXPECT_FALSE(pm2.same_container(today2));
}

// 16 March 2024 is a Saturday. The reader applies no weekday check, so at 11:00 both periods are
// due and both are read.
TEST(ReadSessionLevels, SaturdayReadsBothPeriodsAndFindsNoTrades) {
  RecordingClient client;
  client.answer_bars("data_get_ohlcv", Value::list());
  client.answer_bars("data_get_ohlcv", Value::list());
  auto [premarket, today] = read_session_levels(client, snapshot("regular"), ny(2024, 3, 16, 11),
                                                with_today({"premarket_high"}));
  // Seven calls, the same sequence as a weekday with both periods due.
  EXPECT_EQ(client.calls().size(), 7u);
  EXPECT_EQ(json_line(premarket),
            "{\"status\": \"no_trades\", \"date\": \"2024-03-16\", \"levels\": []}");
  // Empty bars leave both statuses at "no_trades". Today still gets `open`, which is null because
  // the empty day has no day_open record.
  EXPECT_EQ(
      json_line(today),
      "{\"status\": \"no_trades\", \"date\": \"2024-03-16\", \"levels\": [], \"open\": null}");
}

// Errors from the client or from the bar checks leave read_session_levels at once and reach the
// caller with their own type and text.
TEST(ReadSessionLevels, ErrorsEndTheCall) {
  const KindSet all = with_today({"premarket_high", "premarket_low"});
  {
    RecordingClient client;
    // Makes the history call throw RuntimeError with this text.
    client.fail("data_ensure_history",
                "Full premarket history did not load; previous levels were kept. Try Draw again.");
    try {
      read_session_levels(client, snapshot("regular"), ny(2024, 3, 11, 10), all);
      FAIL() << "expected the history error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(
          e.what(),
          "Full premarket history did not load; previous levels were kept. Try Draw again.");
    }
    // The failing call is recorded, and nothing follows it.
    EXPECT_EQ(client.calls(), (std::vector<std::string>{kTimeframe, kExtended,
                                                        history(ny(2024, 3, 11, 4), "premarket")}));
  }
  {
    RecordingClient client;
    // Its low 2 is above its high 1, so the premarket bars are rejected with ValueError before the
    // regular session is touched.
    client.answer_bars("data_get_ohlcv", Value::list({bar(ny(2024, 3, 11, 5), 1, 1, 2, 1)}));
    EXPECT_THROW(read_session_levels(client, snapshot("regular"), ny(2024, 3, 11, 10), all),
                 ValueError);
    EXPECT_EQ(client.calls().size(), 4u);  // the regular session is never read
  }
  {
    RecordingClient client;
    client.answer_bars("data_get_ohlcv", extended_bars(2024, 3, 11));
    // Valid premarket bars are followed by an invalid regular bar, so the error comes from the
    // second read and names the regular session.
    client.answer_bars("data_get_ohlcv", Value::list({bar(ny(2024, 3, 11, 9, 30), 1, 1, 2, 1)}));
    try {
      read_session_levels(client, snapshot("regular"), ny(2024, 3, 11, 10), all);
      FAIL() << "expected the bar error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid regular-session OHLC bar");
    }
  }
}

// At 10:00 both periods are due, so the reader must move a daily, regular pane to five-minute bars
// and through both sessions.
TEST(ReadSessionLevelsOnSimulatedDesktop, TenOnMondayReadsBothPeriodsThroughThePaneClient) {
  // A daily chart on the regular session at 10:00 New York on Monday 11 March 2024.
  testing::SimDesktop desktop({"seed=7", "end_date=2024-03-11", "as_of=10:00", "session=regular",
                               "resolution=D", "daily_days=30", "five_days=3"});
  testing::SimPane pane(desktop);
  // Taken before the read, as read_session_levels expects.
  const Value snapshot = pane.peek("session_snapshot");
  ASSERT_EQ(snapshot.at("session"), Value("regular"));
  ASSERT_TRUE(snapshot.at("premarket_supported").truthy());

  const double now = ny(2024, 3, 11, 10, 0);
  auto [premarket, today] =
      read_session_levels(pane, snapshot, now, with_today({"premarket_high", "premarket_low"}));

  EXPECT_EQ(
      pane.calls(),
      (std::vector<std::string>{
          "chart_set_timeframe {\"timeframe\": \"5\"}",
          "chart_set_session {\"session\": \"extended\"}",
          "data_ensure_history {\"start\": 1710144000.0, \"session_name\": \"premarket\"}",
          "data_get_ohlcv {\"count\": 500, \"summary\": false}",
          "chart_set_session {\"session\": \"regular\"}",
          "data_ensure_history {\"start\": 1710163800.0, \"session_name\": \"regular-session\"}",
          "data_get_ohlcv {\"count\": 500, \"summary\": false}"}));

  // The levels are those of the scenario's own bars.
  const Value& extended = desktop.bars("5", "extended");
  // The expected premarket extremes come from the scenario's extended bars between 04:00 and the
  // 09:30 open.
  const double pm_start = ny(2024, 3, 11, 4), open = ny(2024, 3, 11, 9, 30);
  const auto pm_high = testing::scenario_extreme(extended, pm_start, open, true);
  const auto pm_low = testing::scenario_extreme(extended, pm_start, open, false);
  EXPECT_EQ(premarket.at("status"), Value("ok"));
  ASSERT_EQ(kinds_of(premarket.at("levels")),
            (std::vector<std::string>{"premarket_high", "premarket_low"}));
  EXPECT_EQ(premarket.at("levels").at(0u).at("price"), pm_high.first);
  EXPECT_EQ(premarket.at("levels").at(0u).at("time"), pm_high.second);
  EXPECT_EQ(premarket.at("levels").at(1u).at("price"), pm_low.first);
  EXPECT_EQ(premarket.at("levels").at(1u).at("time"), pm_low.second);

  const auto day_high = testing::scenario_extreme(extended, open, now + 1, true, true);
  const auto day_low = testing::scenario_extreme(extended, open, now + 1, false, true);
  EXPECT_EQ(today.at("status"), Value("ok"));
  EXPECT_EQ(today.at("date"), Value("2024-03-11"));
  ASSERT_EQ(kinds_of(today.at("levels")),
            (std::vector<std::string>{"day_high", "day_low", "day_open", "or5_high", "or5_low",
                                      "or15_high", "or15_low"}));
  EXPECT_EQ(today.at("levels").at(0u).at("price"), day_high.first);
  EXPECT_EQ(today.at("levels").at(0u).at("time"), day_high.second);
  EXPECT_EQ(today.at("levels").at(1u).at("price"), day_low.first);
  // The open record is the 09:30 bar.
  EXPECT_EQ(today.at("open").at("time"), Value(open));

  // The reader leaves the pane on five-minute bars of the regular session.
  EXPECT_EQ(pane.peek("session_snapshot").get("session"), Value("regular"));
  // The chart that started daily now shows five-minute bars; the reader sets this timeframe and
  // does not restore the old one.
  EXPECT_EQ(pane.peek("chart_get_state").get("resolution"), Value("5"));
}

}  // namespace
}  // namespace qv
