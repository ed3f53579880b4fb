// The pane client and its tools against the simulated desktop, through the real stand-in MCP
// server: binding, the pane check, readiness, every chart, data and drawing tool with its limits,
// and what the page journal records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/startup/mcp_client.h"
#include "worker/startup/pane_client.h"
#include "worker/startup/testdata/sim_harness.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_sim::SimDesktop;

const char* const kUrl = "https://www.tradingview.com/chart/ACME1/";
const char* const kTarget = "TAB1";
constexpr double kDay = 1797345000;        // 2026-12-15 09:30 New York
constexpr double kFour = kDay - 5.5 * 3600;  // 04:00 New York that day

Value bar(double time, double price, Value volume = 1000) {
  return Value::list({time, price, price + 0.5, price - 0.5, price + 0.25, volume});
}

// `count` bars `step` seconds apart from `start`.
Value bars_from(double start, int count, double step, double price = 27.0) {
  Value out = Value::list();
  for (int i = 0; i < count; ++i) out.push_back(bar(start + i * step, price + (i % 7) * 0.01));
  return out;
}

Value symbol_entry(const std::string& name, Value bars) {
  return Value::object(
      {{"symbol_info",
        Value::object({{"name", name},
                       {"type", "stock"},
                       {"timezone", "America/New_York"},
                       {"minmov", 1},
                       {"pricescale", 100},
                       {"subsessions", Value::list({Value::object({{"id", "regular"}}),
                                                    Value::object({{"id", "extended"}})})}})},
       {"quote", Value::object({{"original_name", "NASDAQ:" + name},
                                {"current_session", "market"},
                                {"last_price", 27.98},
                                {"lp_time", kDay + 8000},
                                {"regular_close_time", kDay + 6.5 * 3600},
                                {"minmov", 1},
                                {"pricescale", 100}})},
       {"bars", bars}});
}

// Two panes of one tab showing NASDAQ:ACME (five-minute extended, daily); NYSE:BOLT is known too.
Value scenario(Value acme_bars = Value(), Value config = Value::object()) {
  if (acme_bars.is_null())
    acme_bars = Value::object({{"D", bars_from(kDay - 300 * 86400, 301, 86400)},
                               {"1", bars_from(kFour, 960, 60)},
                               {"5", bars_from(kFour, 192, 300)},
                               {"30", bars_from(kFour - 20 * 86400, 200, 1800)}});
  Value bolt = symbol_entry("BOLT", Value::object({{"D", bars_from(kDay - 10 * 86400, 11, 86400)}}));
  bolt.at("quote").set("original_name", "NYSE:BOLT");
  if (!config.contains("load_ms")) config.set("load_ms", 60);
  return Value::object(
      {{"name", "pane client"},
       {"config", config},
       {"symbols", Value::object({{"NASDAQ:ACME", symbol_entry("ACME", acme_bars)},
                                  {"NYSE:BOLT", bolt}})},
       {"tabs", Value::list({Value::object(
                    {{"target_id", kTarget},
                     {"url", kUrl},
                     {"visible", true},
                     {"active_pane", 0},
                     {"panes", Value::list({Value::object({{"id", "chart-0"},
                                                           {"symbol", "NASDAQ:ACME"},
                                                           {"resolution", "5"},
                                                           {"session", "extended"}}),
                                            Value::object({{"id", "chart-1"},
                                                           {"symbol", "NASDAQ:ACME"},
                                                           {"resolution", "D"},
                                                           {"session", "regular"}})})}})})}});
}

class SimPaneTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new SimDesktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void load(const Value& s = scenario()) {
    client_.reset();
    desktop_->post("/sim/scenario", s);
  }
  MCP& mcp() {
    if (!client_) {
      env_ = desktop_->mcp_environment(state_.path());
      client_.emplace(state_.path(), &env_);
    }
    return *client_;
  }
  PaneClient bind() {
    PaneClient pane = mcp().bind_selected();
    pane.set_ready_timing(3s, 50ms);
    return pane;
  }
  void post(const std::string& path, const Value& body) { desktop_->post(path, body); }
  Value pane_state(int index = 0) {
    return desktop_->get("/sim/state").at("tabs").as_list()[0].at("page").at("panes")[index];
  }
  Value drawings(int index = 0) { return pane_state(index).at("drawings"); }
  Value page_calls() { return desktop_->get("/sim/state").at("tabs").as_list()[0].at("page").at("calls"); }
  std::int64_t calls_of(const std::string& method) {
    return page_calls().get(method, 0).as_int();
  }
  std::int64_t journal_size() { return desktop_->get("/sim/journal").at("entries").size(); }
  void clear_journal() { desktop_->control("DELETE", "/sim/journal"); }

  // The kind and message of what `action` throws ("" when it succeeds).
  static std::string failure(const std::function<void()>& action) {
    try {
      action();
    } catch (const Error& e) {
      return e.kind() + ": " + e.what();
    }
    return "";
  }

  static SimDesktop* desktop_;
  TemporaryDirectory state_;
  Environ env_;
  std::optional<MCP> client_;
};

SimDesktop* SimPaneTest::desktop_ = nullptr;

TEST_F(SimPaneTest, BindReadAndRelease) {
  load();
  PaneClient pane = bind();
  EXPECT_EQ(pane.info(), Value::object({{"pane_id", "chart-0"},
                                        {"pane_index", 0},
                                        {"url", kUrl},
                                        {"symbol", "NASDAQ:ACME"}}));
  EXPECT_FALSE(pane.allow_inactive());
  EXPECT_EQ(pane.details_path(), state_.path() / "level-details.json");
  EXPECT_FALSE(pane.research_bridge());

  EXPECT_EQ(pane.call("chart_get_state"),
            Value::object({{"symbol", "NASDAQ:ACME"}, {"resolution", "5"}, {"chartType", 1}}));
  const Value quote = pane.call("quote_snapshot");
  EXPECT_EQ(quote.as_object().keys(),
            (std::vector<std::string>{"last_price", "lp_time", "rtc", "rtc_time", "ntc", "ntc_time",
                                      "session", "regular_close_time", "minmov", "pricescale",
                                      "variable_tick_size"}));
  EXPECT_EQ(quote.at("last_price"), Value(27.98));
  EXPECT_EQ(quote.at("session"), Value("market"));
  EXPECT_EQ(pane.call("session_snapshot"), Value::object({{"session", "extended"},
                                                          {"overnight_supported", false},
                                                          {"premarket_supported", true}}));

  // The page address comes from the binding, without a page request.
  const std::int64_t before = journal_size();
  EXPECT_EQ(pane.call("ui_evaluate", Value::object({{"expression", "window.location.href"}})),
            Value::object({{"result", kUrl}}));
  EXPECT_EQ(failure([&] { pane.call("ui_evaluate", Value::object({{"expression", "1+1"}})); }),
            "ValueError: Unsupported bound UI expression");
  EXPECT_EQ(failure([&] { pane.call("draw_everything"); }),
            "ValueError: Unsupported pane-bound tool: draw_everything");
  EXPECT_EQ(journal_size(), before);

  // A second binding has its own key; releasing one leaves the other.
  PaneClient second = bind();
  EXPECT_NE(second.key(), pane.key());
  pane.release();
  EXPECT_THAT(failure([&] { pane.call("chart_get_state"); }),
              HasSubstr("Original chart pane no longer exists"));
  EXPECT_NO_THROW(pane.release());  // already gone: no failure
  EXPECT_EQ(second.call("chart_get_state").at("symbol"), Value("NASDAQ:ACME"));
  EXPECT_EQ(pane.release_quietly(), nullptr);
}

TEST_F(SimPaneTest, BindingFailsWithoutAnIdentifiablePane) {
  Value s = scenario();
  s.at("tabs").as_list()[0].at("panes").as_list()[0].set("id", nullptr);
  load(s);
  EXPECT_THAT(failure([&] { bind(); }), HasSubstr("Cannot identify selected chart"));
  // The binding script was the only evaluation, and it stored nothing.
  const Value entries = desktop_->get("/sim/journal").at("entries");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.as_list()[0].at("outcome"), Value("exception"));
  EXPECT_EQ(mcp().call("ui_evaluate",
                       Value::object({{"expression",
                                       "Object.keys(window).filter((k) => k.startsWith('__quorvane_'))"
                                       ".length"}}))
                .at("result"),
            Value(0));
}

TEST_F(SimPaneTest, PaneCheckFailuresInOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> changes;
    bool allow_inactive;
    std::string expected;  // a part of the error, "" for success
  } cases[] = {
      {"page reloaded", {{"/sim/tab/reload", Value::object()}}, false,
       "Original chart pane no longer exists"},
      {"page navigated", {{"/sim/tab/url", Value::object({{"url", "https://www.tradingview.com/chart/X/"}})}},
       true, "Original chart pane no longer exists"},
      {"pane removed", {{"/sim/pane/remove", Value::object({{"pane", 0}})}}, true,
       "Original chart pane no longer exists"},
      {"symbol changed", {{"/sim/chart", Value::object({{"symbol", "NYSE:BOLT"}})}}, false,
       "Original pane symbol changed"},
      {"tab hidden", {{"/sim/visible", Value::object({{"target_id", nullptr}})}}, false,
       "TradingView tab changed; quorvane run stopped"},
      {"other pane selected", {{"/sim/pane/select", Value::object({{"pane", 1}})}}, false,
       "Selected chart pane changed; quorvane run stopped"},
      {"symbol before tab",
       {{"/sim/visible", Value::object({{"target_id", nullptr}})},
        {"/sim/chart", Value::object({{"pane", 0}, {"symbol", "NYSE:BOLT"}})}},
       false, "Original pane symbol changed"},
      {"tab before pane",
       {{"/sim/pane/select", Value::object({{"pane", 1}})},
        {"/sim/visible", Value::object({{"target_id", nullptr}})}},
       false, "TradingView tab changed; quorvane run stopped"},
      {"inactive allowed: hidden", {{"/sim/visible", Value::object({{"target_id", nullptr}})}},
       true, ""},
      {"inactive allowed: other pane", {{"/sim/pane/select", Value::object({{"pane", 1}})}}, true,
       ""},
      {"inactive allowed: symbol still checked",
       {{"/sim/chart", Value::object({{"pane", 0}, {"symbol", "NYSE:BOLT"}})}}, true,
       "Original pane symbol changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    PaneClient pane = bind();
    pane.set_allow_inactive(c.allow_inactive);
    for (const auto& [path, body] : c.changes) post(path, body);
    const std::string error = failure([&] { pane.call("draw_list"); });
    if (c.expected.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, testing::StartsWith("RuntimeError: "));
      EXPECT_THAT(error, HasSubstr(c.expected));
    }
  }
}

TEST_F(SimPaneTest, SwitchingTimeframeAndSessionWaitsForData) {
  load(scenario(Value(), Value::object({{"load_ms", 400}})));
  PaneClient pane = bind();
  EXPECT_EQ(pane.call("chart_set_timeframe", Value::object({{"timeframe", "1"}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(pane.call("chart_get_state").at("resolution"), Value("1"));
  EXPECT_EQ(pane.call("chart_set_session", Value::object({{"session", "regular"}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(pane.call("session_snapshot").at("session"), Value("regular"));
  EXPECT_EQ(pane.call("chart_set_timeframe", Value::object({{"timeframe", "1D"}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(pane.call("chart_get_state").at("resolution"), Value("1D"));

  // The session it already has: no change in the page, still a readiness poll.
  const std::int64_t set_before = calls_of("setResolution");
  clear_journal();
  EXPECT_EQ(pane.call("chart_set_session", Value::object({{"session", "regular"}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(journal_size(), 2);  // the switch step and one readiness poll
  EXPECT_EQ(calls_of("setResolution"), set_before);
  EXPECT_EQ(pane_state().at("loading"), Value(false));
}

TEST_F(SimPaneTest, ReadinessThatNeverComes) {
  load();
  PaneClient pane = bind();
  pane.set_ready_timing(600ms, 50ms);
  post("/sim/faults", Value::object({{"kind", "never_loads"}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure([&] { pane.call("chart_set_timeframe", Value::object({{"timeframe", "1"}})); }),
            "RuntimeError: Selected chart session/timeframe data did not become ready");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  // A failing poll propagates at once.
  desktop_->control("DELETE", "/sim/faults");
  pane.set_ready_timing(60s, 50ms);
  post("/sim/tab/reload", Value::object());
  EXPECT_THAT(failure([&] { pane.wait_ready(); }), HasSubstr("Original chart pane no longer exists"));
}

TEST_F(SimPaneTest, DailyBars) {
  Value bars = scenario().at("symbols").at("NASDAQ:ACME").at("bars");
  bars.set("D", bars_from(kDay - 699 * 86400, 700, 86400));
  bars.at("D")[699].as_list()[5] = Value();  // no volume
  bars.at("D")[698] = Value();                // an index without a value
  load(scenario(bars));
  PaneClient pane = bind();
  pane.call("chart_set_timeframe", Value::object({{"timeframe", "1D"}}));
  const Value all = pane.call("data_get_ohlcv", Value::object({{"count", 1000}, {"summary", false}}));
  ASSERT_EQ(all.at("bars").size(), 500u - 1u);  // the last 500 indices, one without a value
  const Value last = all.at("bars")[all.at("bars").size() - 1];
  EXPECT_EQ(last.as_object().keys(),
            (std::vector<std::string>{"time", "open", "high", "low", "close", "volume"}));
  EXPECT_EQ(last.at("time"), Value(kDay));
  EXPECT_EQ(last.at("volume"), Value(0));
  // The last three indices, one of them without a value: two bars, not three.
  EXPECT_EQ(pane.call("data_get_ohlcv", Value::object({{"count", 3}})).at("bars").size(), 2u);
  EXPECT_THAT(failure([&] { pane.call("data_get_ohlcv", Value::object({{"count", 0}})); }),
              HasSubstr("No selected-chart daily bars"));
  post("/sim/faults", Value::object({{"kind", "never_loads"}}));
  EXPECT_THAT(failure([&] { pane.call("data_get_ohlcv", Value::object({{"count", 5}})); }),
              HasSubstr("Selected chart data still loading"));
  EXPECT_THAT(failure([&] { pane.call("data_get_ohlcv"); }), HasSubstr("'count'"));
}

TEST_F(SimPaneTest, ThirtyMinuteHistoryLimit) {
  const double start = kFour - 200 * 86400;
  Value bars = Value::object({{"D", bars_from(kDay - 10 * 86400, 11, 86400)},
                              {"30", bars_from(start, 5001, 1800)}});
  load(scenario(bars, Value::object({{"initial_bars", 6000}})));
  PaneClient pane = bind();
  EXPECT_THAT(failure([&] {
                pane.call("data_get_session_history",
                          Value::object({{"start", start}, {"end", start + 1e9}}));
              }),
              HasSubstr("Thirty-minute history not ready"));
  pane.call("chart_set_timeframe", Value::object({{"timeframe", "30"}}));
  const double end_of_5000 = start + 5000 * 1800;
  const Value got = pane.call("data_get_session_history",
                              Value::object({{"start", start}, {"end", end_of_5000}}));
  EXPECT_EQ(got.at("bars").size(), 5000u);
  EXPECT_EQ(got.at("bars").as_list()[0].at("time"), Value(start));
  EXPECT_THAT(failure([&] {
                pane.call("data_get_session_history",
                          Value::object({{"start", start}, {"end", end_of_5000 + 1}}));
              }),
              HasSubstr("Historical session range exceeded safe limit"));
  const Value none = pane.call("data_get_session_history",
                               Value::object({{"start", start - 1e6}, {"end", start}}));
  EXPECT_EQ(none.at("bars").size(), 0u);
}

TEST_F(SimPaneTest, IntradayReaders) {
  // One-minute bars from 03:55 New York on, 1100 of them; one without volume, one with volume 0.
  const double first = kFour - 5 * 60;
  Value minutes = bars_from(first, 1100, 60);
  minutes[10].as_list()[5] = Value();
  minutes[11].as_list()[5] = 0;
  Value bars = Value::object({{"D", bars_from(kDay - 10 * 86400, 11, 86400)},
                              {"1", minutes},
                              {"5", bars_from(kFour, 192, 300)}});
  load(scenario(bars, Value::object({{"initial_bars", 2000}})));
  PaneClient pane = bind();

  // Refused before any page request: another timeframe, a time that is not finite.
  const std::int64_t before = journal_size();
  EXPECT_EQ(failure([&] {
              pane.call("data_get_intraday",
                        Value::object({{"start", kFour}, {"end", kDay}, {"timeframe", "15"}}));
            }),
            "ValueError: Unsupported intraday timeframe");
  EXPECT_EQ(failure([&] {
              pane.call("data_latest_intraday_time", Value::object({{"end", NAN}}));
            }).substr(0, 11),
            "ValueError:");
  EXPECT_EQ(journal_size(), before);

  // The pane shows five-minute bars.
  EXPECT_THAT(failure([&] {
                pane.call("data_get_intraday", Value::object({{"start", kFour}, {"end", kDay}}));
              }),
              HasSubstr("One-minute chart not ready"));
  const Value five = pane.call("data_get_intraday", Value::object({{"start", kFour},
                                                                   {"end", kFour + 3600},
                                                                   {"timeframe", "5"}}));
  EXPECT_EQ(five.at("bars").size(), 12u);

  pane.call("chart_set_timeframe", Value::object({{"timeframe", "1"}}));
  EXPECT_THAT(failure([&] {
                pane.call("data_latest_intraday_time",
                          Value::object({{"end", kDay}, {"timeframe", "5"}}));
              }),
              HasSubstr("Five-minute chart not ready"));
  // Start inclusive, end exclusive, oldest first; volume null and 0 kept as they are.
  const Value range = pane.call(
      "data_get_intraday", Value::object({{"start", kFour + 5 * 60}, {"end", kFour + 10 * 60}}));
  ASSERT_EQ(range.at("bars").size(), 5u);
  EXPECT_EQ(range.at("bars").as_list()[0].at("time"), Value(kFour + 5 * 60));
  EXPECT_EQ(range.at("bars")[4].at("time"), Value(kFour + 9 * 60));
  EXPECT_EQ(range.at("bars").as_list()[0].at("volume"), Value());
  EXPECT_EQ(range.at("bars")[1].at("volume"), Value(0));
  // Exactly 1000 bars pass, 1001 fail as a whole.
  EXPECT_EQ(pane.call("data_get_intraday",
                      Value::object({{"start", first}, {"end", first + 1000 * 60}}))
                .at("bars")
                .size(),
            1000u);
  EXPECT_THAT(failure([&] {
                pane.call("data_get_intraday",
                          Value::object({{"start", first}, {"end", first + 1001 * 60}}));
              }),
              HasSubstr("Intraday candle limit exceeded"));

  // The latest bar at or before `end` that starts between 04:00 and 20:00.
  struct Latest {
    double end;
    Value expected;
  } latest[] = {
      {kFour + 30 * 60, kFour + 30 * 60},  // a bar at exactly `end`
      {kFour + 30 * 60 + 59, kFour + 30 * 60},
      {kFour - 60, Value()},                                 // only bars before 04:00
      {kFour + 16 * 3600 + 4 * 60, kFour + 16 * 3600 - 60},  // 20:00 on skipped; 19:59 qualifies
  };
  for (const auto& l : latest)
    EXPECT_EQ(pane.call("data_latest_intraday_time", Value::object({{"end", l.end}})),
              Value::object({{"time", l.expected}}));
}

}  // namespace
}  // namespace qv
