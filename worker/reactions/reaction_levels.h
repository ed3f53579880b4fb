// Daily reaction areas and corridors: where completed daily candles turned (support and resistance
// areas with their roles, retests and strength), how candidate levels rank against the quote, how
// far from the quote daily structure is worth showing, the daily context of a Draw and the daily
// range gaps (daily_context.h, gap_corridors.h).
#pragma once

#include <tuple>

#include "worker/core/value.h"
#include "worker/reactions/daily_context.h"
#include "worker/reactions/gap_corridors.h"
#include "worker/reactions/reaction_candidates.h"

namespace qv {

// The daily support and resistance areas of `bars` (chronological daily BarRecords; the last bar is
// look-ahead only). Returns ReactionAreaLevel records, unsorted and uncut: areas found as support
// first, then resistance, each from the highest opening price down. Pure; errors of the bars, of
// `near` and of `tick` reach the caller.
Value reaction_levels(const Value& bars, double current_price, const NearFn& near,
                      const TickFn& tick);

// The strength of a surviving area before rounding: tests, best reaction, best volume and recency,
// added in that order. `bar_count` is the length of the bar list the area was found in.
double reaction_strength(const ReactionGroup& area, std::size_t bar_count);

// Sort key of a candidate level against the quote, smallest first: the absolute log distance
// shrunk by the level's strength (capped at 10), then the strength and the time, both negated.
// Reads `price`, `strength` (0 when missing) and `time`.
using SelectionRank = std::tuple<double, double, double>;
SelectionRank selection_rank(const Value& level, double current_price);

// The distance from the quote, as a fraction of it, within which daily structure is shown: the
// greatest of twice the median daily range fraction of the last 20 bars, 0.25 and the last range
// fraction. 0.25 when no bar has a positive close.
double corridor_reach(const Value& bars);

}  // namespace qv
