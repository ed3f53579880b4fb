// Historical event levels: the close and the high of unusually heavy, wide-range regular sessions
// and the high of a clearly rising premarket, found over the chart's recent daily history, with
// today's one-minute state at each level.
//
// This header also holds what the rest of the worker shares with the finder: the event kinds, the
// history depth, the New York date of a bar and the candle check every event candle list passes.
#pragma once

#include <string_view>

#include "worker/core/ny_time.h"
#include "worker/core/value.h"
#include "worker/references/reference_levels.h"

namespace qv {

// Zone of every date and clock time of the finder.
inline constexpr std::string_view NY = "America/New_York";

// The level kinds this finder produces: event_close, event_high, prior_premarket_high.
extern const KindSet EVENT_TYPES;

// How many of the most recent completed daily sessions may be event sessions.
inline constexpr int LOOKBACK = 120;
// Sessions in the baseline before each examined session; a session with fewer is not examined.
inline constexpr int BASELINE = 20;
// Most price groups selected for one Draw, and most of them above today's high.
inline constexpr int MAX_LEVELS = 4;
inline constexpr int MAX_OVERHEAD = 2;

// Today's extended session runs from 04:00 to 20:00 New York time.
inline constexpr int kExtendedStartHour = 4;
inline constexpr int kExtendedEndHour = 20;

// The New York calendar date of an epoch instant (integer or fractional seconds). The instant of
// New York midnight belongs to the new date, in winter and summer time alike.
CivilDate day(double timestamp);

// Epoch seconds of 04:00 and of 20:00 New York time on `date` (wall times, so a daylight-saving
// change earlier that day is honoured).
double extended_session_start(const CivilDate& date);
double extended_session_end(const CivilDate& date);

// The session's true range as a fraction of the previous close: (max(high, previous_close) -
// min(low, previous_close)) / previous_close. Reads only `high` and `low` of `bar`. A previous
// close of 0 raises ValueError (the finder's own calls never pass one).
double relative_true_range(const Value& bar, double previous_close);

// Checks a chronological list of candles and changes nothing. Per candle, in order:
//   - `time`, `open`, `high`, `low`, `close`, `volume` must each be a finite number, tested in that
//     order: ValueError "Nonfinite event candle" for NaN or an infinity;
//   - low <= 0, low > min(open, close), high < max(open, close), volume < 0:
//     ValueError "Invalid event candle";
//   - a time at or before the previous candle's: ValueError "Event candles must be chronological".
// The first failing candle ends the walk. A `volume` that is present but null (a chart without
// volume) raises ValueError naming the candle's New York time and saying its volume is missing; a
// missing field raises KeyError and a field of another type TypeError. Other keys are ignored.
void validate(const Value& bars);

}  // namespace qv
