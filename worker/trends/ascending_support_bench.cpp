// Cost of the two five-minute ray finders on a full extended day (192 bars, 04:00 to 20:00), next
// to the cost of reading those bars from their JSON text, which every Draw pays anyway.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "worker/core/json.h"
#include "worker/core/ny_time.h"
#include "worker/core/value.h"
#include "worker/trends/ascending_support.h"
#include "worker/trends/descending_resistance.h"

namespace qv {
namespace {

constexpr int kBars = 192;
const CivilDate kDay{2024, 3, 11};

// A day of five-minute bars in whole cents around 100 with legs of a few bars, so pullbacks and
// rallies of more than one percent form and confirm through the day.
const Value& day_bars() {
  static const Value bars = [] {
    std::uint32_t state = 20240311;
    const auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      return state >> 8;
    };
    const double start = ny_epoch(kDay, 4, 0, 0);
    long long close = 10000;  // cents
    int leg = 1;
    Value out = Value::list();
    for (int i = 0; i < kBars; ++i) {
      if (next() % 4 == 0) leg = -leg;
      const long long open = close;
      close = std::max(1000LL, open + leg * static_cast<long long>(next() % 70) -
                                   static_cast<long long>(next() % 30) + 15 * (leg < 0 ? 0 : 0));
      const long long high = std::max(open, close) + static_cast<long long>(next() % 25);
      const long long low = std::min(open, close) - static_cast<long long>(next() % 25);
      out.push_back(Value::object({{"time", static_cast<long long>(start) + 300LL * i},
                                   {"open", open / 100.0},
                                   {"high", high / 100.0},
                                   {"low", low / 100.0},
                                   {"close", close / 100.0},
                                   {"volume", static_cast<long long>(20000 + next() % 200000)}}));
    }
    return out;
  }();
  return bars;
}

const double kNow = ny_epoch(kDay, 20, 30, 0);

void BM_ParseFiveMinuteBarsJson(benchmark::State& state) {
  const std::string text = json_line(Value::object({{"success", true}, {"bars", day_bars()}}));
  for (auto _ : state) {
    Value doc = parse_json(text);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseFiveMinuteBarsJson);

void BM_AscendingSupport(benchmark::State& state) {
  const double quote = day_bars()[kBars - 1].at("close").as_number();
  for (auto _ : state) {
    Value out = ascending_support(day_bars(), quote, kNow);
    benchmark::DoNotOptimize(out);
  }
  state.counters["swings"] =
      static_cast<double>(confirmed_pullbacks(completed_five_minutes(day_bars(), kNow).bars,
                                              default_trend_tick)
                              .size());
  state.counters["rays"] = static_cast<double>(ascending_support(day_bars(), quote, kNow).size());
}
BENCHMARK(BM_AscendingSupport);

void BM_DescendingResistance(benchmark::State& state) {
  const double quote = day_bars()[kBars - 1].at("close").as_number();
  for (auto _ : state) {
    Value out = descending_resistance(day_bars(), quote, kNow);
    benchmark::DoNotOptimize(out);
  }
  state.counters["swings"] =
      static_cast<double>(confirmed_rallies(completed_five_minutes(day_bars(), kNow).bars,
                                            default_trend_tick)
                              .size());
  state.counters["rays"] =
      static_cast<double>(descending_resistance(day_bars(), quote, kNow).size());
}
BENCHMARK(BM_DescendingResistance);

}  // namespace
}  // namespace qv
