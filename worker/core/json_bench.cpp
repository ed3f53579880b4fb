// Cost of JSON text on the worker's typical input: a chart read of 500 daily bars, read and
// written in each layout.
#include <benchmark/benchmark.h>

#include <string>

#include "worker/core/json.h"
#include "worker/core/testdata/daily_walk.h"
#include "worker/core/value.h"

namespace qv {
namespace {

constexpr int kBars = 500;

// The answer of a chart read of 500 daily bars.
Value bar_document() {
  return Value::object({{"success", true}, {"symbol", "NASDAQ:AAPL"}, {"resolution", "1D"},
                        {"bar_count", kBars}, {"bars", testing_support::daily_walk_bars(kBars, 12345)}});
}

void BM_JsonWrite(benchmark::State& state) {
  const Value doc = bar_document();
  const auto layout = static_cast<JsonLayout>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = to_json(doc, {layout, true, false});
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonWrite)
    ->ArgName("layout")
    ->Arg(static_cast<int>(JsonLayout::OneLine))
    ->Arg(static_cast<int>(JsonLayout::Indent2))
    ->Arg(static_cast<int>(JsonLayout::Compact));

void BM_JsonRead(benchmark::State& state) {
  const std::string text = to_json(bar_document(), {static_cast<JsonLayout>(state.range(0)), true, false});
  for (auto _ : state) {
    Value v = parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonRead)
    ->ArgName("layout")
    ->Arg(static_cast<int>(JsonLayout::OneLine))
    ->Arg(static_cast<int>(JsonLayout::Indent2));

}  // namespace
}  // namespace qv
