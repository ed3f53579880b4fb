// The daily context of a Draw: the 200-day average of the daily closes, the number of daily bars,
// and for every corridor that a drawn level belongs to, the levels (and the average) that lie inside
// the part of the corridor still open.
#pragma once

#include "worker/core/value.h"

namespace qv {

// `bars`: completed daily bars (only `close` of the last 200 is read, and only when there are 200).
// `levels`: the Draw's levels; their `corridors` list, or else their `corridor`, names the
// corridors. `reference_levels`: the levels that can obstruct, or null to use `levels` itself (an
// empty list means none). Returns a new DailyContext record; the inputs are not changed.
Value daily_context(const Value& bars, const Value& levels,
                    const Value& reference_levels = Value());

}  // namespace qv
