// A full extended session of one-minute bars (04:00 to 20:00 New York, 960 bars, no missing
// minute) for the intraday benchmarks: quiet drift broken every few minutes by a quick dip to a
// support band near 99 that is bought back, or a quick rally to a resistance band near 101 that is
// sold back, with volume picking up on the turns, so both finders have work on every kind of step.
#pragma once

#include <algorithm>
#include <random>

#include "worker/core/ny_time.h"
#include "worker/core/value.h"

namespace qv::intraday_bench {

inline const CivilDate kDay{2024, 6, 12};

inline Value session_bars() {
  std::mt19937 rng(20240612);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto round2 = [](double x) { return static_cast<double>(static_cast<long long>(x * 100 + 0.5)) / 100; };
  const double start = ny_epoch(kDay, 4, 0, 0);
  Value bars = Value::list();
  double last = 100.0;
  std::vector<double> path;
  while (path.size() < 960) {
    const double r = unit(rng);
    const double mid = 100.0 + (unit(rng) - 0.5) * 0.2;
    if (r < 0.35) {
      // A dip to the support band and back.
      const double target = 99.0 * (1 + (unit(rng) - 0.5) * 0.004);
      for (int k = 1; k <= 3; ++k) path.push_back(last + (target - last) * k / 3);
      for (int k = 1; k <= 4; ++k) path.push_back(target + (mid - target) * k / 4);
    } else if (r < 0.7) {
      // A rally to the resistance band and back.
      const double target = 101.0 * (1 + (unit(rng) - 0.5) * 0.004);
      for (int k = 1; k <= 3; ++k) path.push_back(last + (target - last) * k / 3);
      for (int k = 1; k <= 4; ++k) path.push_back(target + (mid - target) * k / 4);
    } else {
      for (int k = 0; k < 6; ++k) path.push_back(mid + (unit(rng) - 0.5) * 0.1);
    }
    last = path.back();
  }
  double previous = 100.0;
  for (int i = 0; i < 960; ++i) {
    const double close = round2(path[i]);
    const double open = previous;
    const double high = round2(std::max(open, close) + unit(rng) * 0.05);
    const double low = round2(std::min(open, close) - unit(rng) * 0.05);
    const bool turn = i > 0 && i + 1 < 960 && ((path[i] - path[i - 1]) * (path[i + 1] - path[i]) < 0);
    const long long volume = static_cast<long long>((turn ? 60000 : 15000) * (0.5 + unit(rng)));
    bars.push_back(Value::object({{"time", static_cast<long long>(start) + 60LL * i},
                                  {"open", open},
                                  {"high", high},
                                  {"low", low},
                                  {"close", close},
                                  {"volume", volume}}));
    previous = close;
  }
  return bars;
}

}  // namespace qv::intraday_bench
