// Large red candle ranges: whether enough of the range is still open to be worth drawing.
#pragma once

#include "worker/catalog/price_ticks.h"
#include "worker/core/value.h"

namespace qv {
namespace window_policy {
// The open part must be at least this fraction of the whole range ...
inline constexpr double MIN_REMAINING_FRACTION = 0.25;
// ... and at least this fraction of the range's top price (or two ticks, whichever is larger).
inline constexpr double MIN_PRICE_FRACTION = 0.05;
}  // namespace window_policy

// WindowWidthFilter {eligible, original_width, remaining_width, remaining_fraction, minimum_width,
// min_remaining_fraction, min_price_fraction} of a red candle range corridor (`low`, `high`, and
// `remaining_low`, the open part running up to `high`). Eligible when the range has width, the open
// part is at least a quarter of it and at least the minimum width (both with a 1e-12 allowance).
// `remaining_fraction` is the integer 0 for a range without width.
Value window_width_filter(const Value& corridor, const TickFn& tick_at_price);

}  // namespace qv
