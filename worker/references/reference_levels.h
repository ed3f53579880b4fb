// Reference levels of a chart: the prior regular session and the prior calendar week, today's
// regular session and its opening ranges, the opening gap, whole and half dollars, and the prior
// after-hours and overnight extremes. Everything here works in New York time; every time value in
// bars and records is epoch seconds.
//
// The finders only compute, except `extended_references`, which reads the after-hours and
// overnight bars itself through the chart client and leaves the pane on the session it read last
// (the caller restores the pane).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "worker/core/ny_time.h"
#include "worker/core/value.h"

namespace qv {

class ChartClient;

// A set of level kind texts (the enabled kinds of a run, or one of the constant groups below).
using KindSet = std::set<std::string, std::less<>>;

// The market's time zone; all dates and clock times of the levels are wall times there.
inline constexpr std::string_view MARKET_ZONE = "America/New_York";

extern const KindSet PREVIOUS_TYPES;   // previous_high, previous_low, previous_close, previous_open
extern const KindSet OR_TYPES;         // or5_high, or5_low, or15_high, or15_low
extern const KindSet TODAY_TYPES;      // day_high, day_low, day_open, opening_gap + OR_TYPES
extern const KindSet WEEK_TYPES;       // previous_week_high, previous_week_low
extern const KindSet AFTER_HOURS;      // prior_afterhours_high, prior_afterhours_low
extern const KindSet OVERNIGHT;        // overnight_high, overnight_low
extern const KindSet REFERENCE_TYPES;  // PREVIOUS_TYPES + WEEK_TYPES

// True when `enabled` shares at least one kind with `group`.
bool any_enabled(const KindSet& enabled, const KindSet& group);

// The New York calendar date on which the epoch instant `timestamp` falls. Non-finite input raises
// ValueError.
CivilDate date_at(double timestamp);

// Levels with the reasons of the enabled kinds that got none: `levels` is a list of level records,
// `reasons` an object from kind to reason sentence, in the order the reasons were found. A kind is
// never in both.
struct ReferenceResult {
  Value levels = Value::list();
  Value reasons = Value::object();
};

// The high, low, close and open of the last regular session before today and the high and low of
// the prior calendar week, from chronological daily bars. `price` is the current quote, `now` the
// current instant (only its New York date is used), `reach` the largest relative distance from the
// quote at which a prior-session level is kept. Every bar is validated, whatever is enabled.
// Raises ValueError "Reference quote must be finite and positive", "Invalid reference daily OHLC
// bar" or "Reference bars must be chronological".
ReferenceResult explicit_references(const Value& bars, double price, const KindSet& enabled,
                                    double now, double reach = 0.25);

// The enabled kinds' default for `regular_day_levels`: day_high and day_low.
extern const KindSet DEFAULT_DAY_KINDS;

// Today's regular-session high and low so far, its first open (only when day_open or opening_gap is
// enabled) and the 5- and 15-minute opening ranges of the enabled kinds once they have elapsed,
// from (five-minute) bars that may reach back before today. Bars outside today's session, after
// `now` or with a volume of 0 are ignored. Raises ValueError "Invalid regular-session OHLC bar" or
// "Invalid regular-session open".
Value regular_day_levels(const Value& bars, double now, const KindSet& enabled = DEFAULT_DAY_KINDS);

// The opening gap: either `level` (an opening_gap record) or `reason` (why there is none).
struct GapReference {
  Value level;  // null when there is a reason
  std::optional<std::string> reason;
};

// Today's change against the previous regular close: before 09:30 from a timestamped premarket
// trade of the run's quote `reference`, from 09:30 on from today's first regular-session open
// `open_level` (a day_open record, or null / an empty object when there is none yet). `bars` are
// daily bars; the previous close is that of the last bar dated before today.
GapReference gap_reference(const Value& bars, double now, const Value& reference,
                           const Value& open_level);

// The whole and half dollars that bracket `price` on the 0.50 grid, for quotes from 0.50 to 20
// inclusive; an empty list outside that range. `timestamp` becomes both records' `time` unchanged.
Value psychological_levels(double price, const Value& timestamp);

// The high and low of the prior after-hours session (16:00, or 13:00 on early-close days, to 20:00
// of the last daily session before today) and of the overnight session leading into today (20:00
// yesterday to 04:00 today, or to now when earlier), read from the chart's five-minute bars.
// `session` is the pane's session snapshot, `daily` the chart's daily bars (only `time` is read).
// Chart errors pass through unchanged.
ReferenceResult extended_references(ChartClient& client, const Value& session, const Value& daily,
                                    double now, const KindSet& enabled);

}  // namespace qv
