// Small builders shared by the tests of this folder: New York wall times, UTC instants and bars.
#pragma once

#include <chrono>

#include "worker/core/ny_time.h"
#include "worker/core/value.h"

namespace qv::testing {

// Epoch seconds of a New York wall time.
inline double ny(int y, int m, int d, int hour, int minute = 0, int second = 0) {
  return ny_epoch(CivilDate{y, m, d}, hour, minute, second);
}

// Epoch seconds of a UTC date and time, independent of the zone database.
inline double utc(int y, int m, int d, int hour = 0, int minute = 0, int second = 0) {
  using namespace std::chrono;
  const sys_days day{year{y} / month{static_cast<unsigned>(m)} / static_cast<unsigned>(d)};
  return static_cast<double>(day.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 +
         second;
}

// A bar whose time is an integer of epoch seconds, as the chart gives them.
inline Value bar(double time, Value open, Value high, Value low, Value close,
                 Value volume = Value(1000)) {
  return Value::object({{"time", static_cast<long long>(time)},
                        {"open", open},
                        {"high", high},
                        {"low", low},
                        {"close", close},
                        {"volume", volume}});
}

// A daily bar of a New York session date, stamped at 09:30 as the chart stamps daily bars.
inline Value daily(int y, int m, int d, double open, double high, double low, double close) {
  return bar(ny(y, m, d, 9, 30), open, high, low, close);
}

}  // namespace qv::testing
