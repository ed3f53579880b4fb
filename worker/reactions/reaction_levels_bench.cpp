// Cost of the daily reaction areas and the daily range gaps on a Draw's full daily history (500
// bars), next to the cost of reading those bars from their JSON text, which every Draw pays anyway.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "worker/catalog/price_ticks.h"
#include "worker/core/json.h"
#include "worker/core/value.h"
#include "worker/reactions/reaction_levels.h"

namespace qv {
namespace {

constexpr int kBars = 500;

// A deterministic random walk in whole cents with an opening jump now and then, so the history has
// turns, retests and gaps as a stock's daily chart does.
class Walk {
 public:
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

 private:
  std::uint32_t state_ = 2024;
};

Value daily_bars() {
  Walk walk;
  long long close = 18723;  // cents
  Value bars = Value::list();
  for (int i = 0; i < kBars; ++i) {
    long long open = close + static_cast<long long>(walk.next() % 301) - 150;
    if (walk.next() % 12 == 0) open += (walk.next() % 2 == 0 ? 1 : -1) * static_cast<long long>(600 + walk.next() % 600);
    close = std::max(100LL, open + static_cast<long long>(walk.next() % 401) - 200);
    const long long high = std::max(open, close) + static_cast<long long>(walk.next() % 120);
    const long long low = std::max(50LL, std::min(open, close) - static_cast<long long>(walk.next() % 120));
    bars.push_back(Value::object({
        {"time", 1700000000 + static_cast<long long>(i) * 86400},
        {"open", open / 100.0},
        {"high", high / 100.0},
        {"low", low / 100.0},
        {"close", close / 100.0},
        {"volume", static_cast<long long>(20000000 + walk.next() % 30000000)},
    }));
  }
  return bars;
}

const Value& bars() {
  static const Value value = daily_bars();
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

void BM_ReactionLevels(benchmark::State& state) {
  // 0: a fixed cent tick; 1: a tick ladder (parsed once when the callables are built).
  const PriceTicks ticks = state.range(0) == 0 ? PriceTicks() : PriceTicks(0.01, "0.0001 1 0.01 1000 0.05");
  const TickFn tick = ticks.tick_fn();
  const NearFn near = ticks.near_fn();
  const double quote = bars()[kBars - 1].at("close").as_number();
  for (auto _ : state) {
    Value out = reaction_levels(bars(), quote, near, tick);
    benchmark::DoNotOptimize(out);
  }
  const Value out = reaction_levels(bars(), quote, near, tick);
  std::size_t crossings = 0;
  for (const Value& area : out.as_list()) crossings += area.at("history").size();
  state.counters["areas"] = static_cast<double>(out.size());
  state.counters["crossings"] = static_cast<double>(crossings);
}
BENCHMARK(BM_ReactionLevels)->Arg(0)->Arg(1);

// The floor under BM_ReactionLevels: building records equal to its result (about three times the
// bars' JSON text when written) with nothing to compute.
void BM_CopyReactionLevelsResult(benchmark::State& state) {
  const PriceTicks ticks;
  const double quote = bars()[kBars - 1].at("close").as_number();
  const Value areas = reaction_levels(bars(), quote, ticks.near_fn(), ticks.tick_fn());
  for (auto _ : state) {
    Value copy = areas.deep_copy();
    benchmark::DoNotOptimize(copy);
  }
  state.counters["json_bytes"] = static_cast<double>(json_line(areas).size());
}
BENCHMARK(BM_CopyReactionLevelsResult);

void BM_GapCorridors(benchmark::State& state) {
  const Value& last = bars()[kBars - 1];
  const Value today = Value::object({{"time", last.at("time").as_int() + 86400},
                                     {"high", last.at("high").as_number() + 1},
                                     {"low", last.at("low").as_number() - 1}});
  std::size_t gaps = 0;
  for (auto _ : state) {
    auto out = gap_corridors(bars(), today);
    gaps = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["gaps"] = static_cast<double>(gaps);
}
BENCHMARK(BM_GapCorridors);

void BM_CorridorReachAndContext(benchmark::State& state) {
  const double quote = bars()[kBars - 1].at("close").as_number();
  const PriceTicks ticks;
  const Value areas = reaction_levels(bars(), quote, ticks.near_fn(), ticks.tick_fn());
  Value levels = Value::list();
  for (const CorridorEdges& edges : gap_corridors(bars())) {
    levels.push_back(edges.lower);
    levels.push_back(edges.upper);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(corridor_reach(bars()));
    Value context = daily_context(bars(), levels, areas);
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_CorridorReachAndContext);

}  // namespace
}  // namespace qv
