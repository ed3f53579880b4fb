// Deterministic daily bars for benchmarks: a random walk in whole cents with an opening jump now
// and then, so the history has turns, retests and gaps as a stock's daily chart does.
#pragma once

#include <algorithm>
#include <cstdint>

#include "worker/core/value.h"

namespace qv::testing_support {

inline Value daily_walk_bars(int count, std::uint32_t seed) {
  std::uint32_t state = seed;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  long long close = 18723;  // cents
  Value bars = Value::list();
  for (int i = 0; i < count; ++i) {
    long long open = close + static_cast<long long>(next() % 301) - 150;
    if (next() % 12 == 0)
      open += (next() % 2 == 0 ? 1 : -1) * static_cast<long long>(600 + next() % 600);
    close = std::max(100LL, open + static_cast<long long>(next() % 401) - 200);
    const long long high = std::max(open, close) + static_cast<long long>(next() % 120);
    const long long low = std::max(50LL, std::min(open, close) - static_cast<long long>(next() % 120));
    bars.push_back(Value::object({
        {"time", 1700000000 + static_cast<long long>(i) * 86400},
        {"open", open / 100.0},
        {"high", high / 100.0},
        {"low", low / 100.0},
        {"close", close / 100.0},
        {"volume", static_cast<long long>(20000000 + next() % 30000000)},
    }));
  }
  return bars;
}

}  // namespace qv::testing_support
