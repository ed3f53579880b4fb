// Small builders shared by the reaction tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "worker/catalog/price_ticks.h"
#include "worker/core/json.h"
#include "worker/core/testdata/test_support.h"
#include "worker/core/value.h"
#include "worker/reactions/reaction_candidates.h"

namespace qv::testing_support {

constexpr std::int64_t kDay0 = 1735828200;  // 2025-01-02 09:30 New York
inline std::int64_t day(int i) { return kDay0 + std::int64_t{86400} * i; }

// A daily bar stamped on day `i`; a negative volume leaves the key out.
inline Value bar(int i, double open, double high, double low, double close, double volume = -1) {
  Value b = Value::object({{"time", day(i)}, {"open", open}, {"high", high}, {"low", low}, {"close", close}});
  if (volume >= 0) b.set("volume", volume);
  return b;
}

// A bar given only by its range and close (open at the close).
inline Value hlc(int i, double high, double low, double close) { return bar(i, close, high, low, close); }

// The default price grid: a fixed tick of 0.01 and the same-level test over it.
inline TickFn cent_tick() { return PriceTicks().tick_fn(); }
inline NearFn cent_near() { return PriceTicks().near_fn(); }

inline Value read_fixture(const std::string& name) {
  return read_json_file(std::string(QUORVANE_TEST_DIR) + "/fixtures/" + name);
}

}  // namespace qv::testing_support
