// A typed view of a daily bar list for the reaction-area scans, built once per call, and range
// tables that answer "lowest high between two candles" or "first close beyond a band" without
// walking the bars again for every area.
#pragma once

#include <cstddef>
#include <vector>

#include "worker/core/value.h"

namespace qv {

struct DailyBar {
  double time = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  // The bar's volume when it is a finite number above zero; `has_volume` false otherwise (a
  // missing, null, non-numeric, zero or negative volume is simply not a usable sample).
  double volume = 0;
  bool has_volume = false;
  // The record the values came from, and its own price and time values: output records take them
  // unchanged (an integer price stays an integer) without looking the keys up again.
  const Value* record = nullptr;
  const Value* time_value = nullptr;
  const Value* high_value = nullptr;
  const Value* low_value = nullptr;
  const Value* close_value = nullptr;
};

// Reads `time`, `open`, `high`, `low`, `close` and `volume` of every bar. A missing price key is a
// KeyError, a non-numeric one a TypeError; the volume never fails.
std::vector<DailyBar> daily_bar_view(const Value& bars);

// Sparse table over one series for either the minimum or the maximum of any range in O(1), and for
// "first position at or after `start` whose value lies beyond `bound`" in O(log n).
class RangeExtremes {
 public:
  enum class Mode { Min, Max };
  RangeExtremes(const std::vector<double>& values, Mode mode);

  // Extreme of values[lo, hi); requires lo < hi <= size.
  double query(std::size_t lo, std::size_t hi) const;
  // Max table: first j >= start with values[j] > bound. Min table: first j >= start with
  // values[j] < bound. Returns size() when there is none.
  std::size_t first_beyond(std::size_t start, double bound) const;
  std::size_t size() const { return size_; }

 private:
  double pick(double a, double b) const;
  bool beyond(double v, double bound) const;

  Mode mode_;
  std::size_t size_;
  std::vector<std::vector<double>> levels_;  // levels_[k][i]: extreme of values[i, i + 2^k)
};

}  // namespace qv
