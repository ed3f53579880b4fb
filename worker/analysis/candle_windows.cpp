#include "worker/analysis/candle_windows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "worker/explanations/level_explanations.h"

namespace qv {
namespace {

// Bodies up to 20 bars back; only bars whose close differs from their open are sampled.
constexpr std::size_t kPriorBars = 20;
constexpr std::size_t kMinimumSamples = 3;

bool whole_body(const DailyBar& bar) {
  return bar.record->at("open").is_int() && bar.record->at("close").is_int();
}

// The middle value of the sorted samples; for an even count the mean of the two middle values.
// Whole-number bodies of integer prices keep an integer median when the count is odd.
Value median_of(std::array<double, kPriorBars>& samples, std::size_t n, bool whole) {
  std::sort(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
  if (n % 2 == 1) {
    const double middle = samples[n / 2];
    return whole ? Value(static_cast<long long>(middle)) : Value(middle);
  }
  return Value((samples[n / 2 - 1] + samples[n / 2]) / 2);
}

}  // namespace

std::vector<CorridorEdges> candle_windows(const Value& bars, double body_multiple) {
  return candle_windows(daily_bar_view(bars), body_multiple);
}

std::vector<CorridorEdges> candle_windows(const std::vector<DailyBar>& candles, double body_multiple) {
  const std::size_t n = candles.size();
  // highest_from[j]: the bar with the greatest high among positions j..n-1, the latest of equals.
  std::vector<std::size_t> highest_from(n);
  for (std::size_t j = n; j-- > 0;) {
    highest_from[j] = (j + 1 < n && candles[j].high <= candles[highest_from[j + 1]].high)
                          ? highest_from[j + 1]
                          : j;
  }

  std::vector<CorridorEdges> out;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const DailyBar& candle = candles[i];
    // Only bearish candles whose body later trading left partly untraded can qualify; these tests
    // are cheap, so they come before the median of the earlier bodies.
    if (candle.open <= candle.close) continue;
    const DailyBar& highest = candles[highest_from[i + 1]];
    const bool lifted = highest.high > candle.low;
    const double remaining = lifted ? highest.high : candle.low;
    if (remaining >= candle.high || remaining >= candle.open) continue;

    std::array<double, kPriorBars> bodies{};
    std::size_t samples = 0;
    bool whole = true;
    for (std::size_t k = i > kPriorBars ? i - kPriorBars : 0; k < i; ++k) {
      if (candles[k].close == candles[k].open) continue;
      bodies[samples++] = std::fabs(candles[k].close - candles[k].open);
    }
    if (samples < kMinimumSamples) continue;
    for (std::size_t k = i > kPriorBars ? i - kPriorBars : 0; k < i && whole; ++k)
      if (candles[k].close != candles[k].open) whole = whole_body(candles[k]);
    const Value median = median_of(bodies, samples, whole);
    if (candle.open - candle.close < body_multiple * median.as_number()) continue;

    const Value remaining_low = lifted ? *highest.high_value : *candle.low_value;
    const Value touch_time = highest.high >= candle.low ? *highest.time_value : *candle.time_value;
    const Value& time = *candle.time_value;
    const Value corridor = Value::object({
        {"id", "window:" + plain_text(time)},
        {"low", *candle.low_value},
        {"high", *candle.high_value},
        {"remaining_low", remaining_low},
        {"source_time", time},
        {"state", remaining > candle.low ? "partial" : "unfilled"},
        {"method", "vantory_large_candle_window"},
        {"original_low_time", time},
        {"original_high_time", time},
        {"size_filter", Value::object({{"body_multiple", body_multiple},
                                       {"median_body", median},
                                       {"prior_samples", static_cast<long long>(samples)}})},
    });
    out.push_back({Value::object({{"price", remaining_low},
                                  {"kind", "window"},
                                  {"time", touch_time},
                                  {"description", "Window entry"},
                                  {"display_text", "Red candle range · lower edge"},
                                  {"corridor", corridor}}),
                   Value::object({{"price", *candle.high_value},
                                  {"kind", "window"},
                                  {"time", time},
                                  {"description", "Window top"},
                                  {"display_text", "Red candle range · upper edge"},
                                  {"corridor", corridor}})});
  }
  return out;
}

}  // namespace qv
