#include "worker/analysis/candle_windows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "worker/explanations/level_explanations.h"

namespace qv {
namespace {

// Bodies up to 20 bars back; only bars whose close differs from their open are sampled.
constexpr std::size_t kPriorBars = 20;
constexpr std::size_t kMinimumSamples = 3;

struct Candle {
  double open;
  double high;
  double low;
  double close;
  const Value* record;
};

// The middle value of the sorted samples; for an even count the mean of the two middle values.
// Whole-number bodies of integer prices keep an integer median when the count is odd.
Value median_of(std::vector<double> samples, bool whole) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  if (n % 2 == 1) {
    const double middle = samples[n / 2];
    return whole ? Value(static_cast<long long>(middle)) : Value(middle);
  }
  return Value((samples[n / 2 - 1] + samples[n / 2]) / 2);
}

}  // namespace

std::vector<CorridorEdges> candle_windows(const Value& bars, double body_multiple) {
  const List& list = bars.as_list();
  const std::size_t n = list.size();
  std::vector<Candle> candles;
  candles.reserve(n);
  std::vector<bool> whole_body(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& bar = list[i];
    candles.push_back({bar.at("open").as_number(), bar.at("high").as_number(),
                       bar.at("low").as_number(), bar.at("close").as_number(), &bar});
    whole_body[i] = bar.at("open").is_int() && bar.at("close").is_int();
  }
  // highest_after[j]: the bar with the greatest high among positions j..n-1, the latest of equals.
  std::vector<std::size_t> highest_from(n);
  for (std::size_t j = n; j-- > 0;) {
    highest_from[j] = (j + 1 < n && candles[j].high <= candles[highest_from[j + 1]].high)
                          ? highest_from[j + 1]
                          : j;
  }

  std::vector<CorridorEdges> out;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Candle& candle = candles[i];
    std::vector<double> bodies;
    bool whole = true;
    for (std::size_t k = i > kPriorBars ? i - kPriorBars : 0; k < i; ++k) {
      if (candles[k].close == candles[k].open) continue;
      bodies.push_back(std::fabs(candles[k].close - candles[k].open));
      whole = whole && whole_body[k];
    }
    if (bodies.size() < kMinimumSamples || candle.open <= candle.close) continue;
    const std::size_t samples = bodies.size();
    const Value median = median_of(std::move(bodies), whole);
    if (candle.open - candle.close < body_multiple * median.as_number()) continue;

    const Candle& highest = candles[highest_from[i + 1]];
    const Value& record = *candle.record;
    const Value remaining_low =
        highest.high > candle.low ? highest.record->at("high") : record.at("low");
    const double remaining = remaining_low.as_number();
    const Value touch_time = highest.high >= candle.low ? highest.record->at("time") : record.at("time");
    if (remaining >= candle.high || remaining >= candle.open) continue;

    const Value& time = record.at("time");
    const Value corridor = Value::object({
        {"id", "window:" + plain_text(time)},
        {"low", record.at("low")},
        {"high", record.at("high")},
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
                   Value::object({{"price", record.at("high")},
                                  {"kind", "window"},
                                  {"time", time},
                                  {"description", "Window top"},
                                  {"display_text", "Red candle range · upper edge"},
                                  {"corridor", corridor}})});
  }
  return out;
}

}  // namespace qv
