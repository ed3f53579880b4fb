/*
 * Builds the falling resistance ray by calling the shared directional_trendline with direction -1,
 * defaulting to a flat 0.01 tick.
 */
#include "worker/trends/descending_resistance.h"

#include "worker/trends/ascending_support.h"

namespace qv {

double default_resistance_tick(double) { return 0.01; }

Value descending_resistance(const Value& bars, double quote, std::optional<double> now,
                            const TickFn& tick) {
  return directional_trendline(bars, quote, now, tick, -1);
}

}  // namespace qv
