/*
 * Builds the premarket and today's-session results for the Draw from the enabled kinds, the pane's
 * session snapshot and the current instant. Each result starts as "disabled", then becomes
 * "unsupported" or a dated "not_started" or "no_trades" record, and only periods already begun are
 * read from the pane. When both periods are due, the premarket is read first on the extended
 * session, then the pane is switched to regular and today's session is read.
 */
#include "worker/references/session_levels.h"

#include "worker/core/ny_time.h"
#include "worker/references/premarket_levels.h"
#include "worker/core/chart_client.h"

namespace qv {

namespace {

// Undated form for "disabled" and "unsupported"; results in these states never reach a read.
Value reader_form(const char* status) {
  return Value::object({{"status", status}, {"levels", Value::list()}});
}

// Dated form; a later read may change its status to "ok" and fill its levels.
Value dated_form(const char* status, const std::string& date) {
  return Value::object({{"status", status}, {"date", date}, {"levels", Value::list()}});
}

// The records of `levels` whose kind is enabled, in their order.
Value enabled_only(const Value& levels, const KindSet& enabled) {
  Value out = Value::list();
  for (const Value& level : levels.as_list())
    if (enabled.find(level.at("kind").as_string()) != enabled.end()) out.push_back(level);
  return out;
}

// Loads history from `start` for the named session, then asks for 500 bars without a summary and
// returns the reply's bars. Errors from either call propagate.
Value read_bars(ChartClient& client, double start, const char* session_name) {
  client.call("data_ensure_history",
              Value::object({{"start", start}, {"session_name", session_name}}));
  const Value reply = client.call("data_get_ohlcv", Value::object({{"count", 500}, {"summary", false}}));
  return reply.at("bars");
}

}  // namespace

SessionLevels read_session_levels(ChartClient& client, const Value& session, double now,
                                  const KindSet& enabled) {
  SessionLevels result{reader_form("disabled"), reader_form("disabled")};
  const bool premarket_wanted = any_enabled(enabled, PREMARKET_TYPES);
  const bool today_wanted = any_enabled(enabled, TODAY_TYPES);
  if (!premarket_wanted && !today_wanted) return result;

  if (!session.at("premarket_supported").truthy()) {
    if (premarket_wanted) result.premarket = reader_form("unsupported");
    if (today_wanted) result.today_session = reader_form("unsupported");
    return result;
  }

  // bounds.end (09:30 in the tests) closes the premarket bounds and is also the threshold at which
  // today's session becomes due.
  const PremarketBounds bounds = premarket_bounds(now);
  const std::string date = iso_date(bounds.date);
  if (premarket_wanted)
    result.premarket =
        dated_form(bounds.current < bounds.start ? "not_started" : "no_trades", date);
  if (today_wanted)
    result.today_session =
        dated_form(bounds.current < bounds.end ? "not_started" : "no_trades", date);

  const bool premarket_due = premarket_wanted && bounds.current >= bounds.start;
  const bool today_due = today_wanted && bounds.current >= bounds.end;
  // Nothing is due yet, so the function returns without any call to the pane.
  if (!premarket_due && !today_due) return result;

  client.call("chart_set_timeframe", Value::object({{"timeframe", "5"}}));
  const char* first_session = premarket_due ? "extended" : "regular";
  // The session is switched only when the snapshot differs, so an extended pane reading the
  // premarket keeps its session.
  if (session.at("session") != Value(first_session))
    client.call("chart_set_session", Value::object({{"session", first_session}}));
  Value bars = premarket_due ? read_bars(client, bounds.start, "premarket")
                             : read_bars(client, bounds.end, "regular-session");

  if (premarket_due) {
    Value levels = enabled_only(premarket_levels(bars, bounds.current), enabled);
    result.premarket.set("levels", levels);
    // The status follows the filtered list, so it stays "no_trades" when no enabled kind was
    // found.
    if (!levels.empty()) result.premarket.set("status", "ok");
  }

  if (today_due) {
    if (premarket_due) {
      // The bars read so far are extended-hours bars; today's session needs the regular ones.
      client.call("chart_set_session", Value::object({{"session", "regular"}}));
      bars = read_bars(client, bounds.end, "regular-session");
    }
    // day_open is looked up before filtering, so `open` is set even when that kind is disabled,
    // and stays null when the day has none. The status also follows the unfiltered list.
    const Value day = regular_day_levels(bars, bounds.current, enabled);
    Value open;
    for (const Value& level : day.as_list()) {
      if (level.at("kind") == Value("day_open")) {
        open = level;
        break;
      }
    }
    result.today_session.set("levels", enabled_only(day, enabled));
    if (!day.empty()) result.today_session.set("status", "ok");
    result.today_session.set("open", open);
  }
  return result;
}

}  // namespace qv
