// Cost of the failed-rally finder on a full extended session of one-minute bars (960 bars); the
// parse of the same bars' JSON text is measured beside it in support_zones_bench.cpp.
#include <benchmark/benchmark.h>

#include "worker/core/ny_time.h"
#include "worker/intraday/failed_rallies.h"
#include "worker/intraday/intraday_bench_bars.h"

namespace qv {
namespace {

void BM_FailedRallyZones(benchmark::State& state) {
  static const Value bars = intraday_bench::session_bars();
  const double now = ny_epoch(intraday_bench::kDay, 21, 0, 0);
  for (auto _ : state) {
    Value zones = failed_rally_zones(bars, 100.0, now);
    benchmark::DoNotOptimize(zones);
  }
  const CompletedMinutes minutes = completed_minutes(bars, now);
  const ReactionVolume participation(minutes.bars);
  const Value failures = rally_failures(minutes.bars, participation, intraday::default_tick);
  const Value zones = failed_rally_zone_records(failures, minutes.bars, minutes.start, minutes.end,
                                                participation, intraday::default_tick);
  long long retests = 0;
  long long changes = 0;
  for (const Value& z : zones.as_list()) {
    retests += z.at("retest_tests").as_int();
    changes += static_cast<long long>(z.at("history").size());
  }
  state.counters["failures"] = static_cast<double>(failures.size());
  state.counters["zones"] = static_cast<double>(zones.size());
  state.counters["retests"] = static_cast<double>(retests);
  state.counters["state_changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_FailedRallyZones)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
