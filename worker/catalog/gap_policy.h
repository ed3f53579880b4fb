// Daily range gaps: which are wide enough to draw, whether a partly filled gap still shows both of
// its edges, how often price reacted at the edges after the fill, and the order of historical gaps.
#pragma once

namespace qv {
namespace gap_policy {
// The smallest gap width as a fraction of the gap's upper price.
inline constexpr double MIN_PRICE_FRACTION = 0.05;
}  // namespace gap_policy
}  // namespace qv
