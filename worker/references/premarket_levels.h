// Today's premarket, the New York trading period from 04:00 to 09:30: its window, its high and low
// in a list of bars, and a self-contained reader that fetches the five-minute extended-hours bars
// from the chart pane.
#pragma once

#include <optional>

#include "worker/core/ny_time.h"
#include "worker/core/value.h"
#include "worker/references/reference_levels.h"

namespace qv {

class ChartClient;

// The two premarket kinds, premarket_high and premarket_low.
extern const KindSet PREMARKET_TYPES;

// The premarket window of the New York day of `current`. Both bounds are the wall times 04:00 and
// 09:30 on that date, converted with the offset in force at that wall time (so on a daylight-saving
// Sunday they carry the offset that applies after the 02:00 switch). The window is [start, end).
struct PremarketBounds {
  double current = 0;  // epoch seconds, fraction kept
  double start = 0;    // 04:00 New York on current's date, epoch seconds
  double end = 0;      // 09:30 New York on current's date, epoch seconds
  CivilDate date;      // current's New York calendar date
};

// The bounds of `now` (epoch seconds), or of the current instant when `now` is not given.
PremarketBounds premarket_bounds(std::optional<double> now = std::nullopt);

// The premarket high and low (in that order) of the bars that start inside the window and not after
// `now`; an empty list when there are none. Raises ValueError "Invalid premarket OHLC bar" for a
// bar in the window whose high or low is not a finite positive number or whose low lies above its
// high.
Value premarket_levels(const Value& bars, std::optional<double> now = std::nullopt);

// Reads today's five-minute extended-hours bars from the pane and returns a reader result:
// {status: "unsupported" | "not_started", levels: []} without a reading, else
// {status: "ok" | "no_trades", date, levels}. Leaves the pane on five-minute bars and on its
// extended-hours session; chart errors pass through unchanged.
Value read_premarket(ChartClient& client, const Value& session,
                     std::optional<double> now = std::nullopt);

}  // namespace qv
