// What the two intraday zone finders share (the ten thresholds, the validation and windowing of a
// day's one-minute bars, the rounded reference price of a zone label), and the failed-rally finder
// itself: resistance zones where intraday rallies ran up, stalled and were sold back, more than
// once. It is the mirror image of the support-zone finder (support_zones.h) with a few deliberate
// asymmetries, noted where they occur. No command runs it (a Draw reports the category as
// disabled), but the explanations and the drawing styles read its records.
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
#include <tuple>
#include <vector>

#include "worker/catalog/price_ticks.h"
#include "worker/core/value.h"
#include "worker/intraday/reaction_volume.h"

namespace qv {

namespace intraday {

// Smallest move into a reaction, as a fraction of the price where it began (the fall into a
// support hold, the rise into a failed rally).
inline constexpr double MIN_RISE = 0.01;
// Share of that move that must be taken back for the reaction to count.
inline constexpr double FADE_FRACTION = 0.6;
// Width within which reactions group into one zone, as a fraction of the price.
inline constexpr double CLUSTER_WIDTH = 0.005;
// Margin around a zone's tested range, as a fraction of the price.
inline constexpr double PADDING = 0.001;
// Zones taken first from a finder's ranking ...
inline constexpr int NEARBY_ZONES = 3;
// ... and further repeatedly tested zones beyond them, each with at least STRONG_TESTS tests.
inline constexpr int ADDITIONAL_STRONG_ZONES = 2;
inline constexpr int STRONG_TESTS = 3;
// Seconds after a reaction's turning point within which it must be confirmed.
inline constexpr int PEAK_TIMEOUT = 600;
// Move that a retest of a zone's floor or ceiling must show, as a fraction of the price ...
inline constexpr double RETEST_MOVE = 0.01;
// ... and how near a bar must come to the floor or ceiling to count as a retest.
inline constexpr double RETEST_TOLERANCE = 0.001;

// The tick used when the caller has nothing better: 0.01 at every price.
double default_tick(double price);

// A typed view of one-minute bars for the finders' loops, built once per list; `index` is the bar's
// position in the list, from which records take the bar's own values (an integer time or price
// stays an integer in the records).
struct MinuteBar {
  double time;
  double high;
  double low;
  double close;
};
std::vector<MinuteBar> minute_view(const Value& bars);

// `time` + `seconds`, keeping an integer time an integer.
Value later_by(const Value& time, int seconds);

// The stages of the failed-rally finder over a typed view of `bars` built once per call (the
// public stage functions below build their own).
Value walk_failures(const Value& bars, const std::vector<MinuteBar>& view,
                    const ReactionVolume& participation, const TickFn& tick);
Value failure_zone_records(const Value& failures, const Value& bars,
                           const std::vector<MinuteBar>& view, double start, double end,
                           const ReactionVolume& participation, const TickFn& tick);

}  // namespace intraday

// The completed one-minute bars of a New York session day.
struct CompletedMinutes {
  Value bars;    // a new list holding the caller's bar records themselves, in input order
  double start;  // 04:00 New York on `now`'s date, epoch seconds
  double end;    // the earlier of 20:00 that day and the start of `now`'s minute, epoch seconds
  std::vector<intraday::MinuteBar> view;  // minute_view(bars), built while validating
};

// Validates every bar of `bars` (one-minute BarRecords, chronological) and keeps the complete ones
// (a missing `complete` counts as complete) with start <= time < end. `now` is epoch seconds (the
// current time when absent). Every bar is validated, also those outside the window; the first bad
// bar raises ValueError: "Nonfinite one-minute candle" (time or a price NaN or infinite), "Invalid
// one-minute OHLC candle" (time not on a whole minute, low not above 0, low above min(open, close)
// or high below max(open, close)), "One-minute candles must be strictly chronological". A bar
// lacking one of the read keys raises KeyError. `volume` is not read.
CompletedMinutes completed_minutes(const Value& bars, std::optional<double> now = std::nullopt);

// "~$" and `price` with two decimals, or below 1 with three to six: as many as it takes to show a
// price that is not zero and, unless `other` equals it, reads differently from `other` (the zone's
// other edge). Rounds the exact binary value, halves to even.
std::string rounded_reference(double price, double other);

// "Reclaimed resistance" (state "reclaimed") or "Resistance rejections", " · <tests> tests · ", and
// the band's high as rounded_reference(high, low).
std::string band_label(double low, double high, long long tests, std::string_view state);

// ---- the failed-rally finder, stage by stage ----------------------------------------------------

// One walk over the completed bars: every failed rally, in the order of `failed_at`. Checks the tick
// at each bar's high (ValueError "Invalid failed-rally price tick"); other ticks are used unchecked.
Value rally_failures(const Value& bars, const ReactionVolume& participation, const TickFn& tick);

// The later retests of a qualified failure cluster's ceiling (`group`: {anchor, low, high, segment,
// failures}, at least two failures), scanning the contiguous minutes after its second failure.
Value ceiling_retests(const Value& group, const Value& bars, const ReactionVolume& participation,
                      const TickFn& tick);

// Clusters the failures per segment and builds a zone record, with its replayed state and history,
// for every cluster of at least two failures. `start` and `end` are the window of
// completed_minutes. A cluster left with no member, or whose replay meets a minute at which none of
// its members has failed yet, yields no zone.
Value failed_rally_zone_records(const Value& failures, const Value& bars, double start, double end,
                                const ReactionVolume& participation, const TickFn& tick);

// The ranking key of a failed-rally zone against the quote, smallest first: reclaimed (true
// last), side (0 when the band holds the quote, 1 above it, 2 below it), the distance in whole
// percent, the negated volume priority pair, the negated number of tests, the exact distance, the
// negated `last_failure`.
using FailedRallyRank = std::tuple<int, int, long long, int, int, long long, double, double>;
FailedRallyRank failed_rally_rank(const Value& zone, double quote);

// Keeps the zones within a quarter of the quote, marks the three best ranked "nearby" and up to two
// further non-reclaimed zones at or above the quote with at least three tests "repeated_tests"
// (key `selection_reason`), and returns those zone records ordered by price.
Value select_failed_rally_zones(const Value& zones, double quote);

// The whole finder: ValueError "Invalid failed-rally quote" for a quote that is not finite or not
// above 0 (before anything else), then completed_minutes, the participation object, the walk, the
// zones and the selection. `now` is epoch seconds (the current time when absent).
Value failed_rally_zones(const Value& bars, double quote, std::optional<double> now = std::nullopt,
                         const TickFn& tick = intraday::default_tick);

}  // namespace qv
