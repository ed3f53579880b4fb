// Cost of the historical event levels on a Draw's inputs (500 daily, 5,000 thirty-minute
// extended-hours and 1,000 one-minute bars), next to the cost of reading those bars from their
// JSON text, which every Draw pays anyway.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "worker/core/json.h"
#include "worker/core/ny_time.h"
#include "worker/core/value.h"
#include "worker/trends/event_levels.h"

namespace qv {
namespace {

// Fixed session date for the data. The 500 daily sessions end the weekday before it, the minute
// bars start at 04:00 on it, and now is 20:45 on it, so every run and every benchmark sees
// identical inputs.
const CivilDate kToday{2024, 3, 11};

// The three bar lists as the Draw would receive them. The quote is the last one-minute close and
// now is an instant on the last minute date.
struct Inputs {
  Value daily = Value::list();
  Value extended = Value::list();
  Value minutes = Value::list();
  double quote = 0;
  double now = 0;
};

// A random walk in whole cents. Every so often a session trades three times its usual volume
// over a wide range, and its premarket runs up, so the finder has events to score and select.
const Inputs& inputs() {
  // A function-local static built by an immediately invoked lambda runs once, on the first call.
  // Both benchmarks share the data, and its construction falls outside every timed loop.
  static const Inputs in = [] {
    Inputs out;
    std::uint32_t state = 7;
    // A 32-bit linear congruential step with a fixed seed of 7, wrapping modulo 2^32. The shift
    // drops the low 8 bits, which cycle with short periods in such generators.
    const auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      return state >> 8;
    };
    // Session dates: 500 weekdays before today.
    std::vector<CivilDate> dates;
    // Walks backwards from the day before today and keeps only days whose weekday value is below
    // 5, until 500 are collected.
    for (CivilDate d = add_days(kToday, -1); dates.size() < 500; d = add_days(d, -1))
      if (weekday(d) < 5) dates.push_back(d);
    // Reversed to oldest first, because the candle validation refuses times that do not increase.
    std::reverse(dates.begin(), dates.end());

    // Prices are kept in whole cents and divided by 100 only when stored, so 5000 starts the walk
    // at 50.00.
    long long close = 5000;
    // With 500 sessions this is 343, so the last 157 sessions get extended bars. 157 × 32 = 5,024,
    // which the inner loop's size check trims to exactly 5,000.
    const std::size_t extended_from = dates.size() - 157;  // 32 bars a day: about 5,000 bars
    for (std::size_t k = 0; k < dates.size(); ++k) {
      // Roughly one session in fifteen becomes an event session.
      const bool event = next() % 15 == 0;
      const long long open = close + static_cast<long long>(next() % 101) - 50;
      const long long swing = event ? 400 : 120;
      // The close moves up to ±swing cents from the open and is floored at 500 cents. Later opens,
      // highs and lows therefore stay positive, and a zero low would be refused as an invalid
      // candle.
      close = std::max(500LL, open + static_cast<long long>(next() % (2 * swing + 1)) - swing);
      // High and low extend the open-close body by 0–59 cents, so open and close always lie inside
      // the candle.
      const long long high = std::max(open, close) + static_cast<long long>(next() % 60);
      const long long low = std::min(open, close) - static_cast<long long>(next() % 60);
      const long long volume = (event ? 3 : 1) * static_cast<long long>(2000000 + next() % 500000);
      out.daily.push_back(Value::object(
          {{"time", static_cast<long long>(ny_epoch(dates[k], 9, 30, 0))},
           {"open", open / 100.0}, {"high", high / 100.0}, {"low", low / 100.0},
           {"close", close / 100.0}, {"volume", volume}}));
      // Sessions before extended_from get only their daily bar.
      if (k < extended_from) continue;
      long long c = open;
      // 32 half-hour bars run from 04:00 to 19:30. On event sessions the first 11 (04:00–09:00)
      // drift 15 cents upward each, producing the premarket run-up.
      for (int b = 0; b < 32 && out.extended.size() < 5000; ++b) {
        const long long o = c;
        c = std::max(500LL, o + static_cast<long long>(next() % 41) - 20 + (event && b < 11 ? 15 : 0));
        out.extended.push_back(Value::object(
            {{"time", static_cast<long long>(ny_epoch(dates[k], 4, 0, 0)) + 1800LL * b},
             {"open", o / 100.0},
             {"high", (std::max(o, c) + static_cast<long long>(next() % 10)) / 100.0},
             {"low", (std::min(o, c) - static_cast<long long>(next() % 10)) / 100.0},
             {"close", c / 100.0},
             {"volume", static_cast<long long>(5000 + next() % 50000)}}));
      }
    }
    // The minute series continues from the last daily close. 1,000 minutes from 04:00 end with the
    // bar opening at 20:39.
    long long c = close;
    const double start = ny_epoch(kToday, 4, 0, 0);
    for (int m = 0; m < 1000; ++m) {
      const long long o = c;
      c = std::max(500LL, o + static_cast<long long>(next() % 21) - 10);
      out.minutes.push_back(Value::object(
          {{"time", static_cast<long long>(start) + 60LL * m},
           {"open", o / 100.0},
           {"high", (std::max(o, c) + static_cast<long long>(next() % 5)) / 100.0},
           {"low", (std::min(o, c) - static_cast<long long>(next() % 5)) / 100.0},
           {"close", c / 100.0},
           {"volume", static_cast<long long>(1000 + next() % 20000)}}));
    }
    // The quote is the final minute close. Now is 20:45, later than every minute bar, so all of
    // them count as completed.
    out.quote = c / 100.0;
    out.now = ny_epoch(kToday, 20, 45, 0);
    return out;
  }();
  return in;
}

// The same object shape with a success flag and a bars list, serialised to one JSON line, is what
// the parse benchmark reads back.
std::string bars_text(const Value& bars) {
  return json_line(Value::object({{"success", true}, {"bars", bars}}));
}

// The text is produced once before the loop, so only the three parse_json calls are timed.
void BM_ParseEventBarsJson(benchmark::State& state) {
  const std::string daily = bars_text(inputs().daily);
  const std::string extended = bars_text(inputs().extended);
  const std::string minutes = bars_text(inputs().minutes);
  for (auto _ : state) {
    Value a = parse_json(daily);
    Value b = parse_json(extended);
    Value c = parse_json(minutes);
    // Keeps the parsed values observable so the parses cannot be optimised away.
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
  }
  // Counters are set after the loop and report the input size per iteration, not a rate.
  state.counters["json_bytes"] =
      static_cast<double>(daily.size() + extended.size() + minutes.size());
  state.counters["bars"] = static_cast<double>(
      inputs().daily.size() + inputs().extended.size() + inputs().minutes.size());
}
BENCHMARK(BM_ParseEventBarsJson);

void BM_EventLevels(benchmark::State& state) {
  const Inputs& in = inputs();
  // A constant tick of 0.01 and a near check that is false for every pair keep the workload
  // dependent only on the bars.
  const TickFn tick = [](double) { return 0.01; };
  const NearFn near = [](double, double) { return false; };
  const Value quote(in.quote);
  for (auto _ : state) {
    Value out = event_levels(in.daily, in.extended, in.minutes, quote, in.now, EVENT_TYPES, near,
                             tick);
    benchmark::DoNotOptimize(out);
  }
  // One extra untimed call supplies the number of levels for the report.
  const Value out =
      event_levels(in.daily, in.extended, in.minutes, quote, in.now, EVENT_TYPES, near, tick);
  state.counters["levels"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EventLevels);

}  // namespace
}  // namespace qv
