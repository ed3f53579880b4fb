// The tick callable runs in the finders' inner loops; these compare a tick lookup that parses the
// ladder text on every call with one over a ladder parsed once per quote.
#include <benchmark/benchmark.h>

#include "worker/catalog/price_ticks.h"

namespace {

constexpr const char* LADDER = "0.0001 1 0.01 1000 0.05 5000 0.1";

void BM_PriceTickParsingEachCall(benchmark::State& state) {
  double price = 0.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::price_tick(price, 0.01, LADDER));
    price = price < 6000 ? price * 1.7 : 0.5;
  }
}
BENCHMARK(BM_PriceTickParsingEachCall);

void BM_TickCallable(benchmark::State& state) {
  qv::TickFn tick = qv::PriceTicks(0.01, LADDER).tick_fn();
  double price = 0.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tick(price));
    price = price < 6000 ? price * 1.7 : 0.5;
  }
}
BENCHMARK(BM_TickCallable);

void BM_NearCallable(benchmark::State& state) {
  qv::NearFn near = qv::PriceTicks(0.01, LADDER).near_fn();
  double price = 0.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(near(price, price * 1.004));
    price = price < 6000 ? price * 1.7 : 0.5;
  }
}
BENCHMARK(BM_NearCallable);

}  // namespace
