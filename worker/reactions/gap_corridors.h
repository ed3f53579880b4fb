// Daily range gaps: the empty price range between two consecutive daily bars whose ranges do not
// overlap, how much of it later trading left open, and its two edge levels.
#pragma once

#include <vector>

#include "worker/core/value.h"

namespace qv {

// The lower and the upper edge level of one gap. Both hold the very same corridor record under
// `corridor`, so a key that a later step adds to it is seen through either edge.
struct CorridorEdges {
  Value lower;
  Value upper;
};

// Every retained gap of `bars` (chronological completed daily bars; `time`, `high`, `low` read),
// in the order of the bars that formed them. `current_day` is the bar of the session in progress,
// or null; it counts only when it is later than the last completed bar. Unfilled and partly filled
// gaps are kept however old; a filled or jumped gap while at most 20 completed bars closed after
// the first bar that filled (or jumped) it, a jumped one beyond that only while today's bar trades
// through its fill target.
std::vector<CorridorEdges> gap_corridors(const Value& bars, const Value& current_day = Value());

}  // namespace qv
