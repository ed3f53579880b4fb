// Cost of the daily analysis of a Draw's full daily history (500 bars), with the Draw's merge of its
// output, next to the cost of reading those bars from their JSON text, which every Draw pays anyway.
// The analysis runs the reaction finder's work over the bars twice (its areas, then the gaps and
// red candle ranges), so it should stay under twice the parse.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "worker/analysis/daily_analysis.h"
#include "worker/analysis/level_spacing.h"
#include "worker/catalog/price_ticks.h"
#include "worker/reactions/reaction_levels.h"
#include "worker/core/json.h"
#include "worker/core/testdata/daily_walk.h"
#include "worker/core/value.h"

namespace qv {
namespace {

constexpr int kBars = 500;

const Value& bars() {
  static const Value value = testing_support::daily_walk_bars(kBars, 2024);
  return value;
}

void BM_ParseBarsJson(benchmark::State& state) {
  const std::string text = json_line(Value::object({{"success", true}, {"bars", bars()}}));
  for (auto _ : state) {
    Value doc = parse_json(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseBarsJson);

// Every kind chosen, a bar of today and a few levels of other categories, as in a full Draw.
AnalysisOptions full_draw() {
  const Value& last = bars()[kBars - 1];
  const double close = last.at("close").as_number();
  AnalysisOptions options;
  options.current_price = close + 0.37;
  options.current_day = Value::object({{"time", last.at("time").as_int() + 86400},
                                       {"open", close},
                                       {"high", close + 1.5},
                                       {"low", close - 0.5},
                                       {"close", close + 1}});
  options.extra_levels = Value::list({
      Value::object({{"price", close + 2}, {"kind", "previous_high"}, {"time", last.at("time")}}),
      Value::object({{"price", close - 1}, {"kind", "previous_low"}, {"time", last.at("time")}}),
      Value::object({{"price", close}, {"kind", "previous_close"}, {"time", last.at("time")}}),
  });
  return options;
}

void BM_AnalyzeAndSpace(benchmark::State& state) {
  const AnalysisOptions options = full_draw();
  std::size_t levels = 0;
  for (auto _ : state) {
    Value analysed = analyze(bars(), options);
    Value merged = spaced_levels(analysed);
    levels = merged.size();
    benchmark::DoNotOptimize(merged);
  }
  state.counters["levels"] = static_cast<double>(levels);
}
BENCHMARK(BM_AnalyzeAndSpace);

// The floor under BM_AnalyzeAndSpace: the daily reaction areas and the daily range gaps of the same
// bars, which the analysis calls and cannot do without.
void BM_FindersAlone(benchmark::State& state) {
  const AnalysisOptions options = full_draw();
  const PriceTicks ticks;
  const TickFn tick = ticks.tick_fn();
  const NearFn near = ticks.near_fn();
  for (auto _ : state) {
    Value areas = reaction_levels(bars(), *options.current_price, near, tick);
    auto gaps = gap_corridors(bars(), options.current_day);
    benchmark::DoNotOptimize(areas);
    benchmark::DoNotOptimize(gaps);
  }
}
BENCHMARK(BM_FindersAlone);

}  // namespace
}  // namespace qv
