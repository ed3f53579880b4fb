// Daily range gaps: which are wide enough to draw, whether a partly filled gap still shows both of
// its edges, how often price reacted at the edges after the fill, and the order of historical gaps.
//
// The functions read a gap CorridorRecord (`low`, `high`, `remaining_low`, optional
// `remaining_high`, `filled_at`, `fill_age_sessions`, `historical_evidence`, `source_time`) and
// take the run's `tick` callable; they never change the corridor.
#pragma once

#include <tuple>

#include "worker/catalog/price_ticks.h"
#include "worker/core/value.h"

namespace qv {
namespace gap_policy {
// The smallest gap width as a fraction of the gap's upper price.
inline constexpr double MIN_PRICE_FRACTION = 0.05;
}  // namespace gap_policy

// max(MIN_PRICE_FRACTION * high, 2 * max(tick(low), tick(high))).
double minimum_width(double low, double high, const TickFn& tick_at_price);

// WidthFilter {eligible, original_width, original_minimum_width, remaining_width, minimum_width,
// min_price_fraction, display_mode}: eligible when the original width reaches its minimum (1e-12
// allowance); display_mode "fill_target_only" when the open part is narrower than its own minimum,
// else "pair". `remaining_high` defaults to `high`.
Value gap_width_filter(const Value& corridor, const TickFn& tick_at_price);

// HistoricalEvidence {independent_tests, reactions, fill_age_sessions}: the reactions at the gap's
// edges on daily `bars` after `filled_at`. A bar touching an edge (within the tolerance
// max(2 ticks at each edge, 0.5% of high)) counts when the next bar closes at least
// max(2 ticks, 1% of the edge) away from it; after a counted reaction price must leave the
// tolerance band wholly before the next one counts. At most one reaction per bar (the larger move,
// the low edge on ties); the last bar only confirms. Each BoundaryReaction is {price, time,
// confirmed_at, close}.
Value historical_gap_evidence(const Value& corridor, const Value& bars,
                              const TickFn& tick_at_price);

// Ascending sort key of a historical gap at the current `price`:
// (proximity / (1 + strength), -independent_tests, fill_age_sessions, -source_time).
using GapRank = std::tuple<double, double, double, double>;
GapRank historical_gap_rank(const Value& corridor, double price);

}  // namespace qv
