/*
 * Turns each pane-bound tool call into one page script and checks the page's answer before
 * returning it. call() validates and converts the arguments, run_tool() picks the page script
 * (putting the intraday helper first where needed), script_for() wraps it in the pane check with
 * the binding key, the allow_inactive flag and the arguments as a JSON literal, and run_script()
 * sends it through the borrowed client's ui_evaluate and keeps its "result". The constructor binds
 * first and stores the page's answer in info_, and every later script names the key_ made at
 * construction. Session and timeframe switches poll the ready_state script until the pane reports
 * the asked state or the time bound passes.
 */
#include "worker/startup/pane_client.h"

#include <cmath>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/numbers.h"
#include "worker/core/uuid.h"
#include "worker/startup/mcp_client.h"
#include "worker/startup/page_scripts.h"

namespace qv {

namespace {

// A value as a JavaScript literal: JSON, with everything outside ASCII (U+2028 included) escaped.
std::string literal(const Value& value) {
  // ensure_ascii keeps U+2028 and U+2029 out of the script text, where JavaScript source treats
  // them as line ends. allow_nan is off because NaN and Infinity are not JSON; time values pass
  // through finite_time before they get here.
  return to_json(value, {JsonLayout::OneLine, /*ensure_ascii=*/true, /*allow_nan=*/false});
}

// Returns a reference into `arguments`, so it is valid only while that record lives. A missing key
// becomes a TypeError such as "draw_shape() missing required argument: 'text'".
const Value& required(const Value& arguments, std::string_view tool, std::string_view name) {
  const Value* value = arguments.find(name);
  if (!value)
    throw TypeError(std::string(tool) + "() missing required argument: '" + std::string(name) +
                    "'");
  return *value;
}

// A time argument made a float, as the tools take it.
double time_arg(const Value& value, std::string_view name) {
  // Numbers pass as they are, and strings are parsed as float text, so "60" gives 60.0; any other
  // type is a TypeError. NaN and infinities pass here and are refused later by finite_time.
  if (value.is_number()) return value.as_number();
  if (value.is_string()) return parse_py_float_or_throw(value.as_string());
  throw TypeError(std::string(name) + " must be a number of epoch seconds, not " +
                  value.type_name());
}

// A time that is not finite has no script form: it is refused once the tool's own argument checks
// have passed, before its script is built.
double finite_time(double seconds, std::string_view name) {
  // Kept apart from time_arg so that a missing or mistyped argument is reported before a
  // non-finite one. For example, {"end": NaN} for data_latest_intraday_time fails here with
  // ValueError and no page request.
  if (!std::isfinite(seconds))
    throw ValueError(std::string(name) + " must be a finite number of epoch seconds");
  return seconds;
}

// A count argument as an integer (a float is cut towards zero).
std::int64_t int_arg(const Value& value, std::string_view name) {
  if (value.is_int()) return value.as_int();
  // true counts as 1 and false as 0.
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  // The cast truncates toward zero, so 3.9 becomes 3 and -3.9 becomes -3. The 9e18 bound keeps it
  // inside int64's range of about 9.22e18, so larger or non-finite floats fall through to the
  // TypeError.
  if (value.is_float() && std::isfinite(value.as_float()) && std::fabs(value.as_float()) < 9e18)
    return static_cast<std::int64_t>(value.as_float());
  throw TypeError(std::string(name) + " must be an integer, not " + value.type_name());
}

// A non-string becomes its one-line JSON text instead of failing, so a timeframe or session_name
// given as a number still yields text; the intraday check then compares that text exactly.
std::string text_arg(const Value& value) {
  if (value.is_string()) return std::string(value.as_string());
  return json_line(value);
}

// How a key of a page answer must look where it is present.
enum class Shape { text, list, records };

// One expectation for shaped(): a key, and the shape its value must have when the key is present.
struct KeyShape {
  std::string_view key;
  Shape shape;
};

// `where` is empty for the whole answer, or ", key 'bars'" with ", item 3" added for a bad record
// inside a list. That gives, for example, "Page answer of draw_list, key 'shapes', item 3:
// expected dict, got str".
[[noreturn]] void wrong_shape(std::string_view tool, const std::string& where, const char* wanted,
                              const Value& got) {
  throw TypeError("Page answer of " + std::string(tool) + where + ": expected " + wanted +
                  ", got " + got.type_name());
}

// The answer of `tool` checked against the shape its callers read: a record, and the listed keys
// of the kinds given, so that a page that answers in another shape is reported as that tool's
// answer rather than as an anonymous type error somewhere in a caller.
Value shaped(std::string_view tool, Value answer, std::initializer_list<KeyShape> keys = {}) {
  if (!answer.is_object()) wrong_shape(tool, "", "dict", answer);
  for (const KeyShape& expected : keys) {
    const Value* value = answer.find(expected.key);
    // Absent keys are not checked; only a key that is present must have its shape.
    if (!value) continue;
    const std::string where = ", key '" + std::string(expected.key) + "'";
    if (expected.shape == Shape::text) {
      if (!value->is_string()) wrong_shape(tool, where, "str", *value);
      continue;
    }
    // list and records both need a list; only records goes on to require every item to be a
    // record, indexed from 0 in the message.
    if (!value->is_list()) wrong_shape(tool, where, "list", *value);
    if (expected.shape != Shape::records) continue;
    std::size_t index = 0;
    for (const Value& item : value->as_list()) {
      if (!item.is_object())
        wrong_shape(tool, where + ", item " + std::to_string(index), "dict", item);
      ++index;
    }
  }
  return answer;
}

// These are the only property names draw_restyle accepts. The match is exact and case-sensitive,
// which is why both "textcolor" and "textColor" are listed.
const char* const kColorKeys[] = {"color", "linecolor", "textcolor", "textColor", "backgroundColor"};

bool is_color_key(std::string_view key) {
  for (const char* allowed : kColorKeys)
    if (key == allowed) return true;
  return false;
}

// Builds an immediately invoked arrow function that declares the page script's function and
// returns its call with `key` as a JSON string. Unlike script_for it adds no pane check, so
// binding, release and the unremoved-drawing look-up run whatever state the pane is in.
std::string wrap_call(std::string_view function_source, std::string_view function_name,
                      const std::string& key) {
  std::string script = "(() => {\n";
  script += function_source;
  script += "\nreturn ";
  script += function_name;
  script += "(";
  append_json_string(script, key, /*ensure_ascii=*/true);
  script += ");\n})()";
  return script;
}

}  // namespace

// Delegates to the binding constructor, so the stop descriptor is copied only after binding
// succeeds; a failed binding throws before this body runs.
PaneClient::PaneClient(MCP& client)
    : PaneClient(client, PaneContext{client.ownership_path(), client.details_path(),
                                     client.research_bridge()}) {
  stop_fd_ = client.stop_fd();
}

// key_ is a fresh random name per binding, so two pane clients on one page keep separate bindings.
PaneClient::PaneClient(ChartClient& client, PaneContext context)
    : client_(&client), context_(std::move(context)), key_("__quorvane_" + uuid4_hex()) {
  // The bindPane answer is kept as info_; its "url" later answers ui_evaluate of
  // window.location.href without another page request.
  info_ = run_script(wrap_call(page_script("bind_pane"), "bindPane", key_));
}

Value PaneClient::run_script(const std::string& script) {
  const Value answer = client_->call("ui_evaluate", Value::object({{"expression", script}}));
  // Only the "result" member of the ui_evaluate answer is returned; an answer that is not a
  // record, or that lacks the member, is a RuntimeError.
  const Value* result = answer.is_object() ? answer.find("result") : nullptr;
  if (!result) throw RuntimeError("The chart page answered without a result");
  return *result;
}

// The pane_check text must define runInPane and body_source must define `body`. The final call
// passes runInPane the key, the allow flag, the args and body, and its awaited value becomes the
// evaluation's result.
std::string PaneClient::script_for(std::string_view body_source, const Value& args) const {
  std::string script = "(async () => {\n";
  script += page_script("pane_check");
  script += "\n";
  script += body_source;
  script += "\nreturn await runInPane(";
  append_json_string(script, key_, /*ensure_ascii=*/true);
  script += allow_inactive_ ? ", true, " : ", false, ";
  script += literal(args);
  script += ", body);\n})()";
  return script;
}

Value PaneClient::evaluate(std::string_view body_source, const Value& args) {
  return run_script(script_for(body_source, args));
}

Value PaneClient::run_tool(std::string_view name, const Value& args) {
  // These two bodies use helpers from intraday_ready, so that script goes before them in the same
  // source. Every other tool's script stands alone, and an unknown name throws KeyError from
  // page_script.
  if (name == "latest_intraday_time" || name == "get_intraday") {
    std::string source(page_script("intraday_ready"));
    source += "\n";
    source += page_script(name);
    return evaluate(source, args);
  }
  return evaluate(page_script(name), args);
}

// Runs through wrap_call without the pane check, so it reaches the page even after the pane has
// changed. The page's answer is discarded.
void PaneClient::release() { client_->call("ui_evaluate", Value::object({{"expression", wrap_call(page_script("release_pane"), "releasePane", key_)}})); }

// Catches everything release() throws, not only Error, and hands it back for the caller to rethrow
// or drop.
std::exception_ptr PaneClient::release_quietly() noexcept {
  try {
    release();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

namespace {

// The pane is asked for daily bars as "1D" but reports a daily chart as "D"; every other timeframe
// and every session compares as text, exactly. Without this the switch to daily bars could never
// become ready.
bool shows_timeframe(const Value& asked, const Value& shown) {
  // For example, asked "1D" with shown "D" matches, and asked "5" with shown "D" does not. A
  // non-string on either side matches only by equality.
  if (asked == shown) return true;
  const auto daily = [](const Value& v) {
    return v.is_string() && (v.as_string() == "D" || v.as_string() == "1D");
  };
  return daily(asked) && daily(shown);
}

}  // namespace

Value PaneClient::wait_ready(const std::optional<Value>& timeframe,
                             const std::optional<Value>& session) {
  return wait_ready_for("wait_ready", timeframe, session);
}

Value PaneClient::wait_ready_for(std::string_view tool, const std::optional<Value>& timeframe,
                                 const std::optional<Value>& session) {
  using seconds = std::chrono::duration<double>;
  // The durations become double seconds for the Clock interface; the defaults give a 0.2 s pause
  // and a deadline 15 s after now.
  const double interval = seconds(ready_interval_).count();
  const double deadline = clock_->monotonic() + seconds(ready_timeout_).count();
  // A new poll starts only while time remains. A poll that throws, such as a failing pane check,
  // ends the wait at once with that error and is not retried.
  while (clock_->monotonic() < deadline) {
    // shaped() with no keys only requires a record, so a missing "ready" key is not truthy and
    // keeps the wait going.
    const Value state = shaped(tool, run_tool("ready_state"));
    // Each condition applies only when given: the session is compared by exact equality, and the
    // timeframe through shows_timeframe.
    if (state.get("ready").truthy() &&
        (!timeframe || shows_timeframe(*timeframe, state.get("resolution"))) &&
        (!session || *session == state.get("session")))
      return Value::object({{"chart_ready", true}});
    // The pause is given stop_fd_ so that a stop request can end it before the next poll.
    clock_->sleep(interval, stop_fd_);
  }
  throw RuntimeError("Selected chart session/timeframe data did not become ready");
}

// Checks the history up to requests + 1 times. Each check that finds the history neither complete
// nor exhausted asks the page for more and waits for readiness. For example, max_requests 0 runs
// check, request, check and then fails.
Value PaneClient::ensure_history(const Value& arguments) {
  const double start = time_arg(required(arguments, "data_ensure_history", "start"), "start");
  // max_requests defaults to 4 and is clamped into 1..12, so 0 becomes 1 and 50 becomes 12.
  const std::int64_t requests =
      std::min<std::int64_t>(std::max<std::int64_t>(
                                 int_arg(arguments.get("max_requests", 4), "max_requests"), 1),
                             12);
  const std::string session_name = text_arg(arguments.get("session_name", "premarket"));
  // Checked only after every argument has been read, so a mistyped max_requests is reported before
  // a non-finite start.
  finite_time(start, "start");
  for (std::int64_t attempt = 0; attempt <= requests; ++attempt) {
    const Value check =
        shaped("data_ensure_history", run_tool("history_check", Value::object({{"start", start}})));
    // A complete answer returns before any request, so a range already loaded costs no request.
    if (check.get("complete").truthy()) return Value::object({{"complete", true}});
    // Stops without a request when the page reports nothing more available or the budget is spent;
    // both cases end in the same RuntimeError naming session_name.
    if (!check.get("available").truthy() || attempt == requests) break;
    run_tool("history_request");
    // With no timeframe or session, this only waits for loading to finish, and a non-record poll
    // answer names data_ensure_history.
    wait_ready_for("data_ensure_history");
  }
  throw RuntimeError("Full " + session_name +
                     " history did not load; previous levels were kept. Try Draw again.");
}

// Only a RuntimeError triggers the look-up; other errors from run_tool pass through unchanged.
Value PaneClient::draw_shape(const Value& args) {
  try {
    return run_tool("draw_shape", args);
  } catch (const RuntimeError& error) {
    // The page keeps the id of a drawing it could not remove on the binding; one more request
    // fetches it. When that request fails too, the first error goes on as it was.
    const std::exception_ptr failure = std::current_exception();
    Value left;
    try {
      left = run_script(wrap_call(page_script("unremoved_drawing"), "takeUnremovedDrawing", key_));
    } catch (const Error&) {
      // When the look-up fails, the original draw error is rethrown, not the look-up's.
      std::rethrow_exception(failure);
    }
    const Value* id = left.is_object() ? left.find("entity_id") : nullptr;
    // No id, or a null id, means no drawing was left behind, so the draw error goes on unchanged.
    if (!id || id->is_null()) throw;
    // The new error keeps the page's message and carries the id as text. It derives from
    // RuntimeError, so handlers of RuntimeError still catch it.
    throw UnremovedDrawingError(error.what(), text_arg(*id));
  }
}

Value PaneClient::call(std::string_view name, const Value& arguments_in) {
  // A null argument value counts as an empty record, so tools without arguments accept it. Any
  // other non-record is refused before any page request.
  const Value arguments = arguments_in.is_null() ? Value::object() : arguments_in;
  if (!arguments.is_object()) throw TypeError("Tool arguments must be a record");

  if (name == "ui_evaluate") {
    // Only this one expression is accepted, and it is answered from info_; nothing reaches the
    // page.
    if (required(arguments, name, "expression") != Value("window.location.href"))
      throw ValueError("Unsupported bound UI expression");
    return Value::object({{"result", info_.get("url")}});
  }
  if (name == "chart_get_state")
    return shaped(name, run_tool(name),
                  {{"symbol", Shape::text}, {"resolution", Shape::text}});
  if (name == "quote_snapshot" || name == "session_snapshot") return shaped(name, run_tool(name));
  if (name == "chart_set_session") {
    // The session is passed on as given, and the wait compares the pane's session with the same
    // value exactly.
    const Value session = required(arguments, name, "session");
    run_tool("set_session", Value::object({{"session", session}}));
    return wait_ready_for(name, std::nullopt, session);
  }
  if (name == "chart_set_timeframe") {
    const Value timeframe = required(arguments, name, "timeframe");
    run_tool("set_timeframe", Value::object({{"timeframe", timeframe}}));
    // The asked timeframe goes to the wait, where "1D" is accepted when the pane reports "D".
    return wait_ready_for(name, timeframe, std::nullopt);
  }
  if (name == "data_ensure_history") return ensure_history(arguments);
  if (name == "data_get_ohlcv") {
    // count is capped at 500 but not floored, so 1000 becomes 500 while 0 or a negative count
    // reaches the page as it is. Other arguments, such as summary, are not forwarded.
    const std::int64_t count =
        std::min<std::int64_t>(int_arg(required(arguments, name, "count"), "count"), 500);
    return shaped(name, run_tool("get_ohlcv", Value::object({{"count", count}})),
                  {{"bars", Shape::records}});
  }
  if (name == "data_get_session_history") {
    // Both times are read and type-checked before either finiteness check, so a missing end is
    // reported ahead of a NaN start.
    const double start = time_arg(required(arguments, name, "start"), "start");
    const double end = time_arg(required(arguments, name, "end"), "end");
    return shaped(name,
                  run_tool("session_history", Value::object({{"start", finite_time(start, "start")},
                                                             {"end", finite_time(end, "end")}})),
                  {{"bars", Shape::records}});
  }
  if (name == "data_latest_intraday_time" || name == "data_get_intraday") {
    const bool latest = name == "data_latest_intraday_time";
    std::optional<double> start;
    // start is required only by data_get_intraday; end is required by both tools.
    if (!latest) start = time_arg(required(arguments, name, "start"), "start");
    const double end = time_arg(required(arguments, name, "end"), "end");
    const std::string timeframe = text_arg(arguments.get("timeframe", "1"));
    // timeframe defaults to "1", and this check runs before any finiteness check or page request.
    if (timeframe != "1" && timeframe != "5") throw ValueError("Unsupported intraday timeframe");
    if (latest)
      return shaped(name, run_tool("latest_intraday_time",
                                   Value::object({{"end", finite_time(end, "end")},
                                                  {"timeframe", timeframe}})));
    const double first = finite_time(*start, "start");
    return shaped(name,
                  run_tool("get_intraday", Value::object({{"start", first},
                                                          {"end", finite_time(end, "end")},
                                                          {"timeframe", timeframe}})),
                  {{"bars", Shape::records}});
  }
  if (name == "draw_list") return shaped(name, run_tool("draw_list"), {{"shapes", Shape::records}});
  // Notes of drawings made on this pane (see page_scripts/draw_shape.js): the noted ids still on
  // the chart, and forgetting the notes of ids the owned-drawings file now records.
  if (name == "draw_noted") return shaped(name, run_tool("draw_noted"), {{"ids", Shape::list}});
  if (name == "draw_forget_notes") {
    const Value ids = required(arguments, name, "entity_ids");
    if (!ids.is_list()) throw TypeError("entity_ids must be a list");
    // Runs forget_notes without the pane check, so a hidden tab or another selected pane does not
    // stop it. The ids reach the script only as a JSON literal, and the answer is returned without
    // a shape check.
    return run_script("(() => {\n" + std::string(page_script("forget_notes")) +
                      "\nreturn forgetNotes(" + literal(ids) + ");\n})()");
  }
  if (name == "draw_get_properties") {
    const Value& id = required(arguments, name, "entity_id");
    // entity_id is forwarded in whatever type it was given.
    return shaped(name, run_tool("draw_get_properties", Value::object({{"entity_id", id}})));
  }
  if (name == "draw_shape") {
    const Value shape = required(arguments, name, "shape");
    const Value text = required(arguments, name, "text");
    const Value& overrides_text = required(arguments, name, "overrides");
    // shape, text and overrides are all required before any page request, and overrides must be
    // JSON text.
    if (!overrides_text.is_string())
      throw TypeError(std::string("overrides must be a JSON text, not ") +
                      overrides_text.type_name());
    Value overrides;
    try {
      overrides = parse_json(overrides_text.as_string());
    } catch (const JSONDecodeError& error) {
      // A syntax error in overrides becomes a ValueError carrying the parser's message, so bad
      // overrides never reach the page.
      throw ValueError(error.what());
    }
    const Value options = Value::object(
        {{"shape", shape}, {"text", text}, {"overrides", overrides}, {"disableUndo", true}});
    Value points;
    const Value* given = arguments.find("points");
    const Value* second = arguments.find("point2");
    // A truthy `points` wins; otherwise a truthy `point2` forms [point, point2]. An empty points
    // list is not truthy, so points [] with point2 draws a two-point shape.
    if (given && given->truthy())
      points = *given;
    else if (second && second->truthy())
      points = Value::list({required(arguments, name, "point"), *second});
    if (!points.is_null())
      return shaped(name, draw_shape(Value::object({{"points", points}, {"options", options}})));
    // With neither, the single `point` is sent in place of `points`, and a missing point is a
    // TypeError.
    return shaped(name, draw_shape(Value::object({{"point", required(arguments, name, "point")},
                                                  {"options", options}})));
  }
  if (name == "draw_remove_one") {
    const Value& id = required(arguments, name, "entity_id");
    return shaped(name, run_tool("draw_remove_one", Value::object({{"entity_id", id}})));
  }
  if (name == "draw_restyle") {
    const Value patches = required(arguments, name, "patches");
    if (!patches.is_list()) throw TypeError("patches must be a list");
    // Every patch must be a record whose properties are a record of color keys only. One bad key,
    // such as linewidth, refuses the whole list before any page request, while an empty list still
    // goes to the page.
    for (const Value& patch : patches.as_list()) {
      const Value* properties = patch.is_object() ? patch.find("properties") : nullptr;
      if (!properties || !properties->is_object())
        throw ValueError("Restyling may only change drawing colors");
      for (const auto& [key, value] : properties->as_object())
        if (!is_color_key(key)) throw ValueError("Restyling may only change drawing colors");
    }
    // The page's earlier values come back under "previous", which must be a list.
    return shaped(name, run_tool("draw_restyle", Value::object({{"patches", patches}})),
                  {{"previous", Shape::list}});
  }
  // Any other name is refused here without a page request.
  throw ValueError("Unsupported pane-bound tool: " + std::string(name));
}

}  // namespace qv
