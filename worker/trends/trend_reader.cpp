/*
 * Reads the two five-minute trendline directions from a chart pane. It narrows the selected kinds
 * to those two directions and returns without touching the pane when none is selected, when
 * premarket is unsupported or when 04:00 has not come. Otherwise it switches the pane, picks the
 * session day, fetches that day's candles and keeps only finished ones. Both finders then run over
 * the same candles, quote and tick function, and every level is stamped with the session date.
 */
#include "worker/trends/trend_reader.h"

#include <cmath>
#include <string>

#include "worker/catalog/price_ticks.h"
#include "worker/core/chart_client.h"
#include "worker/core/ny_time.h"
#include "worker/references/premarket_levels.h"
#include "worker/trends/ascending_support.h"
#include "worker/trends/descending_resistance.h"

namespace qv {

namespace {

// Fixed key order of every result; both loops below walk this array, so ascending_support always
// comes first.
constexpr const char* kDirections[] = {"ascending_support", "descending_resistance"};

// Builds a fresh empty list on each call, so the two directions never share one levels container.
Value short_form(const char* status) {
  return Value::object({{"status", status}, {"levels", Value::list()}});
}

// Each direction with `status` when it is active, "disabled" when it is not.
Value unavailable(const KindSet& active, const char* status) {
  Value result = Value::object();
  for (const char* direction : kDirections)
    result.set(direction, short_form(active.count(direction) ? status : "disabled"));
  return result;
}

}  // namespace

Value read_five_minute_trends(ChartClient& client, const Value& session,
                              std::optional<double> now, const KindSet& enabled,
                              const Value& reference) {
  KindSet active;
  for (const char* direction : kDirections)
    if (enabled.count(direction)) active.insert(direction);
  // Nothing selected: both keys still appear, each "disabled".
  if (active.empty()) return unavailable(active, "disabled");
  if (!session.at("premarket_supported").truthy()) return unavailable(active, "unsupported");

  const PremarketBounds bounds = premarket_bounds(now);
  double t = bounds.current;
  double s = bounds.start;
  if (t < s) return unavailable(active, "not_started");

  client.call("chart_set_timeframe", Value::object({{"timeframe", "5"}}));
  client.call("chart_set_session", Value::object({{"session", "extended"}}));

  // Probes the latest five-minute candle up to t. If it falls on an earlier New York day (a
  // weekend, a holiday, the first premarket minutes), the window moves to that day's 04:00 to
  // 20:00. A null time keeps today's window.
  const Value latest =
      client.call("data_latest_intraday_time", Value::object({{"end", t}, {"timeframe", "5"}}));
  bool historical = false;
  const Value latest_time = latest.get("time");
  if (!latest_time.is_null()) {
    const CivilDate d = ny_date(latest_time.as_number());
    historical = d < ny_date(t);
    if (historical) {
      t = ny_epoch(d, 20, 0, 0);
      s = ny_epoch(d, 4, 0, 0);
    }
  }

  client.call("data_ensure_history",
              Value::object({{"start", s}, {"session_name", "five-minute trendlines"}}));

  const CivilDate day = ny_date(t);
  // Last whole five minutes, capped at 20:00. At 10:07:30 the cut-off is 10:05, so the 10:05
  // candle (ending 10:10) is left out as still forming. At 21:30 the cut-off is 20:00.
  const double cutoff = std::min(ny_epoch(day, 20, 0, 0), std::floor(t / 300) * 300);
  const Value answer = client.call(
      "data_get_intraday", Value::object({{"start", s}, {"end", cutoff}, {"timeframe", "5"}}));
  Value candles = Value::list();
  const Value& bars = answer.at("bars");
  for (const Value& bar : bars.as_list()) {
    const double time = bar.at("time").as_number();
    const Value* complete = bar.find("complete");
    // Only an explicit false leaves a candle out here; the finders apply their own rule.
    const bool incomplete = complete && complete->is_bool() && !complete->as_bool();
    // A candle is kept only when it starts inside the window and ends by the cut-off.
    if (s <= time && time + 300 <= cutoff && !incomplete) candles.push_back(bar);
  }

  const double quote = reference.at("price").as_number();
  const TickFn tick = PriceTicks::from_quote(reference).tick_fn();
  const std::string date = iso_date(day);

  // Starts with both directions disabled, so inactive ones keep the short form while active ones
  // are replaced below.
  Value result = unavailable(KindSet{}, "disabled");
  for (const char* direction : kDirections) {
    if (!active.count(direction)) continue;
    Value levels = std::string_view(direction) == "ascending_support"
                       ? ascending_support(candles, quote, t, tick)
                       : descending_resistance(candles, quote, t, tick);
    for (Value& level : levels.as_list()) level.set("session_date", date);
    // "ok" when the finder returned a level, "no_pattern" when candles existed but formed no ray,
    // and "no_trades" when the window held no candle.
    const char* status = !levels.empty() ? "ok" : !candles.empty() ? "no_pattern" : "no_trades";
    result.set(direction,
               Value::object({{"status", status},
                              {"levels", levels},
                              {"date", date},
                              {"historical", historical},
                              {"completed_bars", candles.size()},
                              {"from_time", candles.empty() ? Value() : candles[0].at("time")},
                              {"through_time", candles.empty()
                                                   ? Value()
                                                   : candles[static_cast<int>(candles.size()) - 1]
                                                         .at("time")}}));
  }
  return result;
}

Value read_ascending_support(ChartClient& client, const Value& session,
                             std::optional<double> now, const KindSet& enabled,
                             const Value& reference) {
  // When ascending_support is not enabled, the narrowed set is empty, so the entry reads
  // "disabled" and the pane is never called.
  KindSet narrowed;
  if (enabled.count("ascending_support")) narrowed.insert("ascending_support");
  const Value result = read_five_minute_trends(client, session, now, narrowed, reference);
  return result.at("ascending_support");
}

}  // namespace qv
