// Intraday support zones of one New York session day from its completed one-minute bars: places
// where price fell at least 1 % from a recent high and was bought back by 60 % of the fall within
// ten minutes, with enough volume on the turn (support holds). Holds at nearly the same price within
// one run of contiguous minutes form a zone once there are two of them; later retests of the zone's
// floor count as further tests. The zones are ranked against the quote and the nearest ones, plus a
// few repeatedly tested ones, are returned.
//
// The stages can be called on their own: support_holds (the walk), assemble_support_zones (holds
// and retests into zone records, with floor_retests), select_support_zones (ranking against the
// quote). support_zones runs them all. The grouping, the retests, the tests of a zone and the
// selection are the floor side of reaction_zones.h; the walk, the checked tick and the record are
// this finder's own.
//
// Records built here (keys in this order):
//   SupportHold       {base, base_time, trough, trough_time, confirmed_at, confirmation_close,
//                      recovery, segment, volume}
//   floor retest      the SupportHold keys, then {evidence_type: "floor_retest", retest_floor,
//                      minimum_rebound}
//   HoldGroup         {anchor, low, high, segment, holds} (working record, handed to floor_retests)
//   SupportZoneLevel  {kind: "support_zone", price, time, description, display_text, zone,
//                      trough_bounds, retest_tests, independent_tests, holds, volume, qualified_at,
//                      display_start, last_hold, end_time, method, thresholds} and, on selected
//                      zones, selection_reason
#pragma once

#include <optional>
#include <string>

#include "worker/catalog/price_ticks.h"
#include "worker/core/value.h"
#include "worker/intraday/reaction_volume.h"
#include "worker/intraday/reaction_zones.h"

namespace qv {

// "Support hold · 1 test · " or "Support holds · <tests> tests · ", then rounded_reference(low, high).
std::string support_label(double low, double high, long long tests);

// The checked tick of one support-zone call: `tick(price)` when it is finite and above 0, else
// ValueError "Invalid support-zone price tick".
TickFn checked_support_tick(TickFn tick);

// The walk: every confirmed support hold of the completed bars `bars`, in the order of
// `confirmed_at`. `step` is the checked tick; it is asked at every bar's low, so one bad tick fails
// the call even on a day without a candidate.
Value support_holds(const Value& bars, const ReactionVolume& participation, const TickFn& step);

// The later retests of a qualified group's floor, in the contiguous minutes after its second hold;
// a missing minute ends the scan. Returns a new list (possibly empty) ordered by `confirmed_at`.
// (intraday::retests on the floor side.)
Value floor_retests(const Value& group, const Value& bars, const ReactionVolume& participation,
                    const TickFn& step);

// Groups the holds per segment at nearby troughs and builds a zone record for every group with at
// least MIN_TESTS holds, its tests being the holds and floor retests that do not overlap in time and
// fit the zone's width. `start` and `end` are the window of completed_minutes. A group left with no
// test after the width filter yields no zone.
Value assemble_support_zones(const Value& holds, const Value& bars, double start, double end,
                             const ReactionVolume& participation, const TickFn& step);

// Keeps the zones within 25 % of the quote, marks the three best ranked "nearby" and up to two
// further zones reaching down to the quote with at least three tests "repeated_tests" (key
// `selection_reason`), and returns those zone records ordered by price. (intraday::select_zones on
// the floor side.)
Value select_support_zones(const Value& zones, double quote);

// The whole finder: ValueError "Invalid support-zone quote" for a quote that is not finite or not
// above 0 (before anything else), then completed_minutes (its errors pass on), the participation
// object, the walk, the zones and the selection. `now` is epoch seconds (the current time when
// absent).
Value support_zones(const Value& bars, double quote, std::optional<double> now = std::nullopt,
                    const TickFn& tick = intraday::default_tick);

}  // namespace qv
