// Small builders shared by the tests of this folder: New York wall times, one-minute bars from
// 10:00 of a test day, an error's text and a key-by-key record comparison that tells integers from
// floats.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/ny_time.h"
#include "worker/core/value.h"

namespace qv::intraday_testing {

// Epoch seconds of a New York wall time.
inline double ny(int y, int m, int d, int hour, int minute = 0, int second = 0) {
  return ny_epoch(CivilDate{y, m, d}, hour, minute, second);
}

// A bar whose time is an integer of epoch seconds, as the chart gives them. A null `volume` is
// stored as null; pass `Value()` for that.
inline Value bar(double time, double open, double high, double low, double close,
                 Value volume = Value(10000)) {
  return Value::object({{"time", static_cast<long long>(time)},
                        {"open", open},
                        {"high", high},
                        {"low", low},
                        {"close", close},
                        {"volume", volume}});
}

// A bar given by low, high and close (open at the close), one minute after `start` per index.
struct Lhc {
  double low;
  double high;
  double close;
  long long volume = 10000;
};

// One-minute bars from `start`, one per entry, contiguous.
inline Value minute_bars(double start, const std::vector<Lhc>& rows) {
  Value bars = Value::list();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Lhc& r = rows[i];
    bars.push_back(bar(start + 60.0 * static_cast<double>(i), r.close, r.high, r.low, r.close,
                       Value(r.volume)));
  }
  return bars;
}

// 10:00 New York on a Wednesday, the start of the finders' small walk fixtures; `minute(m)` is m
// minutes later, `minute_of` the inverse for a record's time.
inline const double kTenOClock = ny(2024, 6, 12, 10, 0);
inline double minute(int m) { return kTenOClock + 60 * m; }
inline int minute_of(const Value& t) { return static_cast<int>((t.as_number() - kTenOClock) / 60); }

// Bars from `rows` from minute `first`, leaving out the minutes in `missing` (later rows move one
// minute on).
inline Value walk_bars(const std::vector<Lhc>& rows, const std::vector<int>& missing = {},
                       int first = 0) {
  Value bars = Value::list();
  int m = first;
  for (const Lhc& r : rows) {
    while (std::find(missing.begin(), missing.end(), m) != missing.end()) ++m;
    bars.push_back(bar(minute(m), r.close, r.high, r.low, r.close, Value(r.volume)));
    ++m;
  }
  return bars;
}

// "<kind>: <message>" of the error `f` raises, or "no error".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind() + ": " + e.what();
  }
  return "no error";
}

// Compares two records key by key, in key order, telling integers from floats.
inline void expect_same(const Value& actual, const Value& expected, const std::string& path = "$") {
  ASSERT_EQ(std::string(actual.type_name()), std::string(expected.type_name())) << path;
  if (expected.is_object()) {
    ASSERT_EQ(actual.as_object().keys(), expected.as_object().keys()) << path;
    for (auto& [key, value] : expected.as_object()) {
      const std::string k{std::string_view(key)};
      expect_same(actual.at(k), value, path + "." + k);
    }
  } else if (expected.is_list()) {
    ASSERT_EQ(actual.size(), expected.size()) << path;
    for (std::size_t i = 0; i < expected.size(); ++i)
      expect_same(actual.at(i), expected.at(i), path + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(json_line(actual), json_line(expected)) << path;
  }
}

}  // namespace qv::intraday_testing
