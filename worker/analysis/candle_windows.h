// Large red candle ranges: a bearish daily candle whose body is at least a multiple of the median
// body of the candles before it, and whose range later trading has not traded back up to its open.
// Each becomes one window corridor record and two edge levels of kind "window" that bound the part
// of the range still untraded.
#pragma once

#include <vector>

#include "worker/core/value.h"
#include "worker/reactions/daily_bars.h"
#include "worker/reactions/gap_corridors.h"  // CorridorEdges

namespace qv {

// `bars`: chronological daily bars that the caller has validated (finite, positive, consistent,
// strictly increasing times); `time`, `open`, `high`, `low`, `close` are read. `body_multiple`:
// finite and positive. Returns one pair per qualifying candle, in candle order. Both edges hold the
// very same corridor record {id, low, high, remaining_low, source_time, state, method,
// original_low_time, original_high_time, size_filter{body_multiple, median_body, prior_samples}};
// the lower edge sits at `remaining_low` ("Window entry"), the upper edge at the candle's high
// ("Window top"). Validates nothing: a missing or non-numeric field fails with the lookup's error.
std::vector<CorridorEdges> candle_windows(const Value& bars, double body_multiple = 2.0);
// The same over a typed view of the bars (daily_bar_view), for a caller that has one already.
std::vector<CorridorEdges> candle_windows(const std::vector<DailyBar>& bars, double body_multiple = 2.0);

}  // namespace qv
