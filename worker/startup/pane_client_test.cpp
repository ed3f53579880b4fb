// The pane client's script building and its worker-side rules, with a recording stand-in for the
// MCP client: what is refused before any page request, how values are written into scripts, and
// the loops of the readiness wait and of the history loader.
#include "worker/startup/pane_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>

#include "worker/core/errors.h"
#include "worker/startup/page_scripts.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const Value kPane = Value::object(
    {{"pane_id", "7"}, {"pane_index", 1}, {"url", "https://x/chart/"}, {"symbol", "NASDAQ:ACME"}});

// Answers "ui_evaluate" calls: the binding with kPane, everything else through `answer`.
class RecordingClient : public ChartClient {
 public:
  Value call(std::string_view name, const Value& arguments) override {
    EXPECT_EQ(name, "ui_evaluate");
    expressions.emplace_back(arguments.at("expression").as_string());
    const std::string& script = expressions.back();
    if (script.find("return bindPane(") != std::string::npos) return Value::object({{"result", kPane}});
    if (!answer) return Value::object({{"result", Value::object()}});
    return answer(script);
  }
  // How many scripts ran the body of page_scripts/<name>.js.
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& e : expressions)
      if (e.find(page_script(name)) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> expressions;
  std::function<Value(const std::string&)> answer;
};

Value result(const Value& v) { return Value::object({{"result", v}}); }

bool runs(const std::string& script, std::string_view name) {
  return script.find(page_script(name)) != std::string::npos;
}

TEST(PaneClientTest, BindingAndScriptShape) {
  RecordingClient client;
  PaneClient pane(client, PaneContext{"/s/own.json", "/s/details.json", true});
  EXPECT_EQ(pane.info(), kPane);
  EXPECT_EQ(pane.ownership_path(), std::optional<std::filesystem::path>("/s/own.json"));
  EXPECT_TRUE(pane.research_bridge());
  ASSERT_EQ(client.expressions.size(), 1u);
  EXPECT_EQ(client.expressions[0], "(() => {\n" + std::string(page_script("bind_pane")) +
                                       "\nreturn bindPane(\"" + pane.key() + "\");\n})()");

  // Every body runs inside the pane check, with the flag read at the time the script is built.
  const std::string body = "async function body(api, widget, b, checkSelected, args) { return 1; }";
  EXPECT_EQ(pane.script_for(body, Value::object({{"n", 60.0}})),
            "(async () => {\n" + std::string(page_script("pane_check")) + "\n" + body +
                "\nreturn await runInPane(\"" + pane.key() + "\", false, {\"n\": 60.0}, body);\n})()");
  pane.set_allow_inactive(true);
  EXPECT_THAT(pane.script_for(body, Value::object()), HasSubstr("\", true, {}, body);"));

  // Another binding, another key.
  PaneClient other(client, PaneContext{});
  EXPECT_NE(other.key(), pane.key());
  EXPECT_FALSE(other.research_bridge());
  EXPECT_EQ(other.details_path(), std::nullopt);
}

TEST(PaneClientTest, ValuesAreWrittenByTheJsonWriter) {
  RecordingClient client;
  client.answer = [](const std::string&) { return result(Value::object({{"bars", Value::list()}})); };
  PaneClient pane(client, PaneContext{});
  pane.set_ready_timing(10ms, 1ms);  // the recording client never reports a ready chart
  struct Case {
    std::string tool;
    Value arguments;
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
    client.expressions.clear();
    try {
      pane.call(c.tool, c.arguments);
    } catch (const Error&) {
      // The recording client gives no readiness; only the first script matters here.
    }
    ASSERT_FALSE(client.expressions.empty());
    EXPECT_THAT(client.expressions[0], HasSubstr(", false, " + c.literal + ", body);"));
  }
}

TEST(PaneClientTest, RefusedBeforeAnyPageRequest) {
  RecordingClient client;
  PaneClient pane(client, PaneContext{});
  const size_t after_binding = client.expressions.size();
  struct Case {
    std::string tool;
    Value arguments;
    std::string kind;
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
  EXPECT_EQ(client.expressions.size(), after_binding);
  EXPECT_EQ(pane.call("ui_evaluate", Value::object({{"expression", "window.location.href"}})),
            Value::object({{"result", "https://x/chart/"}}));
  EXPECT_EQ(client.expressions.size(), after_binding);
}

TEST(PaneClientTest, DrawShapeChoosesTheCreatingCall) {
  RecordingClient client;
  client.answer = [](const std::string&) { return result(Value::object({{"entity_id", "e1"}})); };
  PaneClient pane(client, PaneContext{});
  const Value p1 = Value::object({{"time", 1}, {"price", 2}});
  const Value p2 = Value::object({{"time", 3}, {"price", 4}});
  const Value p3 = Value::object({{"time", 5}, {"price", 6}});
  struct Case {
    Value extra;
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
    Value arguments = Value::object({{"shape", "trend_line"}, {"text", "T"},
                                     {"overrides", "{\"linecolor\": \"#ff0000\"}"}});
    for (const auto& [k, v] : c.extra.as_object()) arguments.set(k, v);
    client.expressions.clear();
    EXPECT_EQ(pane.call("draw_shape", arguments), Value::object({{"entity_id", "e1"}}));
    EXPECT_THAT(client.expressions[0], HasSubstr(c.expected));
    EXPECT_THAT(client.expressions[0],
                HasSubstr("\"options\": {\"shape\": \"trend_line\", \"text\": \"T\", \"overrides\": "
                          "{\"linecolor\": \"#ff0000\"}, \"disableUndo\": true}"));
  }
}

TEST(PaneClientTest, ReadinessWait) {
  RecordingClient client;
  std::deque<Value> states = {
      Value::object({{"resolution", "5"}, {"session", "regular"}, {"ready", false}}),
      Value::object({{"resolution", "1D"}, {"session", "regular"}, {"ready", false}}),
      Value::object({{"resolution", "D"}, {"session", "regular"}, {"ready", true}}),
  };
  client.answer = [&](const std::string& script) {
    if (!runs(script, "ready_state")) return result(Value::object());
    Value next = states.front();
    if (states.size() > 1) states.pop_front();
    return result(next);
  };
  PaneClient pane(client, PaneContext{});
  pane.set_ready_timing(5s, 1ms);
  // Daily bars are asked for as "1D" and reported as "D": ready once the series has loaded.
  EXPECT_EQ(pane.call("chart_set_timeframe", Value::object({{"timeframe", "1D"}})),
            Value::object({{"chart_ready", true}}));
  EXPECT_EQ(client.count("set_timeframe"), 1);
  EXPECT_EQ(client.count("ready_state"), 3);

  // Other timeframes compare exactly: a pane on "15" never counts as "5" or "1".
  states = {Value::object({{"resolution", "15"}, {"session", "regular"}, {"ready", true}})};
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
          pane.call("chart_set_session", Value::object({{"session", "extended"}}));
        } catch (const RuntimeError& e) {
          EXPECT_STREQ(e.what(), "Selected chart session/timeframe data did not become ready");
          throw;
        }
      },
      RuntimeError);
  EXPECT_GE(client.count("ready_state"), 3 + 5);
}

TEST(PaneClientTest, HistoryLoader) {
  struct Case {
    std::string name;
    Value arguments;
    std::vector<std::pair<bool, bool>> checks;  // (complete, available) answers, last repeats
    int expected_checks;
    int expected_requests;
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
    RecordingClient client;
    size_t next = 0;
    client.answer = [&](const std::string& script) {
      if (runs(script, "history_check")) {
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
      EXPECT_EQ(c.error, "");
    } catch (const RuntimeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      EXPECT_NE(c.error, "");
    }
    EXPECT_EQ(client.count("history_check"), c.expected_checks);
    EXPECT_EQ(client.count("history_request"), c.expected_requests);
    EXPECT_EQ(client.count("ready_state"), c.expected_requests);  // one wait after each request
  }
}

TEST(PaneClientTest, AnswerWithoutResultFails) {
  RecordingClient client;
  PaneClient pane(client, PaneContext{});
  client.answer = [](const std::string&) { return Value::object({{"success", true}}); };
  EXPECT_THROW(pane.call("chart_get_state"), RuntimeError);
  // release and release_quietly: a failure reaches the caller, or is handed back without a throw.
  client.answer = [](const std::string&) -> Value { throw RuntimeError("MCP server disconnected"); };
  EXPECT_THROW(pane.release(), RuntimeError);
  std::exception_ptr pending = pane.release_quietly();
  ASSERT_NE(pending, nullptr);
  EXPECT_THROW(std::rethrow_exception(pending), RuntimeError);
}

}  // namespace
}  // namespace qv
