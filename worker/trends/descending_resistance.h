// The falling resistance ray of the five-minute trendline engine (see ascending_support.h).
#pragma once

#include <optional>

#include "worker/catalog/price_ticks.h"
#include "worker/core/value.h"

namespace qv {

// The tick the resistance finder assumes when the caller has none: 0.01 at every price.
double default_resistance_tick(double price);

// The falling resistance ray: directional_trendline(bars, quote, now, tick, -1).
Value descending_resistance(const Value& bars, double quote,
                            std::optional<double> now = std::nullopt,
                            const TickFn& tick = default_resistance_tick);

}  // namespace qv
