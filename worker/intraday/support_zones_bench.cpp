// Cost of the support-zone finder on a full extended session of one-minute bars (960 bars), next to
// the cost of reading those bars from their JSON text, which every Draw pays anyway.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "worker/core/json.h"
#include "worker/core/ny_time.h"
#include "worker/intraday/intraday_bench_bars.h"
#include "worker/intraday/support_zones.h"

namespace qv {
namespace {

const Value& bars() {
  static const Value value = intraday_bench::session_bars();
  return value;
}

const double kNow = ny_epoch(intraday_bench::kDay, 21, 0, 0);

void BM_ParseMinuteBarsJson(benchmark::State& state) {
  const std::string text = json_line(Value::object({{"bars", bars()}}));
  for (auto _ : state) {
    Value doc = parse_json(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bars"] = static_cast<double>(bars().size());
  state.counters["json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseMinuteBarsJson)->Unit(benchmark::kMicrosecond);

void BM_SupportZones(benchmark::State& state) {
  for (auto _ : state) {
    Value zones = support_zones(bars(), 100.0, kNow);
    benchmark::DoNotOptimize(zones);
  }
  // What the finder found, to show the fixture keeps every stage busy.
  const CompletedMinutes minutes = completed_minutes(bars(), kNow);
  const ReactionVolume participation(minutes.bars);
  const TickFn step = checked_support_tick(intraday::default_tick);
  const Value holds = support_holds(minutes.bars, participation, step);
  const Value zones =
      assemble_support_zones(holds, minutes.bars, minutes.start, minutes.end, participation, step);
  long long retests = 0;
  for (const Value& z : zones.as_list()) retests += z.at("retest_tests").as_int();
  state.counters["holds"] = static_cast<double>(holds.size());
  state.counters["zones"] = static_cast<double>(zones.size());
  state.counters["retests"] = static_cast<double>(retests);
  state.counters["selected"] = static_cast<double>(support_zones(bars(), 100.0, kNow).size());
}
BENCHMARK(BM_SupportZones)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
