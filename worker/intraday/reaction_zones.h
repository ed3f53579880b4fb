// What the two intraday zone finders share. Both read one New York session day of completed
// one-minute bars and record its reactions: support holds (support_zones.h), declines that were
// bought back from a trough, and failed rallies (failed_rallies.h), rises that were sold back from
// a peak. Reactions of one run of contiguous minutes at nearly the same price form a group; a group
// of MIN_TESTS reactions becomes a zone, whose tests are its reactions plus the later retests of its
// level that do not overlap in time and fit its width; the zones are ranked against the quote.
//
// Here: the thresholds, the day's completed minutes, the rounded reference price of a zone label,
// and the steps that differ between the two finders only in direction and record names, written
// once over a ZoneSide. Each finder keeps what differs in substance: its walk, its ticks, its zone
// bounds and record, and (failed rallies) the state replay.
//
// Records built here (keys in this order; the bracketed names are the side's, floor | ceiling):
//   reaction   {base, base_time, [trough|peak], [trough_time|peak_time],
//               [confirmed_at|failed_at], [confirmation_close|failure_close],
//               [recovery|retracement], segment, volume}
//   retest     the reaction keys, then {evidence_type: "floor_retest"|"ceiling_retest",
//               [retest_floor|retest_ceiling], [minimum_rebound|minimum_rejection]}
//   group      {anchor, low, high, segment, [holds|failures]} (working record)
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
// Reactions that qualify a group as a zone; the qualifying reaction is the second one.
inline constexpr int MIN_TESTS = 2;

// The tick used when the caller has nothing better: 0.01 at every price.
double default_tick(double price);

// A typed view of one-minute bars for the finders' loops, built once per list; the bar at index i
// of the view is the record at index i of the list, from which records take the bar's own values
// (an integer time or price stays an integer in the records).
struct MinuteBar {
  double time;
  double high;
  double low;
  double close;
};
std::vector<MinuteBar> minute_view(const Value& bars);

// `time` + `seconds`, keeping an integer time an integer.
Value later_by(const Value& time, int seconds);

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

// ---- the two sides -------------------------------------------------------------------------------

namespace intraday {

// One side of the mirror. A floor's reactions turn at lows and come back up; a ceiling's turn at
// highs and come back down. "Past" means further in the direction of the turns (below, for a
// floor), "away" the direction the reactions come back in.
struct ZoneSide {
  bool floor;
  // Record keys of this side (views of literals, so a lookup needs no strlen).
  std::string_view extreme;         // the turning price: "trough" | "peak"
  std::string_view extreme_time;    // "trough_time" | "peak_time"
  std::string_view confirmed_at;    // the confirming bar's time: "confirmed_at" | "failed_at"
  std::string_view close;           // its close: "confirmation_close" | "failure_close"
  std::string_view ratio;           // share of the move taken back: "recovery" | "retracement"
  std::string_view members;         // a group's reactions: "holds" | "failures"
  std::string_view retest;          // a retest's evidence_type: "floor_retest" | "ceiling_retest"
  std::string_view retest_level;    // "retest_floor" | "retest_ceiling"
  std::string_view retest_minimum;  // "minimum_rebound" | "minimum_rejection"
  std::string_view last_test;       // a zone's latest confirmation: "last_hold" | "last_failure"
  // Ceilings only: a zone in state "reclaimed" ranks behind every other and is never an extra zone.
  bool reclaimed_ranks_last;

  // The key of a bar's (or a drawn range's) end on the turning side ("low" for a floor), and of
  // its other end.
  std::string_view turn_key() const { return floor ? "low" : "high"; }
  std::string_view away_key() const { return floor ? "high" : "low"; }
  double turn_of(const MinuteBar& b) const { return floor ? b.low : b.high; }
  double away_of(const MinuteBar& b) const { return floor ? b.high : b.low; }
  // `a` lies strictly past `b` (below it, for a floor); at or past it.
  bool past(double a, double b) const { return floor ? a < b : a > b; }
  bool at_or_past(double a, double b) const { return floor ? a <= b : a >= b; }
  // `price` moved by `by` in the direction of the turns, or away from it.
  double toward_turn(double price, double by) const { return floor ? price - by : price + by; }
  double toward_away(double price, double by) const { return floor ? price + by : price - by; }
  // How far `price` has come back from the turn at `turn` (negative when it lies past it).
  double reaction(double price, double turn) const { return floor ? price - turn : turn - price; }
};

// Support zones: holds that troughed and were bought back.
inline constexpr ZoneSide kFloorSide{.floor = true,
                                     .extreme = "trough",
                                     .extreme_time = "trough_time",
                                     .confirmed_at = "confirmed_at",
                                     .close = "confirmation_close",
                                     .ratio = "recovery",
                                     .members = "holds",
                                     .retest = "floor_retest",
                                     .retest_level = "retest_floor",
                                     .retest_minimum = "minimum_rebound",
                                     .last_test = "last_hold",
                                     .reclaimed_ranks_last = false};
// Failed-rally zones: rallies that peaked and were sold back.
inline constexpr ZoneSide kCeilingSide{.floor = false,
                                       .extreme = "peak",
                                       .extreme_time = "peak_time",
                                       .confirmed_at = "failed_at",
                                       .close = "failure_close",
                                       .ratio = "retracement",
                                       .members = "failures",
                                       .retest = "ceiling_retest",
                                       .retest_level = "retest_ceiling",
                                       .retest_minimum = "minimum_rejection",
                                       .last_test = "last_failure",
                                       .reclaimed_ranks_last = true};

// A reaction in progress: the move from `base` (a bar's away end) to `extreme` (the furthest turn
// so far), waiting for its confirmation. The Values keep the bars' own numbers for the records; the
// doubles serve the comparisons.
struct ReactionCandidate {
  Value base;
  Value base_time;
  Value extreme;
  Value extreme_time;
  double base_price;
  double extreme_price;
  double extreme_at;
};

// The reaction record of a confirmed candidate, in the side's key order.
Value reaction_record(const ZoneSide& side, const ReactionCandidate& c, const Value& confirmed_at,
                      const Value& close, double ratio, Value segment, Value volume);

// The day's completed minutes as the zone stages read them. `tick` is the finder's own tick: the
// support finder's checks every value, the failed-rally finder's is used as returned.
struct ZoneDay {
  const Value& bars;
  const std::vector<MinuteBar>& view;  // minute_view(bars)
  const ReactionVolume& participation;
  const TickFn& tick;
};

// A working group of reactions of one segment whose extremes lie within the clustering width:
// its record {anchor, low, high, segment, holds|failures} and the record's numbers.
struct ReactionGroup {
  double anchor;  // the first reaction's extreme; never changes
  double low;
  double high;
  Value record;
};

// Groups `reactions` (in their order) per segment: a reaction joins, among the groups of its
// segment whose range with it stays within max(CLUSTER_WIDTH x anchor, 2 ticks) + 1e-12, the one
// with the nearest anchor (the earliest on a tie), or starts a new group. Groups in creation order.
std::vector<ReactionGroup> group_reactions(const ZoneSide& side, const Value& reactions,
                                           const TickFn& tick);

// The later retests of a qualified group's level (its lowest trough or highest peak confirmed by
// each bar), scanning the contiguous minutes after the group's second reaction: a move away from
// the level's band, a return into it and, within PEAK_TIMEOUT of the new extreme, a reaction of at
// least RETEST_MOVE (two ticks at least) with eligible volume. A missing minute ends the scan. A
// new list, possibly empty, ordered by confirmation; `group` and the bars are not changed.
Value retests(const ZoneSide& side, const Value& group, const ZoneDay& day);

// The tests of a group's zone, with the extremes that bound them.
struct ZoneTests {
  Value tests;        // ascending by confirmation
  Value low;          // the lowest and highest extreme among the tests (the records' own numbers)
  Value high;
  long long retests;  // how many of the tests are retests
};

// The tests of the zone of `group`: its reactions and the retests of its level, by confirmation
// time (reactions first on a tie), keeping each one whose interval from extreme to confirmation
// does not touch a kept one's, then those whose extreme stays within the zone's width of the
// group's own range. None for a group of fewer than MIN_TESTS reactions or one the width filter
// empties (possible only with a tick that varies with the price).
std::optional<ZoneTests> zone_tests(const ZoneSide& side, const ReactionGroup& group,
                                    const ZoneDay& day);

// A zone's end_time: the window end, or qualified_at + 60 when that is later (then keeping an
// integer time an integer).
Value zone_end_time(const Value& qualified_at, double end);

// The ranking key of a zone against the quote, smallest first: reclaimed (ceilings only, true
// last), where the drawn range lies (0 holding the quote, 1 on the side the zone guards from:
// below a floor's quote, above a ceiling's; 2 on the other), the distance in whole percent, the
// negated volume priority pair, the negated number of tests, the exact distance, the negated time
// of the latest test. The distance is the largest of the gaps in each side's own order (a floor's:
// 0, quote - high, low - quote; a ceiling's: low - quote, quote - high, 0), which differ only for
// a NaN bound. ValueError for a zone whose distance is NaN (a ceiling with a NaN low), and
// OverflowError for an infinite one, as int() refuses them.
using ZoneRank = std::tuple<int, int, double, int, int, long long, double, double>;
ZoneRank zone_rank(const ZoneSide& side, const Value& zone, double quote);

// Keeps the zones within a quarter of the quote, marks the NEARBY_ZONES best ranked "nearby" and
// up to ADDITIONAL_STRONG_ZONES further zones that reach the quote from their side (a floor's drawn
// low at or below it, a ceiling's high at or above it) with at least STRONG_TESTS tests
// "repeated_tests" (most tests, then volume, then the latest, then the nearest first), and returns
// those zone records themselves (key `selection_reason` added) ordered by price.
Value select_zones(const ZoneSide& side, const Value& zones, double quote);

}  // namespace intraday

}  // namespace qv
