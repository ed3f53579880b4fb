// Cost of the daily reaction areas and the daily range gaps on a Draw's full daily history (500
// bars), next to the cost of reading those bars from their JSON text, which every Draw pays anyway.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "worker/catalog/price_ticks.h"
#include "worker/core/json.h"
#include "worker/core/testdata/daily_walk.h"
#include "worker/core/value.h"
#include "worker/reactions/reaction_levels.h"

// Every allocation of the program is counted, so each benchmark can report the allocations one
// call makes and the heap its result keeps (usable bytes, as malloc hands them out). The replacements
// stay out of line, as the library's own operators are: inlined, GCC would pair a `free` it sees
// with an `operator new` it does not and warn about a mismatch that is not there.
namespace {
std::size_t g_allocations = 0;
std::ptrdiff_t g_live_bytes = 0;
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  ++g_allocations;
  g_live_bytes += static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  g_live_bytes -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace qv {
namespace {

constexpr int kBars = 500;

// Allocations made by one call of `make`, and the heap bytes its result still holds.
template <typename Make>
void count_heap(benchmark::State& state, Make make) {
  const std::size_t allocations = g_allocations;
  const std::ptrdiff_t live = g_live_bytes;
  {
    auto result = make();
    state.counters["allocs_per_call"] = static_cast<double>(g_allocations - allocations);
    state.counters["result_heap_bytes"] = static_cast<double>(g_live_bytes - live);
    benchmark::DoNotOptimize(result);
  }
}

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
  count_heap(state, [&] { return parse_json(text); });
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
  state.counters["json_bytes"] = static_cast<double>(json_line(out).size());
  count_heap(state, [&] { return reaction_levels(bars(), quote, near, tick); });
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
