/*
 * Finds the premarket high and low for the New York date of a given or current time.
 * premarket_bounds sets a window from 04:00 to 09:30 on that date. premarket_levels keeps only the
 * bars inside it and not later than now, then picks the extreme rows. read_premarket sets up the
 * chart client first: a 5-minute timeframe, an extended session when needed, and history back to
 * the window start. It then passes the fetched bars to premarket_levels and labels the status.
 */
#include "worker/references/premarket_levels.h"

#include <cmath>

#include "worker/core/errors.h"
#include "worker/core/chart_client.h"
#include "worker/core/stopping.h"

namespace qv {

const KindSet PREMARKET_TYPES = {"premarket_high", "premarket_low"};

namespace {

// Accepts only finite, positive numbers.
bool valid_price(const Value& v) {
  if (!v.is_number()) return false;
  const double x = v.as_number();
  return std::isfinite(x) && x > 0;
}

}  // namespace

PremarketBounds premarket_bounds(std::optional<double> now) {
  PremarketBounds bounds;
  // A given time replaces the wall clock, which fixes the date for callers that pass one.
  bounds.current = now ? *now : system_clock().wall();
  bounds.date = ny_date(bounds.current);
  // Wall times on the civil date, so a daylight-saving change earlier that day is honoured.
  bounds.start = ny_epoch(bounds.date, 4, 0, 0);
  bounds.end = ny_epoch(bounds.date, 9, 30, 0);
  return bounds;
}

Value premarket_levels(const Value& bars, std::optional<double> now) {
  const PremarketBounds bounds = premarket_bounds(now);
  List rows;
  for (const Value& bar : bars.as_list()) {
    const double t = bar.at("time").as_number();
    // The end is exclusive, so a bar stamped exactly 09:30 is left out. Bars later than now are
    // dropped too.
    if (bounds.start <= t && t < bounds.end && t <= bounds.current) rows.push_back(bar);
  }
  Value result = Value::list();
  if (rows.empty()) return result;

  for (const Value& row : rows) {
    const Value& high = row.at("high");
    const Value& low = row.at("low");
    // Every row in the window is checked, not only the extreme ones, so one bad bar fails the
    // whole call.
    if (!valid_price(high) || !valid_price(low) || low.as_number() > high.as_number())
      throw ValueError("Invalid premarket OHLC bar");
  }

  // Ties go to the earliest row.
  std::size_t high_row = 0, low_row = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // The strict comparisons keep the earliest row when prices tie.
    if (rows[i].at("high").as_number() > rows[high_row].at("high").as_number()) high_row = i;
    if (rows[i].at("low").as_number() < rows[low_row].at("low").as_number()) low_row = i;
  }
  result.push_back(Value::object({{"price", rows[high_row].at("high")},
                                  {"time", rows[high_row].at("time")},
                                  {"kind", "premarket_high"},
                                  {"description", "PM high"}}));
  result.push_back(Value::object({{"price", rows[low_row].at("low")},
                                  {"time", rows[low_row].at("time")},
                                  {"kind", "premarket_low"},
                                  {"description", "PM low"}}));
  return result;
}

Value read_premarket(ChartClient& client, const Value& session, std::optional<double> now) {
  const PremarketBounds bounds = premarket_bounds(now);
  if (!session.at("premarket_supported").truthy())
    return Value::object({{"status", "unsupported"}, {"levels", Value::list()}});
  // Before 04:00 on the date, no call is made to the client.
  if (bounds.current < bounds.start)
    return Value::object({{"status", "not_started"}, {"levels", Value::list()}});

  client.call("chart_set_timeframe", Value::object({{"timeframe", "5"}}));
  // Both the extended and the 24-hour session contain the premarket.
  const Value current_session = session.at("session");
  if (current_session != Value("extended") && current_session != Value("24h"))
    client.call("chart_set_session", Value::object({{"session", "extended"}}));
  client.call("data_ensure_history", Value::object({{"start", bounds.start}}));
  // 500 five-minute bars span about 41.7 hours, well beyond the 66 bars of the 5.5-hour window.
  const Value answer =
      client.call("data_get_ohlcv", Value::object({{"count", 500}, {"summary", false}}));
  Value levels = premarket_levels(answer.at("bars"), bounds.current);
  // An empty result here means there were no bars in the window yet, which is reported as
  // no_trades rather than an error.
  return Value::object({{"status", levels.empty() ? "no_trades" : "ok"},
                        {"date", iso_date(bounds.date)},
                        {"levels", levels}});
}

}  // namespace qv
