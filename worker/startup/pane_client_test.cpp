// The pane client's script building and its worker-side rules, with a recording stand-in for the
// MCP client: what is refused before any page request, how values are written into scripts, and
// the loops of the readiness wait and of the history loader.
#include "worker/startup/pane_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <iostream>
#include <thread>

#include "worker/core/errors.h"
#include "worker/core/stopping.h"
#include "worker/startup/page_scripts.h"
#include "worker/testing/fake_clock.h"
#include "worker/testing/recording_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const Value kPane = Value::object(
    {{"pane_id", "7"}, {"pane_index", 1}, {"url", "https://x/chart/"}, {"symbol", "NASDAQ:ACME"}});

// The shared recording client answering "ui_evaluate" scripts: the binding with kPane, everything
// else through `on_script`.
class PageClient : public qv::testing::RecordingClient {
 public:
  PageClient() {
    // Every request is expected to be ui_evaluate; the binding is recognised by its "return
    // bindPane(" call text, so tests never have to answer it themselves.
    respond([this](std::string_view name, const Value& arguments) -> Value {
      EXPECT_EQ(name, "ui_evaluate");
      const std::string script(arguments.at("expression").as_string());
      if (script.find("return bindPane(") != std::string::npos)
        return Value::object({{"result", kPane}});
      // With no callback set, any other script gets an empty object as its result, which is enough
      // for steps whose answer is not read.
      if (!on_script) return Value::object({{"result", Value::object()}});
      return on_script(script);
    });
  }
  // The scripts sent so far.
  std::vector<std::string> expressions() const {
    // Rebuilt from the recorded arguments on each call, so clear_calls also empties what this
    // returns.
    std::vector<std::string> out;
    for (const Value& a : arguments()) out.emplace_back(a.at("expression").as_string());
    return out;
  }
  // How many scripts ran the body of page_scripts/<name>.js.
  int count(std::string_view name) const {
    // Matches on the whole script body, so a script counts once per name even if it contains
    // several bodies.
    int n = 0;
    for (const auto& e : expressions())
      if (e.find(page_script(name)) != std::string::npos) ++n;
    return n;
  }
  // Set after construction is fine: the binding script never reaches it.
  std::function<Value(const std::string&)> on_script;
};

// Wraps a value the way the page answers, under "result"; an answer lacking that key is refused
// (see AnswerWithoutResultFails).
Value result(const Value& v) { return Value::object({{"result", v}}); }

// True when the script embeds the body of page_scripts/<name>.js; used by callbacks to pick which
// step they are answering.
bool runs(const std::string& script, std::string_view name) {
  return script.find(page_script(name)) != std::string::npos;
}

TEST(PaneClientTest, BindingAndScriptShape) {
  // The PaneContext arguments are, in order, the ownership path, the details path and the
  // research-bridge flag, as the accessors checked below show.
  PageClient client;
  PaneClient pane(client, PaneContext{"/s/own.json", "/s/details.json", true});
  EXPECT_EQ(pane.info(), kPane);
  EXPECT_EQ(pane.ownership_path(), std::optional<std::filesystem::path>("/s/own.json"));
  EXPECT_TRUE(pane.research_bridge());
  // Constructing the pane sends exactly one script, the binding, whose key is then used in every
  // later script.
  ASSERT_EQ(client.expressions().size(), 1u);
  EXPECT_EQ(client.expressions()[0], "(() => {\n" + std::string(page_script("bind_pane")) +
                                       "\nreturn bindPane(\"" + pane.key() + "\");\n})()");

  // Every body runs inside the pane check, with the flag read at the time the script is built.
  const std::string body = "async function body(api, widget, b, checkSelected, args) { return 1; }";
  // The arguments are written as JSON after the key and the allow-inactive flag; here the flag is
  // still false and 60.0 keeps its decimal point.
  EXPECT_EQ(pane.script_for(body, Value::object({{"n", 60.0}})),
            "(async () => {\n" + std::string(page_script("pane_check")) + "\n" + body +
                "\nreturn await runInPane(\"" + pane.key() + "\", false, {\"n\": 60.0}, body);\n})()");
  // Changing the flag affects scripts built afterwards, not ones already sent.
  pane.set_allow_inactive(true);
  EXPECT_THAT(pane.script_for(body, Value::object()), HasSubstr("\", true, {}, body);"));

  // Another binding, another key.
  PaneClient other(client, PaneContext{});
  // Each binding gets its own key, even on the same client.
  EXPECT_NE(other.key(), pane.key());
  // A default PaneContext has no bridge and no details path.
  EXPECT_FALSE(other.research_bridge());
  EXPECT_EQ(other.details_path(), std::nullopt);
}

TEST(PaneClientTest, ValuesAreWrittenByTheJsonWriter) {
  PageClient client;
  // Answers every non-binding script with an empty bar list so data tools get a well-shaped
  // answer.
  client.on_script = [](const std::string&) { return result(Value::object({{"bars", Value::list()}})); };
  PaneClient pane(client, PaneContext{});
  // A 10 ms bound with 1 ms polls keeps the failing readiness wait short; the first argument is
  // the bound, the second the pause between polls.
  pane.set_ready_timing(10ms, 1ms);  // the recording client never reports a ready chart
  struct Case {
    std::string tool;
    Value arguments;
    // Times are written as floats ("60.0", "1797345000.0"), the string "1e3" becomes 1000.0, the
    // timeframe defaults to "1" and an integer 1 becomes "1"; data_get_ohlcv caps count at 500,
    // cuts 20.9 to 20, keeps -3 and drops summary; strings are JSON-escaped and "</script>" is
    // left as is.
    std::string literal;  // the arguments as they appear in the script
  } cases[] = {
      {"data_get_intraday", Value::object({{"start", 60}, {"end", 1797345000}}),
       "{\"start\": 60.0, \"end\": 1797345000.0, \"timeframe\": \"1\"}"},
      {"data_get_intraday", Value::object({{"start", 0.5}, {"end", "1e3"}, {"timeframe", "5"}}),
       "{\"start\": 0.5, \"end\": 1000.0, \"timeframe\": \"5\"}"},
      {"data_latest_intraday_time", Value::object({{"end", 1797345000.25}, {"timeframe", 1}}),
       "{\"end\": 1797345000.25, \"timeframe\": \"1\"}"},
      {"data_get_session_history", Value::object({{"start", 1}, {"end", 2}}),
       "{\"start\": 1.0, \"end\": 2.0}"},
      {"data_get_ohlcv", Value::object({{"count", 1000}, {"summary", false}}), "{\"count\": 500}"},
      {"data_get_ohlcv", Value::object({{"count", 20.9}}), "{\"count\": 20}"},
      {"data_get_ohlcv", Value::object({{"count", -3}}), "{\"count\": -3}"},
      {"draw_get_properties", Value::object({{"entity_id", "a\"b\\c\nd\xe2\x80\xa8"}}),
       "{\"entity_id\": \"a\\\"b\\\\c\\nd\\u2028\"}"},
      {"chart_set_session", Value::object({{"session", "</script>"}}),
       "{\"session\": \"</script>\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Clearing before each call makes expressions()[0] the script of this case rather than of an
    // earlier one.
    client.clear_calls();
    try {
      // Tools that wait for readiness afterwards throw here because no answer reports a ready
      // chart.
      pane.call(c.tool, c.arguments);
    } catch (const Error&) {
      // The recording client gives no readiness; only the first script matters here.
    }
    ASSERT_FALSE(client.expressions().empty());
    // Only the argument literal is compared; the surrounding ", false, " and ", body);" pin it to
    // the runInPane argument slot.
    EXPECT_THAT(client.expressions()[0], HasSubstr(", false, " + c.literal + ", body);"));
  }
}

TEST(PaneClientTest, RefusedBeforeAnyPageRequest) {
  PageClient client;
  PaneClient pane(client, PaneContext{});
  // Counts the binding script so the end of the test can show that no refused call reached the
  // page.
  const size_t after_binding = client.expressions().size();
  struct Case {
    std::string tool;
    Value arguments;
    // The Error kind as a Python-style exception name, ValueError or TypeError.
    std::string kind;
    // A substring of the message; the empty string in the bad-overrides case only checks the kind.
    std::string message;
  } cases[] = {
      {"ui_evaluate", Value::object({{"expression", "document.title"}}), "ValueError",
       "Unsupported bound UI expression"},
      {"tab_follow_visible", Value::object(), "ValueError",
       "Unsupported pane-bound tool: tab_follow_visible"},
      {"data_get_intraday", Value::object({{"start", 1}, {"end", 2}, {"timeframe", "15"}}),
       "ValueError", "Unsupported intraday timeframe"},
      {"data_get_intraday", Value::object({{"start", NAN}, {"end", 2}}), "ValueError",
       "start must be a finite number of epoch seconds"},
      {"data_get_session_history", Value::object({{"start", 1}, {"end", INFINITY}}), "ValueError",
       "end must be a finite number of epoch seconds"},
      {"data_ensure_history", Value::object({{"start", -INFINITY}}), "ValueError",
       "start must be a finite number of epoch seconds"},
      // The tool's own argument checks come first; a time without a script form is refused last.
      {"data_get_intraday", Value::object({{"start", NAN}, {"end", 2}, {"timeframe", "15"}}),
       "ValueError", "Unsupported intraday timeframe"},
      {"data_latest_intraday_time", Value::object({{"end", INFINITY}, {"timeframe", "30"}}),
       "ValueError", "Unsupported intraday timeframe"},
      {"data_ensure_history", Value::object({{"start", NAN}, {"max_requests", "four"}}),
       "TypeError", "max_requests must be an integer"},
      {"data_get_intraday", Value::object({{"end", 2}}), "TypeError",
       "data_get_intraday() missing required argument: 'start'"},
      {"draw_shape",
       Value::object({{"shape", "horizontal_line"}, {"point", Value::object()}, {"text", ""},
                      {"overrides", "{not json"}}),
       "ValueError", ""},
      {"draw_shape", Value::object({{"shape", "horizontal_line"}, {"text", ""}, {"overrides", "{}"}}),
       "TypeError", "'point'"},
      {"draw_restyle",
       Value::object({{"patches", Value::list({Value::object(
                                      {{"entity_id", "x"},
                                       {"properties", Value::object({{"color", "#fff"},
                                                                     {"linewidth", 2}})}})})}}),
       "ValueError", "Restyling may only change drawing colors"},
  };
  // Each call must throw; a call that returns counts as a failure via ADD_FAILURE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.message);
    try {
      pane.call(c.tool, c.arguments);
      ADD_FAILURE() << "expected " << c.kind;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // None of the refused calls sent a script.
  EXPECT_EQ(client.expressions().size(), after_binding);
  // Asking for window.location.href is answered from the url in the bound pane description, so it
  // too sends no script.
  EXPECT_EQ(pane.call("ui_evaluate", Value::object({{"expression", "window.location.href"}})),
            Value::object({{"result", "https://x/chart/"}}));
  EXPECT_EQ(client.expressions().size(), after_binding);
}

TEST(PaneClientTest, DrawShapeChoosesTheCreatingCall) {
  PageClient client;
  // Every non-binding script answers with an entity id, which draw_shape passes back unchanged.
  client.on_script = [](const std::string&) { return result(Value::object({{"entity_id", "e1"}})); };
  PaneClient pane(client, PaneContext{});
  // Integer times and prices are kept as integers in the drawing script ("time": 1), unlike the
  // float times of the data tools.
  const Value p1 = Value::object({{"time", 1}, {"price", 2}});
  const Value p2 = Value::object({{"time", 3}, {"price", 4}});
  const Value p3 = Value::object({{"time", 5}, {"price", 6}});
  struct Case {
    Value extra;
    // The leading part of the creating call's argument: a non-empty "points" wins over point and
    // point2, an empty "points" falls back to [point, point2], and a null point2 leaves the single
    // point.
    std::string expected;
  } cases[] = {
      {Value::object({{"point", p1}}), "{\"point\": {\"time\": 1, \"price\": 2}, \"options\""},
      {Value::object({{"point", p1}, {"points", Value::list({p3})}, {"point2", p2}}),
       "{\"points\": [{\"time\": 5, \"price\": 6}], \"options\""},
      {Value::object({{"point", p1}, {"points", Value::list()}, {"point2", p2}}),
       "{\"points\": [{\"time\": 1, \"price\": 2}, {\"time\": 3, \"price\": 4}], \"options\""},
      {Value::object({{"point", p1}, {"point2", Value()}}), "{\"point\": {\"time\": 1, \"price\": 2}"},
  };
  for (const auto& c : cases) {
    // The overrides arrive as a JSON string and must appear in the script as a parsed object
    // inside "options", along with disableUndo.
    Value arguments = Value::object({{"shape", "trend_line"}, {"text", "T"},
                                     {"overrides", "{\"linecolor\": \"#ff0000\"}"}});
    // Adds the case's point arguments over the shared shape, text and overrides.
    for (const auto& [k, v] : c.extra.as_object()) arguments.set(k, v);
    client.clear_calls();
    EXPECT_EQ(pane.call("draw_shape", arguments), Value::object({{"entity_id", "e1"}}));
    EXPECT_THAT(client.expressions()[0], HasSubstr(c.expected));
    EXPECT_THAT(client.expressions()[0],
                HasSubstr("\"options\": {\"shape\": \"trend_line\", \"text\": \"T\", \"overrides\": "
                          "{\"linecolor\": \"#ff0000\"}, \"disableUndo\": true}"));
  }
}

TEST(PaneClientTest, ReadinessWait) {
  PageClient client;
  // Each poll takes the front state and drops it unless it is the last, so the last state repeats
  // for every later poll.
  std::deque<Value> states = {
      Value::object({{"resolution", "5"}, {"session", "regular"}, {"ready", false}}),
      Value::object({{"resolution", "1D"}, {"session", "regular"}, {"ready", false}}),
      Value::object({{"resolution", "D"}, {"session", "regular"}, {"ready", true}}),
  };
  client.on_script = [&](const std::string& script) {
    // Only ready_state polls consume states; the set_timeframe step gets an empty result.
    if (!runs(script, "ready_state")) return result(Value::object());
    Value next = states.front();
    if (states.size() > 1) states.pop_front();
    return result(next);
  };
  PaneClient pane(client, PaneContext{});
  // A 5 s bound leaves room for the three polls needed here; 1 ms pauses keep the test fast.
  pane.set_ready_timing(5s, 1ms);
  // Daily bars are asked for as "1D" and reported as "D": ready once the series has loaded.
  EXPECT_EQ(pane.call("chart_set_timeframe", Value::object({{"timeframe", "1D"}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(client.count("set_timeframe"), 1);
  // Three polls: "5" is the wrong resolution, "1D" matches but is not ready, and "D" matches and
  // is ready.
  EXPECT_EQ(client.count("ready_state"), 3);

  // Other timeframes compare exactly: a pane on "15" never counts as "5" or "1".
  states = {Value::object({{"resolution", "15"}, {"session", "regular"}, {"ready", true}})};
  // 100 ms bound with 10 ms polls; each asked timeframe polls until the bound and then throws.
  pane.set_ready_timing(100ms, 10ms);
  for (const char* asked : {"5", "1", "D15"}) {
    EXPECT_THROW(pane.call("chart_set_timeframe", Value::object({{"timeframe", asked}})),
                 RuntimeError)
        << asked;
  }

  // Never the asked session: fails once the bound has passed, after polling throughout.
  pane.set_ready_timing(200ms, 20ms);
  EXPECT_THROW(
      {
        try {
          // The reported session stays "regular" while "extended" is asked, so the wait can only
          // end at its bound.
          pane.call("chart_set_session", Value::object({{"session", "extended"}}));
        } catch (const RuntimeError& e) {
          EXPECT_STREQ(e.what(), "Selected chart session/timeframe data did not become ready");
          // Rethrown so EXPECT_THROW also sees the RuntimeError after the message check.
          throw;
        }
      },
      RuntimeError);
  // The count is cumulative over the whole test: the 3 polls from the first call plus at least 5
  // from this wait.
  EXPECT_GE(client.count("ready_state"), 3 + 5);
}

// The readiness wait runs on the pane's clock: the full 15 s bound in polls 0.2 s apart, with no real
// time passing on a fake clock.
TEST(PaneClientTest, ReadinessWaitRunsOnTheInjectedClock) {
  PageClient client;
  // Never ready, so the wait runs to its 15 s bound.
  client.on_script = [](const std::string&) { return result(Value::object({{"ready", false}})); };
  PaneClient pane(client, PaneContext{});
  testing::FakeClock clock;
  // The pane's waits now read time from and sleep on this clock, so the 15 s bound passes without
  // real time passing.
  pane.set_clock(clock);
  EXPECT_THROW(pane.wait_ready(), RuntimeError);
  // The clock must read at least 1015.0 once the wait has thrown.
  EXPECT_GE(clock.now, 1015.0);
  ASSERT_FALSE(clock.sleeps.empty());
  // The first pause is 0.2 s, the poll interval.
  EXPECT_EQ(clock.sleeps.front(), 0.2);
  // One ready_state poll per sleep: each poll is followed by a pause, including the last one
  // before the bound is checked.
  EXPECT_EQ(client.count("ready_state"), static_cast<int>(clock.sleeps.size()));
}

// A stop request ends the readiness wait (15 s bound, 0.2 s polls) within 100 ms, whether it
// arrives during the wait or was made before it; the wait surfaces as RequestStopped.
TEST(PaneClientTest, StopEndsTheReadinessWait) {
  PageClient client;
  client.on_script = [](const std::string&) { return result(Value::object({{"ready", false}})); };
  PaneClient pane(client, PaneContext{});
  {
    StopSource stop;
    // The pane watches this stop source's descriptor during its pauses.
    pane.set_stop_fd(stop.fd());
    std::chrono::steady_clock::time_point requested;
    std::thread stopper([&] {
      // With 0.2 s polls the wait pauses from 0.2 s to 0.4 s, so 330 ms falls inside a pause
      // rather than at a poll.
      std::this_thread::sleep_for(330ms);  // in the middle of a pause between polls
      requested = std::chrono::steady_clock::now();
      stop.request();
    });
    // RequestStopped, not the RuntimeError of a timed-out wait, shows the stop ended it.
    EXPECT_THROW(pane.wait_ready(), RequestStopped);
    const auto ended = std::chrono::steady_clock::now();
    // Joined before reading `requested`, which the stopper thread writes.
    stopper.join();
    const auto latency = std::chrono::duration<double, std::milli>(ended - requested).count();
    // Recorded in the test report as well as printed below, so the latency can be seen even when
    // the test passes.
    RecordProperty("stop_latency_ms", std::to_string(latency));
    std::cout << "readiness wait ended " << latency << " ms after the stop request\n";
    // Without the stop the wait would run to its 15-second bound. The latency itself (well under
    // 100 ms on an idle machine) is printed; the bound tells the two apart with room for a machine
    // so busy that a thread waits seconds for the processor.
    EXPECT_LT(latency, 5000.0);
  }
  {
    StopSource stop;
    // Requested before the descriptor is handed to the pane: the wait must still see it at once.
    stop.request();
    pane.set_stop_fd(stop.fd());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(pane.wait_ready(), RequestStopped);
    // Well under the 15 s bound, so the wait did not run its course.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms);
  }
}

TEST(PaneClientTest, HistoryLoader) {
  struct Case {
    std::string name;
    Value arguments;
    // Each history_check poll takes the next pair; once the list runs out, the last pair answers
    // every further check.
    std::vector<std::pair<bool, bool>> checks;  // (complete, available) answers, last repeats
    // Checks and requests alternate starting with a check: with four requests allowed and never
    // complete, 4 requests give 5 checks; max_requests 0 counts as 1 (2 checks), 50 is capped at
    // 12 (13 checks) and 2.9 is cut to 2 (3 checks).
    int expected_checks;
    int expected_requests;
    // The message expected when the loader gives up; it names session_name, which defaults to
    // premarket, and "" means success.
    std::string error;
  } cases[] = {
      {"complete at once", Value::object({{"start", 1}}), {{true, true}}, 1, 0, ""},
      {"complete after one request", Value::object({{"start", 1}}), {{false, true}, {true, true}}, 2,
       1, ""},
      {"nothing more available", Value::object({{"start", 1}, {"session_name", "overnight"}}),
       {{false, false}}, 1, 0,
       "Full overnight history did not load; previous levels were kept. Try Draw again."},
      {"default of four requests", Value::object({{"start", 1}}), {{false, true}}, 5, 4,
       "Full premarket history did not load; previous levels were kept. Try Draw again."},
      {"zero counts as one", Value::object({{"start", 1}, {"max_requests", 0}}), {{false, true}}, 2,
       1, "Full premarket"},
      {"at most twelve", Value::object({{"start", 1}, {"max_requests", 50}}), {{false, true}}, 13,
       12, "Full premarket"},
      {"a float count is cut", Value::object({{"start", 1}, {"max_requests", 2.9}}),
       {{false, true}}, 3, 2, "Full premarket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case so the counts below start from zero.
    PageClient client;
    size_t next = 0;
    client.on_script = [&](const std::string& script) {
      if (runs(script, "history_check")) {
        // next++ runs on every check, and std::min holds the index at the last pair once it passes
        // the end.
        const auto& [complete, available] = c.checks[std::min(next++, c.checks.size() - 1)];
        return result(Value::object({{"complete", complete}, {"available", available}}));
      }
      if (runs(script, "ready_state"))
        return result(Value::object({{"resolution", "1"}, {"session", "extended"}, {"ready", true}}));
      return result(Value::object());
    };
    PaneClient pane(client, PaneContext{});
    try {
      EXPECT_EQ(pane.call("data_ensure_history", c.arguments), Value::object({{"complete", true}}));
      // Reaching this line means the call returned, which only a case expecting success may do.
      EXPECT_EQ(c.error, "");
    } catch (const RuntimeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      EXPECT_NE(c.error, "");
    }
    EXPECT_EQ(client.count("history_check"), c.expected_checks);
    EXPECT_EQ(client.count("history_request"), c.expected_requests);
    // Each history request is followed by exactly one readiness poll, since the ready state
    // answers ready at once.
    EXPECT_EQ(client.count("ready_state"), c.expected_requests);  // one wait after each request
  }
}

TEST(PaneClientTest, AnswerWithoutResultFails) {
  PageClient client;
  PaneClient pane(client, PaneContext{});
  // An answer without a "result" key, even one reporting success, is refused with a RuntimeError.
  client.on_script = [](const std::string&) { return Value::object({{"success", true}}); };
  EXPECT_THROW(pane.call("chart_get_state"), RuntimeError);
  // release and release_quietly: a failure reaches the caller, or is handed back without a throw.
  client.on_script = [](const std::string&) -> Value { throw RuntimeError("MCP server disconnected"); };
  EXPECT_THROW(pane.release(), RuntimeError);
  // release_quietly hands the same kind of failure back as an exception_ptr instead of throwing
  // it.
  std::exception_ptr pending = pane.release_quietly();
  ASSERT_NE(pending, nullptr);
  EXPECT_THROW(std::rethrow_exception(pending), RuntimeError);
}

// A failed draw_shape asks the page once for a drawing it left behind: an id found turns the failure
// into an UnremovedDrawingError with the same message; none, or a look-up that fails too, lets the
// first failure go on unchanged.
TEST(PaneClientTest, FailedDrawingAsksForALeftDrawing) {
  struct Case {
    std::string name;
    // A throwing lambda stands for a look-up that itself fails.
    std::function<Value()> lookup;  // the answer of the look-up (or what it throws)
    // A numeric id is expected back as its decimal string ("42").
    std::string entity_id;          // "" when the plain failure must go on
  } cases[] = {
      {"id left behind", [] { return result(Value::object({{"entity_id", "Ab1"}})); }, "Ab1"},
      {"numeric id", [] { return result(Value::object({{"entity_id", 42}})); }, "42"},
      {"nothing left", [] { return result(Value()); }, ""},
      {"look-up fails", []() -> Value { throw RuntimeError("MCP server disconnected"); }, ""},
  };
  // The creating call fails with this message, which every case expects to reach the caller
  // unchanged.
  const std::string failure = "{\"success\": false, \"error\": \"Original pane symbol changed\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageClient client;
    client.on_script = [&](const std::string& script) -> Value {
      // The creating call fails; any other script must be the look-up for a left drawing.
      if (runs(script, "draw_shape")) throw RuntimeError(failure);
      EXPECT_TRUE(runs(script, "unremoved_drawing"));
      // The look-up is sent without the pane check wrapper.
      EXPECT_FALSE(runs(script, "pane_check"));
      return c.lookup();
    };
    PaneClient pane(client, PaneContext{});
    const Value spec = Value::object({{"shape", "horizontal_line"},
                                      {"point", Value::object({{"time", 1.0}, {"price", 2.0}})},
                                      {"text", ""},
                                      {"overrides", "{}"}});
    // The handler for UnremovedDrawingError comes before the RuntimeError one; the case's
    // entity_id decides which of the two must be reached.
    try {
      pane.call("draw_shape", spec);
      ADD_FAILURE() << "draw_shape succeeded";
    } catch (const UnremovedDrawingError& error) {
      EXPECT_EQ(error.entity_id(), c.entity_id);
      EXPECT_EQ(error.what(), failure);
      // The wrapped error keeps the kind of the first failure.
      EXPECT_EQ(error.kind(), "RuntimeError");
    } catch (const RuntimeError& error) {
      EXPECT_EQ(c.entity_id, "");
      EXPECT_EQ(error.what(), failure);
    }
    // Exactly one look-up in every case, whether or not it finds a drawing or fails.
    EXPECT_EQ(client.count("unremoved_drawing"), 1);
  }
}

// A page answer of another shape than the tool's callers read is reported as that tool's answer,
// naming the key (and the item) that is wrong.
TEST(PaneClientTest, WrongShapedAnswersNameTheToolAndTheKey) {
  struct Case {
    const char* tool;
    Value arguments;
    // Which page_scripts body gives the wrong answer; for tools with several steps this may be an
    // inner step such as ready_state or history_check.
    const char* script;  // the page step that answers `answer`; every other step answers {}
    Value answer;
    std::string message;
  };
  const Value empty = Value::object();
  const Value draw_args = Value::object({{"shape", "horizontal_line"},
                                         {"point", Value::object({{"time", 1}, {"price", 2}})},
                                         {"text", "x"},
                                         {"overrides", "{}"}});
  // Type names follow Python's (dict, str, int, list, bool, NoneType), item indexes count from 0,
  // and a wrong answer from an inner step is still reported under the tool's name.
  const Case cases[] = {
      {"chart_get_state", empty, "chart_get_state", "oops",
       "Page answer of chart_get_state: expected dict, got str"},
      {"chart_get_state", empty, "chart_get_state", Value::object({{"symbol", 5}}),
       "Page answer of chart_get_state, key 'symbol': expected str, got int"},
      {"chart_get_state", empty, "chart_get_state",
       Value::object({{"symbol", "A"}, {"resolution", Value::list()}}),
       "Page answer of chart_get_state, key 'resolution': expected str, got list"},
      {"quote_snapshot", empty, "quote_snapshot", Value::list({1}),
       "Page answer of quote_snapshot: expected dict, got list"},
      {"session_snapshot", empty, "session_snapshot", Value(),
       "Page answer of session_snapshot: expected dict, got NoneType"},
      {"chart_set_session", Value::object({{"session", "regular"}}), "ready_state", "ready",
       "Page answer of chart_set_session: expected dict, got str"},
      {"chart_set_timeframe", Value::object({{"timeframe", "5"}}), "ready_state", true,
       "Page answer of chart_set_timeframe: expected dict, got bool"},
      {"data_ensure_history", Value::object({{"start", 1.0}}), "history_check", 3,
       "Page answer of data_ensure_history: expected dict, got int"},
      {"data_get_ohlcv", Value::object({{"count", 5}}), "get_ohlcv",
       Value::object({{"bars", "x"}}), "Page answer of data_get_ohlcv, key 'bars': expected list, got str"},
      {"data_get_ohlcv", Value::object({{"count", 5}}), "get_ohlcv",
       Value::object({{"bars", Value::list({Value::object(), 7})}}),
       "Page answer of data_get_ohlcv, key 'bars', item 1: expected dict, got int"},
      {"data_get_session_history", Value::object({{"start", 0}, {"end", 1}}), "session_history",
       "bars", "Page answer of data_get_session_history: expected dict, got str"},
      {"data_latest_intraday_time", Value::object({{"end", 1}}), "latest_intraday_time",
       Value::list(), "Page answer of data_latest_intraday_time: expected dict, got list"},
      {"data_get_intraday", Value::object({{"start", 0}, {"end", 1}}), "get_intraday",
       Value::object({{"bars", Value::object()}}),
       "Page answer of data_get_intraday, key 'bars': expected list, got dict"},
      {"draw_list", empty, "draw_list", Value::object({{"shapes", Value::list({"a"})}}),
       "Page answer of draw_list, key 'shapes', item 0: expected dict, got str"},
      {"draw_get_properties", Value::object({{"entity_id", "a"}}), "draw_get_properties", "x",
       "Page answer of draw_get_properties: expected dict, got str"},
      {"draw_shape", draw_args, "draw_shape", true,
       "Page answer of draw_shape: expected dict, got bool"},
      {"draw_remove_one", Value::object({{"entity_id", "a"}}), "draw_remove_one", "removed",
       "Page answer of draw_remove_one: expected dict, got str"},
      {"draw_restyle", Value::object({{"patches", Value::list()}}), "draw_restyle",
       Value::object({{"previous", Value::object()}}),
       "Page answer of draw_restyle, key 'previous': expected list, got dict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PageClient client;
    PaneClient pane(client, PaneContext{});
    client.on_script = [&](const std::string& script) {
      // Only the named step gets the bad answer; other steps get an empty object, which the tools
      // get past until the bad answer is read.
      return result(runs(script, c.script) ? c.answer : Value::object());
    };
    try {
      pane.call(c.tool, c.arguments);
      ADD_FAILURE() << "the answer was taken";
    } catch (const TypeError& error) {
      // The whole message must match, not just a substring.
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace qv
