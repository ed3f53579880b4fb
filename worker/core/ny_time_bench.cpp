// Cost of New York time conversions in batches of 10,000.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "worker/core/ny_time.h"

namespace qv {
namespace {

// SetItemsProcessed multiplies by this count, so rates are reported per conversion.
constexpr int kConversions = 10000;

// Epochs spread over 2020-2029 at odd minutes, so every DST period is visited.
std::vector<double> sample_epochs() {
  std::vector<double> epochs;
  epochs.reserve(kConversions);
  // A step of 31557.5 s over 10,000 samples spans 315,575,000 s, about ten years. The half-second
  // step also exercises sub-second rounding.
  for (int i = 0; i < kConversions; ++i) epochs.push_back(1577836800.0 + i * 31557.5);
  return epochs;
}

void BM_NyDatetime10k(benchmark::State& state) {
  const std::vector<double> epochs = sample_epochs();
  for (auto _ : state) {
    // DoNotOptimize keeps each result from being discarded as unused.
    for (double t : epochs) benchmark::DoNotOptimize(ny_datetime(t));
  }
  state.SetItemsProcessed(state.iterations() * kConversions);
}
BENCHMARK(BM_NyDatetime10k);

void BM_NyEpoch10k(benchmark::State& state) {
  std::vector<CivilDateTime> times;
  // Civil times are built once outside the timed loop, so only ny_epoch is measured.
  for (double t : sample_epochs()) times.push_back(ny_datetime(t));
  for (auto _ : state) {
    for (const auto& c : times) benchmark::DoNotOptimize(ny_epoch(c.date, c.hour, c.minute, c.second));
  }
  state.SetItemsProcessed(state.iterations() * kConversions);
}
BENCHMARK(BM_NyEpoch10k);

void BM_FormatNy10k(benchmark::State& state) {
  const std::vector<double> epochs = sample_epochs();
  for (auto _ : state) {
    for (double t : epochs) benchmark::DoNotOptimize(format_ny(t, "%m/%d %H:%M ET"));
  }
  state.SetItemsProcessed(state.iterations() * kConversions);
}
BENCHMARK(BM_FormatNy10k);

}  // namespace
}  // namespace qv
