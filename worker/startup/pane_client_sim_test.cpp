// The pane client and its tools against the simulated desktop, through the real stand-in MCP
// server: binding, the pane check, readiness, every chart, data and drawing tool with its limits,
// and what the page journal records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <thread>

#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/stopping.h"
#include "worker/startup/mcp_client.h"
#include "worker/startup/page_scripts.h"
#include "worker/startup/pane_client.h"
#include "worker/testing/sim_desktop.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using qv::testing::SimDesktop;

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

class SimPaneTest : public ::testing::Test {
 protected:
  // A desktop that cannot start fails every test of the suite: GoogleTest would turn a failure of
  // SetUpTestSuite into skips, which CTest counts as passing.
  static void SetUpTestSuite() {
    try {
      desktop_ = new SimDesktop();
    } catch (const std::exception& error) {
      setup_error_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(desktop_, nullptr) << "The simulated desktop did not start: " << setup_error_;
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
    const Value state = desktop_->get("/sim/state");
    return state.at("tabs").as_list()[0].at("page").at("panes")[index];
  }
  Value drawings(int index = 0) { return pane_state(index).get("drawings"); }
  Value page_calls() {
    const Value state = desktop_->get("/sim/state");
    return state.at("tabs").as_list()[0].at("page").at("calls");
  }
  std::int64_t calls_of(const std::string& method) {
    return page_calls().get(method, 0).as_int();
  }
  std::int64_t journal_size() { return desktop_->get("/sim/journal").get("entries").size(); }
  // The journal as the page scripts that ran, by file name ("other" for anything else).
  std::vector<std::string> journal_scripts() {
    std::vector<std::string> names;
    const Value entries = desktop_->get("/sim/journal").get("entries");
    for (const Value& entry : entries.as_list()) {
      const std::string_view expression = entry.at("expression").as_string();
      std::string name = "other";
      for (const EmbeddedText& script : embedded_page_scripts()) {
        if (script.name == "pane_check" || script.name == "intraday_ready") continue;
        if (expression.find(script.text) != std::string::npos) name = std::string(script.name);
      }
      names.push_back(name);
    }
    return names;
  }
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
  static std::string setup_error_;
  TemporaryDirectory state_;
  Environ env_;
  std::optional<MCP> client_;
};

SimDesktop* SimPaneTest::desktop_ = nullptr;
std::string SimPaneTest::setup_error_;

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
  EXPECT_EQ(second.call("chart_get_state").get("symbol"), Value("NASDAQ:ACME"));
  EXPECT_EQ(pane.release_quietly(), nullptr);
}

TEST_F(SimPaneTest, QuoteSnapshotChecksTheQuote) {
  load();
  PaneClient pane = bind();
  // A quote of another symbol fails; one without `original_name` passes; none at all fails.
  post("/sim/chart", Value::object({{"pane", 0}, {"quote_patch", Value::object({{"original_name", "NASDAQ:ELSE"}})}}));
  EXPECT_THAT(failure([&] { pane.call("quote_snapshot"); }),
              HasSubstr("Selected chart quote symbol mismatch"));
  post("/sim/chart", Value::object({{"pane", 0}, {"quote_patch", Value::object({{"original_name", nullptr}})}}));
  EXPECT_EQ(pane.call("quote_snapshot").get("last_price"), Value(27.98));
  post("/sim/chart", Value::object({{"pane", 0}, {"quote", nullptr}}));
  EXPECT_THAT(failure([&] { pane.call("quote_snapshot"); }),
              HasSubstr("Selected chart quotes have not loaded"));
}

TEST_F(SimPaneTest, BindingThatFailsStoresNothing) {
  struct Case {
    std::string name;
    Value pane_id;    // the scenario's pane id
    Value fault;      // a fault added before binding (null: none)
    std::string error;
  } cases[] = {
      {"pane without an id", Value(), Value(), "Cannot identify selected chart"},
      {"reading the pane's id fails", "chart-0",
       Value::object({{"kind", "method_error"}, {"method", "id"}, {"message", "widget is gone"}}),
       "widget is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value s = scenario();
    s.at("tabs").as_list()[0].at("panes").as_list()[0].set("id", c.pane_id);
    load(s);
    if (!c.fault.is_null()) post("/sim/faults", c.fault);
    EXPECT_THAT(failure([&] { bind(); }), HasSubstr(c.error));
    // The binding script was the only evaluation, and it stored nothing.
    const Value entries = desktop_->get("/sim/journal").get("entries");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.as_list()[0].at("outcome"), Value("exception"));
    EXPECT_EQ(mcp().call("ui_evaluate",
                         Value::object({{"expression",
                                         "Object.keys(window).filter((k) => k.startsWith('__quorvane_'))"
                                         ".length"}}))
                  .get("result"),
              Value(0));
  }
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
      EXPECT_THAT(error, ::testing::StartsWith("RuntimeError: "));
      EXPECT_THAT(error, HasSubstr(c.expected));
    }
  }
}

TEST_F(SimPaneTest, SwitchingTimeframeAndSessionWaitsForData) {
  load(scenario(Value(), Value::object({{"load_ms", 400}})));
  PaneClient pane = bind();
  EXPECT_EQ(pane.call("chart_set_timeframe", Value::object({{"timeframe", "1"}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(pane.call("chart_get_state").get("resolution"), Value("1"));
  EXPECT_EQ(pane.call("chart_set_session", Value::object({{"session", "regular"}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(pane.call("session_snapshot").get("session"), Value("regular"));
  EXPECT_EQ(pane.call("chart_set_timeframe", Value::object({{"timeframe", "1D"}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(pane.call("chart_get_state").get("resolution"), Value("D"));  // as the chart reports it

  // The session it already has: no change in the page, still a readiness poll. The page counts
  // the session setter's calls from here on.
  mcp().call("ui_evaluate",
             Value::object({{"expression",
                             "(() => { const s = window.TradingViewApi._activeChartWidgetWV.value()"
                             "._chartWidget.model().mainSeries().properties().childs().sessionId;"
                             " const set = s.setValue; window.__session_sets = 0;"
                             " s.setValue = function (v) { window.__session_sets++;"
                             " return set.call(this, v); }; return true; })()"}}));
  const auto session_sets = [&] {
    return mcp()
        .call("ui_evaluate", Value::object({{"expression", "window.__session_sets"}}))
        .get("result");
  };
  const std::int64_t set_before = calls_of("setResolution");
  clear_journal();
  EXPECT_EQ(pane.call("chart_set_session", Value::object({{"session", "regular"}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(journal_size(), 2);  // the switch step and one readiness poll
  EXPECT_EQ(calls_of("setResolution"), set_before);
  EXPECT_EQ(session_sets(), Value(0));
  EXPECT_EQ(pane_state().get("loading"), Value(false));
  // Another session is set, once.
  EXPECT_EQ(pane.call("chart_set_session", Value::object({{"session", "extended"}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(session_sets(), Value(1));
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

// A stop request ends the readiness wait through the real server and page within 100 ms, whether
// it finds the wait pausing between polls or waiting for a poll's reply; the pane client takes the
// stop descriptor of the MCP client it was bound through.
TEST_F(SimPaneTest, StopEndsTheReadinessWait) {
  load();
  StopSource stop;
  mcp().set_stop_fd(stop.fd());
  PaneClient pane = bind();
  EXPECT_EQ(pane.stop_fd(), stop.fd());
  pane.set_ready_timing(15s, 200ms);
  post("/sim/faults", Value::object({{"kind", "never_loads"}}));
  std::chrono::steady_clock::time_point requested;
  std::thread stopper([&] {
    std::this_thread::sleep_for(700ms);
    requested = std::chrono::steady_clock::now();
    stop.request();
  });
  EXPECT_EQ(failure([&] { pane.call("chart_set_timeframe", Value::object({{"timeframe", "1"}})); }),
            "RequestStopped: MCP request stopped");
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  const auto latency = std::chrono::duration<double, std::milli>(ended - requested).count();
  RecordProperty("stop_latency_ms", std::to_string(latency));
  std::cout << "readiness wait through the stand-ins ended " << latency
            << " ms after the stop request\n";
  // Without the stop the wait would run to its 15-second bound, 14.3 s after the request. The
  // latency itself (a few milliseconds on an idle machine) is printed; the bound tells the two apart
  // with room for a machine so busy that a thread waits seconds for the processor.
  EXPECT_LT(latency, 5000.0);
  desktop_->control("DELETE", "/sim/faults");
}

TEST_F(SimPaneTest, DailyBars) {
  Value bars = scenario().get("symbols").get("NASDAQ:ACME").get("bars");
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
  EXPECT_EQ(pane.call("data_get_ohlcv", Value::object({{"count", 3}})).get("bars").size(), 2u);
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
                .get("bars")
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

TEST_F(SimPaneTest, EnsureHistory) {
  // 3000 one-minute bars of which the pane first loads the last 200; each request adds 500.
  const double first = kFour - 3000 * 60;
  Value bars = Value::object({{"D", bars_from(kDay - 10 * 86400, 11, 86400)},
                              {"1", bars_from(first, 3000, 60)}});
  Value s = scenario(bars, Value::object({{"initial_bars", 200}, {"load_ms", 20}}));
  s.at("tabs").as_list()[0].at("panes").as_list()[0].set("resolution", "1");
  struct Case {
    std::string name;
    Value arguments;
    std::int64_t requests;
    std::string error;  // "" for success
  } cases[] = {
      {"reaches the start after two requests", Value::object({{"start", kFour - 1000 * 60}}), 2, ""},
      {"already there: no request", Value::object({{"start", kFour - 100 * 60}}), 0, ""},
      {"max_requests 0 counts as 1", Value::object({{"start", first}, {"max_requests", 0}}), 1,
       "Full premarket history did not load; previous levels were kept. Try Draw again."},
      {"the default is 4", Value::object({{"start", first - 60}}), 4,
       "Full premarket history did not load"},
      {"everything loaded counts as complete", Value::object({{"start", first - 86400}, {"max_requests", 50}}),
       6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(s);
    PaneClient pane = bind();
    const std::string error = failure([&] { pane.call("data_ensure_history", c.arguments); });
    if (c.error.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_EQ(calls_of("requestMoreData"), c.requests);
  }

  // At most 12 requests, and the failure names the history.
  Value many = Value::object({{"D", bars_from(kDay - 10 * 86400, 11, 86400)},
                              {"1", bars_from(kFour - 8000 * 60, 8000, 60)}});
  Value s2 = scenario(many, Value::object({{"initial_bars", 100}, {"load_ms", 5}}));
  s2.at("tabs").as_list()[0].at("panes").as_list()[0].set("resolution", "1");
  load(s2);
  PaneClient pane = bind();
  EXPECT_EQ(failure([&] {
              pane.call("data_ensure_history",
                        Value::object({{"start", kFour - 9000 * 60},
                                       {"max_requests", 50},
                                       {"session_name", "overnight"}}));
            }),
            "RuntimeError: Full overnight history did not load; previous levels were kept. Try "
            "Draw again.");
  EXPECT_EQ(calls_of("requestMoreData"), 12);
}

TEST_F(SimPaneTest, AllHistoryLoadedCountsAsComplete) {
  // Everything the chart has is loaded, though it starts after `start`: the end of the data.
  load();
  PaneClient pane = bind();
  EXPECT_EQ(pane.call("data_ensure_history", Value::object({{"start", 0}})),
            Value::object({{"complete", true}}));
  EXPECT_EQ(calls_of("requestMoreData"), 0);
}

Value horizontal(double price, const std::string& text = "R1") {
  return Value::object({{"shape", "horizontal_line"},
                        {"point", Value::object({{"time", kDay}, {"price", price}})},
                        {"text", text},
                        {"overrides", "{\"linecolor\": \"#ff0000\", \"linewidth\": 2}"}});
}

TEST_F(SimPaneTest, DrawingTools) {
  load();
  PaneClient pane = bind();
  clear_journal();
  const std::string line(pane.call("draw_shape", horizontal(28.5)).get("entity_id").as_string());
  Value rectangle = Value::object(
      {{"shape", "rectangle"},
       {"points", Value::list({Value::object({{"time", kDay - 86400}, {"price", 27.0}}),
                               Value::object({{"time", kDay}, {"price", 27.5}})})},
       {"point", Value::object({{"time", 1}, {"price", 1}})},
       {"text", ""},
       {"overrides", "{\"color\": \"#00ff00\"}"}});
  const std::string box(pane.call("draw_shape", rectangle).get("entity_id").as_string());
  Value trend = Value::object({{"shape", "trend_line"},
                               {"points", Value::list()},
                               {"point", Value::object({{"time", kDay - 3600}, {"price", 27.1}})},
                               {"point2", Value::object({{"time", kDay}, {"price", 27.4}})},
                               {"text", "ray"},
                               {"overrides", "{}"}});
  const std::string ray(pane.call("draw_shape", trend).get("entity_id").as_string());

  EXPECT_EQ(pane.call("draw_list"),
            Value::object({{"shapes", Value::list({Value::object({{"id", line}, {"name", "horizontal_line"}}),
                                                   Value::object({{"id", box}, {"name", "rectangle"}}),
                                                   Value::object({{"id", ray}, {"name", "trend_line"}})})}}));
  const Value line_props = pane.call("draw_get_properties", Value::object({{"entity_id", line}}));
  EXPECT_EQ(line_props.at("properties").at("linecolor"), Value("#ff0000"));
  EXPECT_EQ(line_props.at("properties").at("text"), Value("R1"));
  EXPECT_EQ(line_props.at("points"),
            Value::list({Value::object({{"time", kDay}, {"price", 28.5}})}));
  EXPECT_EQ(pane.call("draw_get_properties", Value::object({{"entity_id", ray}})).get("points").size(), 2u);
  // Detached from the symbol link, created through the API inside the sync action.
  const Value made = drawings();
  for (const Value& d : made.as_list()) {
    EXPECT_EQ(d.at("link_key"), Value());
    EXPECT_EQ(d.at("origin"), Value("api"));
  }
  const Value state = desktop_->get("/sim/state");
  EXPECT_EQ(state.at("tabs").as_list()[0].at("page").at("unsynced_changes"), Value(0));
  EXPECT_EQ(calls_of("createMultipointShape"), 2);
  EXPECT_EQ(calls_of("createShape"), 1);
  EXPECT_THAT(pane.script_for(page_script("draw_shape"), Value::object({{"options", Value::object({{"disableUndo", true}})}})),
              HasSubstr("\"disableUndo\": true"));
  EXPECT_THAT(failure([&] { pane.call("draw_get_properties", Value::object({{"entity_id", "nope"}})); }),
              HasSubstr("There is no shape with id nope"));

  // Restyle: two patches, previous values in patch order with only the patched keys.
  const Value restyled = pane.call(
      "draw_restyle",
      Value::object({{"patches",
                      Value::list({Value::object({{"entity_id", line},
                                                  {"properties", Value::object({{"linecolor", "#111111"},
                                                                                {"textcolor", "#222222"}})}}),
                                   Value::object({{"entity_id", box},
                                                  {"properties", Value::object({{"backgroundColor", "#333333"}})}})})}}));
  EXPECT_EQ(restyled,
            Value::object({{"previous",
                            Value::list({Value::object({{"entity_id", line},
                                                        {"properties", Value::object({{"linecolor", "#ff0000"},
                                                                                      {"textcolor", "#2962ff"}})}}),
                                         Value::object({{"entity_id", box},
                                                        {"properties", Value::object({{"backgroundColor",
                                                                                       "rgba(156, 39, 176, 0.2)"}})}})})}}));
  EXPECT_EQ(pane.call("draw_get_properties", Value::object({{"entity_id", line}})).get("properties").get("linecolor"),
            Value("#111111"));
  EXPECT_EQ(pane.call("draw_restyle", Value::object({{"patches", Value::list()}})),
            Value::object({{"previous", Value::list()}}));

  // Refused before any page request.
  const std::int64_t before = journal_size();
  EXPECT_EQ(failure([&] {
              pane.call("draw_restyle",
                        Value::object({{"patches", Value::list({Value::object(
                                                       {{"entity_id", line},
                                                        {"properties", Value::object({{"linewidth", 4}})}})})}}));
            }),
            "ValueError: Restyling may only change drawing colors");
  Value bad_overrides = horizontal(30);
  bad_overrides.set("overrides", "{linecolor: red}");
  EXPECT_EQ(failure([&] { pane.call("draw_shape", bad_overrides); }).substr(0, 11), "ValueError:");
  EXPECT_EQ(journal_size(), before);

  // A key the drawing lacks: earlier patches are set back, the error names the key.
  EXPECT_THAT(
      failure([&] {
        pane.call("draw_restyle",
                  Value::object({{"patches",
                                  Value::list({Value::object({{"entity_id", box},
                                                              {"properties", Value::object({{"color", "#abcdef"}})}}),
                                               Value::object({{"entity_id", line},
                                                              {"properties", Value::object({{"textColor", "#abcdef"}})}})})}}));
      }),
      HasSubstr("Drawing color property unavailable: textColor"));
  EXPECT_EQ(pane.call("draw_get_properties", Value::object({{"entity_id", box}})).get("properties").get("color"),
            Value("#00ff00"));

  // Remove: true when the id is gone afterwards, also for an id already gone.
  EXPECT_EQ(pane.call("draw_remove_one", Value::object({{"entity_id", ray}})),
            Value::object({{"removed", true}}));
  EXPECT_EQ(pane.call("draw_remove_one", Value::object({{"entity_id", ray}})),
            Value::object({{"removed", true}}));
  EXPECT_EQ(drawings().size(), 2u);
  // One page evaluation per tool call that reached the page, and nothing else.
  EXPECT_EQ(journal_scripts(),
            (std::vector<std::string>{"draw_shape", "draw_shape", "draw_shape", "draw_list",
                                      "draw_get_properties", "draw_get_properties",
                                      "draw_get_properties", "draw_restyle", "draw_get_properties",
                                      "draw_restyle", "draw_restyle", "draw_get_properties",
                                      "draw_remove_one", "draw_remove_one"}));
  pane.release();
  EXPECT_EQ(journal_scripts().back(), "release_pane");
}

TEST_F(SimPaneTest, RestyleRollbackTriesEveryRestore) {
  load();
  PaneClient pane = bind();
  std::vector<std::string> ids;
  for (double price : {28.0, 28.5, 29.0})
    ids.emplace_back(pane.call("draw_shape", horizontal(price)).get("entity_id").as_string());
  Value patches = Value::list();
  for (const auto& id : ids)
    patches.push_back(Value::object({{"entity_id", id}, {"properties", Value::object({{"linecolor", "#000001"}})}}));
  // The third patch fails its check after being applied; restoring the second fails too. The
  // first is still set back, and the error that started the rollback is the one reported.
  const std::int64_t set_calls = calls_of("setProperties");
  post("/sim/faults", Value::object({{"kind", "method_error"}, {"method", "symbol"},
                                     {"nth", 1 + 6}, {"message", "check failed"}}));
  post("/sim/faults", Value::object({{"kind", "method_error"}, {"method", "setProperties"},
                                     {"nth", 4 + 1}, {"message", "restore failed"}}));
  const std::string error = failure([&] { pane.call("draw_restyle", Value::object({{"patches", patches}})); });
  EXPECT_THAT(error, HasSubstr("check failed"));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("restore failed")));
  EXPECT_EQ(calls_of("setProperties") - set_calls, 6);  // three applied, three restores tried
  std::vector<std::string> colors;
  const Value after = drawings();
  for (const Value& d : after.as_list()) colors.emplace_back(d.at("properties").at("linecolor").as_string());
  EXPECT_EQ(colors, (std::vector<std::string>{"#ff0000", "#000001", "#ff0000"}));
}

TEST_F(SimPaneTest, FailedCreationLeavesNoDrawing) {
  struct Case {
    std::string name;
    Value fault;
    std::string error;
  } cases[] = {
      {"no id", Value::object({{"kind", "no_id"}}), "Drawing returned no ID"},
      {"tab hidden right after the creation",
       Value::object({{"kind", "change_on_call"}, {"method", "dataSourceForId"},
                      {"change", Value::object({{"visibility", "hidden"}})}}),
       "TradingView tab changed; quorvane run stopped"},
      {"another pane selected right after the creation",
       Value::object({{"kind", "change_on_call"}, {"method", "dataSourceForId"},
                      {"change", Value::object({{"active_pane", 1}})}}),
       "Selected chart pane changed; quorvane run stopped"},
      {"link key reset fails",
       Value::object({{"kind", "method_error"}, {"method", "dataSourceForId"}, {"message", "model busy"}}),
       "model busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    PaneClient pane = bind();
    post("/sim/faults", c.fault);
    // Removed again, so the error names no drawing left behind.
    try {
      pane.call("draw_shape", horizontal(28.0));
      ADD_FAILURE() << "draw_shape succeeded";
    } catch (const UnremovedDrawingError& error) {
      ADD_FAILURE() << "left drawing " << error.entity_id() << ": " << error.what();
    } catch (const Error& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.error));
    }
    EXPECT_EQ(drawings().size(), 0u);
  }
}

// A drawing that its own clean-up cannot remove stays on the chart under an id the caller is given,
// with the failure the page reported as the message; the clean-up never touches the drawings of a
// symbol the pane switched to, and a later binding on the original symbol removes the drawing.
TEST_F(SimPaneTest, DrawingThatCannotBeRemovedCarriesItsId) {
  const Value to_bolt = Value::object({{"symbol", "NYSE:BOLT"}});
  const Value hidden = Value::object({{"visibility", "hidden"}});
  struct Case {
    std::string name;
    std::vector<Value> faults;
    std::int64_t removals;  // removeEntity calls the clean-up makes
    std::string expected;   // the pane check failure whose message the error has
  } cases[] = {
      {"symbol changed right after the creation",
       {Value::object({{"kind", "change_on_call"}, {"method", "dataSourceForId"}, {"change", to_bolt}})},
       0, "symbol"},
      {"symbol changed as the clean-up removes",
       {Value::object({{"kind", "change_on_call"}, {"method", "dataSourceForId"}, {"change", hidden}}),
        Value::object({{"kind", "change_on_call"}, {"method", "removeEntity"}, {"change", to_bolt}})},
       1, "tab"},
      {"the clean-up's removal fails",
       {Value::object({{"kind", "change_on_call"}, {"method", "dataSourceForId"}, {"change", hidden}}),
        Value::object({{"kind", "method_error"}, {"method", "removeEntity"}, {"message", "chart busy"}})},
       1, "tab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    PaneClient pane = bind();
    for (const Value& fault : c.faults) post("/sim/faults", fault);
    const std::int64_t removals = calls_of("removeEntity");
    std::string id;
    std::string message;
    try {
      pane.call("draw_shape", horizontal(28.0));
      ADD_FAILURE() << "draw_shape succeeded";
    } catch (const UnremovedDrawingError& error) {
      id = error.entity_id();
      message = error.what();
    } catch (const Error& error) {
      ADD_FAILURE() << error.kind() << ": " << error.what();
    }
    EXPECT_EQ(calls_of("removeEntity") - removals, c.removals);
    const Value by_symbol = pane_state().get("drawings_by_symbol");
    ASSERT_EQ(by_symbol.get("NASDAQ:ACME", Value::list()).size(), 1u);
    EXPECT_EQ(by_symbol.at("NASDAQ:ACME")[0].at("id"), Value(id));
    EXPECT_EQ(by_symbol.get("NYSE:BOLT", Value::list()).size(), 0u);

    // The message is exactly what any other tool gets from the pane check now.
    desktop_->control("DELETE", "/sim/faults");
    if (c.expected == "symbol") {
      EXPECT_EQ("RuntimeError: " + message, failure([&] { pane.call("draw_list"); }));
      EXPECT_THAT(message, HasSubstr("Original pane symbol changed"));
    } else {
      EXPECT_THAT(message, HasSubstr("TradingView tab changed; quorvane run stopped"));
      EXPECT_THAT(message, ::testing::Not(HasSubstr("chart busy")));
    }

    // Back on the original symbol and tab, a later run removes the drawing by that id.
    post("/sim/chart", Value::object({{"pane", 0}, {"symbol", "NASDAQ:ACME"}}));
    post("/sim/visible", Value::object({{"target_id", kTarget}}));
    PaneClient later = bind();
    EXPECT_EQ(later.call("draw_remove_one", Value::object({{"entity_id", id}})),
              Value::object({{"removed", true}}));
    EXPECT_EQ(drawings().size(), 0u);
  }
}

// Every drawing the pane client makes is noted in the page as it is made, so a later binding finds
// the drawings whose ids never reached a worker: only drawings of the pane's symbol that are still
// on the chart, never the user's; a removal or a forget drops the note.
TEST_F(SimPaneTest, NotesOfDrawingsMadeOnThePane) {
  load();
  PaneClient first = bind();
  std::vector<std::string> made;
  for (double price : {28.0, 28.5, 29.0, 29.5})
    made.emplace_back(first.call("draw_shape", horizontal(price)).get("entity_id").as_string());
  post("/sim/drawings", Value::object({{"shape", "horizontal_line"},
                                       {"points", Value::list({Value::object({{"time", kDay}, {"price", 27}})})},
                                       {"id", "USER1"}}));
  // The worker that made them is gone without a release; a new binding sees the notes.
  PaneClient later = bind();
  const auto noted = [&](PaneClient& pane) { return pane.call("draw_noted").get("ids"); };
  EXPECT_EQ(noted(later), Value::list({made[0], made[1], made[2], made[3]}));
  // Removed by the pane client, removed by the user, forgotten once recorded: each note goes.
  later.call("draw_remove_one", Value::object({{"entity_id", made[0]}}));
  post("/sim/drawings/remove", Value::object({{"id", made[1]}}));
  EXPECT_EQ(later.call("draw_forget_notes", Value::object({{"entity_ids", Value::list({made[2], "USER1"})}})),
            Value::object({{"forgotten", 1}}));
  EXPECT_EQ(noted(later), Value::list({made[3]}));
  // On another symbol the pane shows none of them, yet the note stays for the symbol's return.
  post("/sim/chart", Value::object({{"pane", 0}, {"symbol", "NYSE:BOLT"}}));
  PaneClient other = bind();
  EXPECT_EQ(noted(other), Value::list());
  post("/sim/chart", Value::object({{"pane", 0}, {"symbol", "NASDAQ:ACME"}}));
  PaneClient back = bind();
  EXPECT_EQ(noted(back), Value::list({made[3]}));
  // A drawing the page took back itself (the tab was hidden after its creation) leaves no note.
  post("/sim/faults", Value::object({{"kind", "change_on_call"}, {"method", "dataSourceForId"},
                                     {"change", Value::object({{"visibility", "hidden"}})}}));
  EXPECT_THAT(failure([&] { back.call("draw_shape", horizontal(30.0)); }),
              HasSubstr("TradingView tab changed"));
  post("/sim/visible", Value::object({{"target_id", kTarget}}));
  EXPECT_EQ(noted(back), Value::list({made[3]}));
  // The forget runs without the pane check: a hidden tab does not stop it.
  post("/sim/visible", Value::object({{"target_id", Value()}}));
  EXPECT_EQ(back.call("draw_forget_notes", Value::object({{"entity_ids", Value::list({made[3]})}})),
            Value::object({{"forgotten", 1}}));
  post("/sim/visible", Value::object({{"target_id", kTarget}}));
  EXPECT_EQ(noted(back), Value::list());
}

// A removal that the pane check fails afterwards is no success: after a symbol change the chart
// removes among the new symbol's drawings, and the drawing is still on the original symbol.
TEST_F(SimPaneTest, RemovalChecksThePaneAgain) {
  load();
  PaneClient pane = bind();
  const std::string id(pane.call("draw_shape", horizontal(28.0)).get("entity_id").as_string());
  post("/sim/faults", Value::object({{"kind", "change_on_call"}, {"method", "removeEntity"},
                                     {"change", Value::object({{"symbol", "NYSE:BOLT"}})}}));
  const std::string error =
      failure([&] { pane.call("draw_remove_one", Value::object({{"entity_id", id}})); });
  EXPECT_THAT(error, ::testing::StartsWith("RuntimeError: "));
  EXPECT_THAT(error, HasSubstr("Original pane symbol changed"));
  const Value by_symbol = pane_state().get("drawings_by_symbol");
  ASSERT_EQ(by_symbol.get("NASDAQ:ACME", Value::list()).size(), 1u);
  EXPECT_EQ(by_symbol.at("NASDAQ:ACME")[0].at("id"), Value(id));
}

TEST_F(SimPaneTest, ValuesCannotChangeWhatAScriptDoes) {
  load();
  PaneClient pane = bind();
  const std::string nasty = "a\"b\\c\nd\xe2\x80\xa8" "e'); window.__owned = 1; ('</script>";
  // A drawing text and an entity id reach the page unchanged.
  const std::string id(pane.call("draw_shape", horizontal(28.0, nasty)).get("entity_id").as_string());
  EXPECT_EQ(pane.call("draw_get_properties", Value::object({{"entity_id", id}})).get("properties").get("text"),
            Value(nasty));
  post("/sim/drawings", Value::object({{"shape", "horizontal_line"},
                                       {"points", Value::list({Value::object({{"time", kDay}, {"price", 27}})})},
                                       {"id", nasty}}));
  EXPECT_EQ(pane.call("draw_get_properties", Value::object({{"entity_id", nasty}})).get("points"),
            Value::list({Value::object({{"time", kDay}, {"price", 27}})}));
  EXPECT_EQ(pane.call("draw_remove_one", Value::object({{"entity_id", nasty}})),
            Value::object({{"removed", true}}));
  // A session id goes through unchanged, and the readiness wait compares it exactly.
  EXPECT_EQ(pane.call("chart_set_session", Value::object({{"session", nasty}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(pane.call("session_snapshot").get("session"), Value(nasty));
  EXPECT_EQ(mcp().call("ui_evaluate", Value::object({{"expression", "typeof window.__owned"}})).get("result"),
            Value("undefined"));
}

TEST_F(SimPaneTest, DrawLikeSequenceStopsWhenTheSymbolChanges) {
  load();
  PaneClient pane = bind();
  clear_journal();
  const Value state = pane.call("chart_get_state");
  pane.call("ui_evaluate", Value::object({{"expression", "window.location.href"}}));
  pane.call("session_snapshot");
  pane.call("quote_snapshot");
  pane.call("chart_set_timeframe", Value::object({{"timeframe", "1D"}}));
  pane.call("data_get_ohlcv", Value::object({{"count", 500}, {"summary", false}}));
  std::vector<std::string> drawn;
  // The user switches the symbol as the second drawing is being created.
  post("/sim/faults", Value::object({{"kind", "change_on_call"}, {"method", "createShape"}, {"nth", 2},
                                     {"change", Value::object({{"symbol", "NYSE:BOLT"}})}}));
  std::string error;
  for (double price : {28.0, 28.5, 29.0}) {
    error = failure([&] { drawn.emplace_back(pane.call("draw_shape", horizontal(price)).get("entity_id").as_string()); });
    if (!error.empty()) break;
  }
  EXPECT_THAT(error, HasSubstr("Original pane symbol changed"));
  EXPECT_EQ(drawn.size(), 1u);
  // Every later step of the run fails the same way, restoring the timeframe included.
  EXPECT_THAT(failure([&] { pane.call("chart_set_timeframe", Value::object({{"timeframe", state.at("resolution")}})); }),
              HasSubstr("Original pane symbol changed"));
  EXPECT_NO_THROW(pane.release());
  // The chart shows no drawing of the run: the one made while the symbol changed was removed. The
  // one made before the change stays with the old symbol (the pane client can no longer reach it),
  // under the id its caller was given, so no drawing is left that the caller never learned about.
  EXPECT_EQ(pane_state().get("symbol"), Value("NYSE:BOLT"));
  EXPECT_EQ(drawings().size(), 0u);
  const Value by_symbol = pane_state().get("drawings_by_symbol");
  EXPECT_EQ(by_symbol.as_object().keys(), std::vector<std::string>{"NASDAQ:ACME"});
  ASSERT_EQ(by_symbol.get("NASDAQ:ACME", Value::list()).size(), 1u);
  EXPECT_EQ(by_symbol.at("NASDAQ:ACME")[0].at("id"), Value(drawn[0]));
  // The journal holds exactly the run's evaluations: the reads (the page address costs none), the
  // switch and its readiness polls, the bars, two drawings (the second failed and removed its
  // drawing, so the look-up of a drawing left behind finds none), the failed restore and the release.
  std::vector<std::string> scripts = journal_scripts();
  const auto polls = std::count(scripts.begin(), scripts.end(), "ready_state");
  EXPECT_GE(polls, 1);
  scripts.erase(std::remove(scripts.begin(), scripts.end(), "ready_state"), scripts.end());
  EXPECT_EQ(scripts, (std::vector<std::string>{"chart_get_state", "session_snapshot",
                                               "quote_snapshot", "set_timeframe", "get_ohlcv",
                                               "draw_shape", "draw_shape", "unremoved_drawing",
                                               "set_timeframe", "release_pane"}));
  const Value entries = desktop_->get("/sim/journal").get("entries");
  std::vector<std::string> outcomes;
  for (const Value& e : entries.as_list()) outcomes.emplace_back(e.at("outcome").as_string());
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "exception"), 2);
}

// A desktop that cannot start says why: its own words on standard error reach the test's failure.
TEST(SimDesktopTest, StartFailureQuotesTheDesktop) {
  TemporaryDirectory dir;
  const fs::path scenario = dir.path() / "scenario.json";
  replace_file(scenario, "{not json");
  try {
    testing::SimDesktop desktop(scenario);
    FAIL() << "the desktop started";
  } catch (const RuntimeError& error) {
    const std::string message = error.message();
    EXPECT_EQ(message.rfind("The simulated desktop did not start (it ended with status 1; its last "
                            "lines of standard error:\n",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("is not valid JSON"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace qv
