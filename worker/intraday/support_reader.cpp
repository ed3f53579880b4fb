/*
 * Reads one session day of completed one-minute bars through a chart client and hands them to
 * support_zones. Early checks on the enabled kinds, premarket support and the session start return
 * before any client call. After that, the pane is switched to one-minute extended bars, and the
 * latest intraday bar time decides whether today or an earlier day is read. Bars inside [start,
 * cutoff) that are not marked incomplete are kept, and each level found is stamped with the ISO
 * session date. The status tells found zones, bars without a pattern, and no bars apart.
 */
#include "worker/intraday/support_reader.h"

#include <cmath>

#include "worker/catalog/price_ticks.h"
#include "worker/core/chart_client.h"
#include "worker/core/ny_time.h"
#include "worker/intraday/support_zones.h"
#include "worker/references/premarket_levels.h"

namespace qv {

namespace {

// An early result carries only the status and an empty levels list: no date, no counts and no
// times.
Value early(const char* status) {
  return Value::object({{"status", status}, {"levels", Value::list()}});
}

}  // namespace

Value read_support_holds(ChartClient& client, const Value& session, std::optional<double> now,
                         const KindSet& enabled, const Value& reference) {
  // This check runs first, so "disabled" takes precedence over the session and time checks.
  if (!enabled.contains("support_zone")) return early("disabled");
  const PremarketBounds bounds = premarket_bounds(now);
  double moment = bounds.current;
  double start = bounds.start;
  if (!session.at("premarket_supported").truthy()) return early("unsupported");
  // Before the day's start nothing is read and the pane is left untouched.
  if (moment < start) return early("not_started");

  // The pane settings change before any data call and are not restored here.
  client.call("chart_set_timeframe", Value::object({{"timeframe", "1"}}));
  client.call("chart_set_session", Value::object({{"session", "extended"}}));

  // Before the day's first bar (a weekend, a holiday, the first seconds after 04:00) the latest
  // earlier day with intraday bars is read as a whole.
  bool historical = false;
  const Value latest = client.call("data_latest_intraday_time", Value::object({{"end", moment}}));
  const Value latest_time = latest.get("time");
  // With no intraday bar at all the reader stays on today's window.
  if (!latest_time.is_null()) {
    const CivilDate latest_date = ny_date(latest_time.as_number());
    // Only an earlier calendar date switches the day. For example, Saturday 10:00 with a latest
    // bar on Friday 19:59 reads Friday from 04:00 to 20:00.
    historical = latest_date < ny_date(moment);
    if (historical) {
      // Moving the moment to 20:00 of that day also makes the cutoff below 20:00 and fixes `day`.
      moment = ny_epoch(latest_date, 20, 0, 0);
      start = ny_epoch(latest_date, 4, 0, 0);
    }
  }

  client.call("data_ensure_history",
              Value::object({{"start", start}, {"session_name", "one-minute intraday"}}));
  const CivilDate day = ny_date(moment);
  const double evening = ny_epoch(day, 20, 0, 0);
  // The cutoff is the start of the current minute, capped at 20:00. At 11:15:40 it is 11:15, so
  // the still-forming 11:15 bar is left out; at 22:00 it is 20:00.
  const double minute_start = std::floor(moment / 60) * 60;
  const double cutoff = minute_start < evening ? minute_start : evening;

  const Value answer =
      client.call("data_get_intraday", Value::object({{"start", start}, {"end", cutoff}}));
  Value bars = Value::list();
  for (const Value& bar : answer.at("bars").as_list()) {
    const double time = bar.at("time").as_number();
    // Bars outside [start, cutoff) are dropped even when the client returns them.
    if (!(start <= time && time < cutoff)) continue;
    const Value* complete = bar.find("complete");
    // A bar without a `complete` key counts as complete; only a falsy value drops it.
    if (complete == nullptr || complete->truthy()) bars.push_back(bar);
  }

  const TickFn tick = PriceTicks::from_quote(reference).tick_fn();
  // The finder gets the moment as it stands here, which is 20:00 of the earlier day for a
  // historical read, not the original now.
  const Value levels = support_zones(bars, reference.at("price").as_number(), moment, tick);
  const std::string date = iso_date(day);
  for (Value& level : levels.as_list()) level.set("session_date", date);

  const std::size_t count = bars.size();
  // The status is "ok" when any level was found. Otherwise it is "no_pattern" when bars were kept
  // and "no_trades" when none were.
  const char* status = !levels.empty() ? "ok" : (count > 0 ? "no_pattern" : "no_trades");
  // from_time and through_time are the first and last kept bar times, or null when no bar was
  // kept.
  return Value::object({{"status", status},
                        {"levels", levels},
                        {"date", date},
                        {"historical", historical},
                        {"completed_bars", static_cast<long long>(count)},
                        {"from_time", count > 0 ? bars.at(std::size_t{0}).at("time") : Value()},
                        {"through_time", count > 0 ? bars.at(count - 1).at("time") : Value()}});
}

}  // namespace qv
