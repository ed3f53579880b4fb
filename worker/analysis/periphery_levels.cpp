/*
 * Scans a chronological daily bar list for two kinds of level. The first is sharp earlier peaks
 * that a later candle exceeded. The second is lows and highs that held and were later broken. Both
 * finders copy the bars into Candle structs that keep a pointer to the original record, so outputs
 * reuse the record's own price and time Values. Candidates run from first_candidate to n - 2 so
 * that every candidate has both neighbours. Matches are collected oldest first and reversed so the
 * newest comes first.
 */
#include "worker/analysis/periphery_levels.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qv {
namespace {

// Earlier touches are looked for among the candles from this many before the candle up to the one
// two before it.
constexpr long long kTouchWindow = 20;

// record points into the caller's bar list, so a Candle vector must not outlive the bars it was
// built from.
struct Candle {
  double low;
  double high;
  double close;
  const Value* record;
};

std::vector<Candle> candles_of(const Value& bars) {
  std::vector<Candle> out;
  for (const Value& bar : bars.as_list())
    out.push_back({bar.at("low").as_number(), bar.at("high").as_number(), bar.at("close").as_number(), &bar});
  return out;
}

// The start is at least 1 so that c[i - 1] exists. For example, n = 4 with lookback 2 starts at 2
// and stops at n - 2 = 2, so only candle 2 is tried, while lookback 3 starts at 1.
long long first_candidate(long long n, long long lookback) { return std::max(1LL, n - lookback); }

Value reversed(const std::vector<Value>& found) {
  Value out = Value::list();
  for (auto it = found.rbegin(); it != found.rend(); ++it) out.push_back(*it);
  return out;
}

}  // namespace

Value historical_peaks(const Value& bars, long long lookback, double min_rise, double min_pullback) {
  const std::vector<Candle> c = candles_of(bars);
  const long long n = static_cast<long long>(c.size());
  std::vector<Value> found;
  // With fewer than three candles the start exceeds n - 2 and the loop never runs.
  for (long long i = first_candidate(n, lookback); i <= n - 2; ++i) {
    const Candle& previous = c[i - 1];
    const Candle& peak = c[i];
    const Candle& next = c[i + 1];
    const double high = peak.high;
    // Written as a negation so that a high equal to either neighbour's high is rejected.
    if (!(high > std::max(previous.high, next.high))) continue;
    if (high < previous.close * (1 + min_rise)) continue;
    if (next.close > high * (1 - min_pullback)) continue;
    bool exceeded = false;
    // The scan includes the next candle, but that candle's high is already below the peak, so in
    // effect only candles from i + 2 onward can exceed it.
    for (long long j = i + 1; j < n && !exceeded; ++j) exceeded = c[j].high > high;
    if (!exceeded) continue;
    found.push_back(Value::object({{"price", peak.record->at("high")},
                                   {"kind", "resistance"},
                                   {"time", peak.record->at("time")},
                                   {"description", "Previous daily peak"}}));
  }
  return reversed(found);
}

Value role_reversal_levels(const Value& bars, double current_price, long long lookback,
                           double min_reaction, double tick_size,
                           std::optional<std::string_view> variable_tick_size) {
  const std::vector<Candle> c = candles_of(bars);
  const long long n = static_cast<long long>(c.size());
  const double r = min_reaction;
  std::vector<Value> found;
  for (long long i = first_candidate(n, lookback); i <= n - 2; ++i) {
    const Candle& previous = c[i - 1];
    const Candle& current = c[i];
    const Candle& next = c[i + 1];
    // The range is measured against twice min_reaction of the previous close. For example, a
    // previous close of 40 with r = 0.25 needs a range of at least 20.
    const bool wide = current.high - current.low >= 2 * r * previous.close;
    for (const bool is_low : {true, false}) {
      const double price = is_low ? current.low : current.high;
      // Non-positive prices are skipped before any threshold is scaled from them.
      if (price <= 0) continue;
      const auto reacted = [&](double close) {
        return is_low ? close >= price * (1 + r) : close <= price * (1 - r);
      };
      const bool turning = is_low ? price < std::min(previous.low, next.low) &&
                                        price <= previous.close * (1 - r)
                                  : price > std::max(previous.high, next.high) &&
                                        price >= previous.close * (1 + r);
      bool touched = false;
      // Touches are searched from max(i - 20, 0) up to i - 2. For example, i = 25 searches candles
      // 5 to 23, which is 19 candles, while i = 2 searches only candle 0. The adjacent previous
      // candle never counts.
      for (long long k = std::max(i - kTouchWindow, 0LL); k <= i - 2 && !touched; ++k)
        touched = levels_near(price, is_low ? c[k].low : c[k].high, tick_size, variable_tick_size);
      const bool qualifies = (wide && reacted(current.close)) || (turning && reacted(next.close)) ||
                             (touched && (reacted(current.close) || reacted(next.close)));
      if (!qualifies) continue;
      // The break is judged against the final bar of the whole list, whichever candidate is being
      // tested.
      const double last_close = c[n - 1].close;
      // The candle's own close must sit on the held side, and both the last close and the quote
      // must lie strictly beyond the price.
      const bool broken = is_low ? current.close > price && last_close < price && current_price < price
                                 : current.close < price && last_close > price && current_price > price;
      if (!broken) continue;
      found.push_back(Value::object({{"price", current.record->at(is_low ? "low" : "high")},
                                     {"kind", is_low ? "former_support" : "former_resistance"},
                                     {"time", current.record->at("time")},
                                     {"description", is_low ? "Prior support" : "Prior resistance"}}));
    }
  }
  return reversed(found);
}

}  // namespace qv
