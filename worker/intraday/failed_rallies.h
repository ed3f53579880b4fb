// The failed-rally finder: resistance zones where intraday rallies ran up, stalled and were sold
// back, more than once. It is the mirror image of the support-zone finder (support_zones.h): the
// grouping, the retests, the tests of a zone and the selection are the ceiling side of
// reaction_zones.h. Its own rules are the walk (only the tick at each bar's high is checked), the
// zone bounds, and the replay of the day's minutes that gives each zone its state and history;
// reclaimed zones rank last. No command runs it (a Draw reports the category as disabled), but the
// explanations and the drawing styles read its records.
//
// Records built here (keys in this order):
//   RallyFailure     {base, base_time, peak, peak_time, failed_at, failure_close, retracement,
//                     segment, volume}
//   ceiling retest   the RallyFailure keys, then {evidence_type: "ceiling_retest", retest_ceiling,
//                     minimum_rejection}
//   FailedRallyLevel {kind: "failed_rally", price, time, description, display_text, zone,
//                     peak_bounds, retest_tests, independent_tests, failures, volume, state,
//                     history, qualified_at, display_start, last_failure, end_time, method,
//                     thresholds} and, on selected zones, selection_reason
//   ZoneStateChange  {time, state, close}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "worker/catalog/price_ticks.h"
#include "worker/core/value.h"
#include "worker/intraday/reaction_volume.h"
#include "worker/intraday/reaction_zones.h"

namespace qv {

// "Reclaimed resistance" (state "reclaimed") or "Resistance rejections", " · <tests> tests · ", and
// the band's high as rounded_reference(high, low).
std::string band_label(double low, double high, long long tests, std::string_view state);

// ---- the failed-rally finder, stage by stage ----------------------------------------------------

// One walk over the completed bars: every failed rally, in the order of `failed_at`. Checks the tick
// at each bar's high (ValueError "Invalid failed-rally price tick"); other ticks are used unchecked.
Value rally_failures(const Value& bars, const ReactionVolume& participation, const TickFn& tick);

// The later retests of a qualified failure cluster's ceiling (`group`: {anchor, low, high, segment,
// failures}, at least two failures), scanning the contiguous minutes after its second failure.
// (intraday::retests on the ceiling side; `tick` is used unchecked.)
Value ceiling_retests(const Value& group, const Value& bars, const ReactionVolume& participation,
                      const TickFn& tick);

// Clusters the failures per segment and builds a zone record, with its replayed state and history,
// for every cluster of at least two failures. `start` and `end` are the window of
// completed_minutes. A cluster left with no member, or whose replay meets a minute at which none of
// its members has failed yet, yields no zone.
Value failed_rally_zone_records(const Value& failures, const Value& bars, double start, double end,
                                const ReactionVolume& participation, const TickFn& tick);

// Keeps the zones within a quarter of the quote, marks the three best ranked "nearby" and up to two
// further non-reclaimed zones at or above the quote with at least three tests "repeated_tests"
// (key `selection_reason`), and returns those zone records ordered by price. (intraday::select_zones
// on the ceiling side.)
Value select_failed_rally_zones(const Value& zones, double quote);

// The whole finder: ValueError "Invalid failed-rally quote" for a quote that is not finite or not
// above 0 (before anything else), then completed_minutes, the participation object, the walk, the
// zones and the selection. `now` is epoch seconds (the current time when absent).
Value failed_rally_zones(const Value& bars, double quote, std::optional<double> now = std::nullopt,
                         const TickFn& tick = intraday::default_tick);

}  // namespace qv
