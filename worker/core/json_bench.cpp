// Cost of JSON text on the worker's typical input: a chart read of 500 daily bars, read and
// written in each layout.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "worker/core/json.h"
#include "worker/core/value.h"

namespace qv {
namespace {

constexpr int kBars = 500;

// A deterministic random walk in whole cents, as a chart reports prices.
class Walk {
 public:
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

 private:
  std::uint32_t state_ = 12345;
};

Value bar_document() {
  Walk walk;
  long long close = 18723;  // cents
  Value bars = Value::list();
  for (int i = 0; i < kBars; ++i) {
    const long long open = close + static_cast<long long>(walk.next() % 301) - 150;
    close = open + static_cast<long long>(walk.next() % 401) - 200;
    if (close < 100) close = 100;
    const long long high = std::max(open, close) + static_cast<long long>(walk.next() % 120);
    const long long low = std::min(open, close) - static_cast<long long>(walk.next() % 120);
    bars.push_back(Value::object({
        {"time", 1.7e9 + i * 86400.0},
        {"open", open / 100.0},
        {"high", high / 100.0},
        {"low", low / 100.0},
        {"close", close / 100.0},
        {"volume", static_cast<long long>(20000000 + walk.next() % 30000000)},
    }));
  }
  return Value::object({{"success", true}, {"symbol", "NASDAQ:AAPL"}, {"resolution", "1D"},
                        {"bar_count", kBars}, {"bars", bars}});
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
