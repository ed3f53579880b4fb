// Five-minute days shared by the tests of this folder: a day that holds one rising support ray
// through three swing lows, its mirror image for falling resistance, and a bar list builder.
#pragma once

#include <vector>

#include "worker/core/value.h"
#include "worker/references/test_bars.h"

namespace qv::testing {

struct Row {
  double o, h, l, c;
};

// Swing lows at 99.5 (bar 1, confirmed by bar 2), 100.1 (bar 4, by 5) and 100.7 (bar 7, by 8): the
// line through the first two (0.2 a bar) meets the third exactly, so the best ray has 3 touches.
// `shift` moves every price.
inline std::vector<Row> support_day(double shift = 0) {
  std::vector<Row> rows = {
      {100.0, 101.0, 99.9, 100.8},    // 0: the segment's first bar, base high 101.0
      {100.8, 100.9, 99.5, 99.9},     // 1: swing low 99.5
      {99.9, 100.7, 99.7, 100.6},     // 2: confirms it
      {100.5, 101.6, 100.4, 101.5},   // 3: new base high
      {101.5, 101.5, 100.1, 100.4},   // 4: swing low 100.1
      {100.4, 101.2, 100.3, 101.15},  // 5: confirms it
      {101.15, 102.2, 101.1, 102.1},  // 6: new base high
      {102.1, 102.1, 100.7, 101.0},   // 7: swing low 100.7, on the line
      {101.0, 101.8, 100.9, 101.75},  // 8: confirms it
  };
  for (Row& r : rows) {
    r.o += shift;
    r.h += shift;
    r.l += shift;
    r.c += shift;
  }
  return rows;
}

// Prices reflected around 100 (p -> 200 - p, high and low swapped): support becomes resistance.
inline std::vector<Row> mirrored(const std::vector<Row>& rows) {
  std::vector<Row> out;
  for (const Row& r : rows) out.push_back({200 - r.o, 200 - r.l, 200 - r.h, 200 - r.c});
  return out;
}

// Bars five minutes apart from `start` (epoch seconds), each with `volume`.
inline Value five_minute_bars(double start, const std::vector<Row>& rows,
                              Value volume = Value(100000)) {
  Value out = Value::list();
  for (std::size_t i = 0; i < rows.size(); ++i)
    out.push_back(bar(start + 300.0 * static_cast<double>(i), rows[i].o, rows[i].h, rows[i].l,
                      rows[i].c, volume));
  return out;
}

}  // namespace qv::testing
