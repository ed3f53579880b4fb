// Large red candle ranges: whether enough of the range is still open to be worth drawing.
#pragma once

namespace qv {
namespace window_policy {
// The open part must be at least this fraction of the whole range ...
inline constexpr double MIN_REMAINING_FRACTION = 0.25;
// ... and at least this fraction of the range's top price (or two ticks, whichever is larger).
inline constexpr double MIN_PRICE_FRACTION = 0.05;
}  // namespace window_policy
}  // namespace qv
