// Historical event levels: the close and the high of unusually heavy, wide-range regular sessions
// and the high of a clearly rising premarket, found over the chart's recent daily history, with
// today's one-minute state at each level.
//
// This header also holds what the rest of the worker shares with the finder: the event kinds, the
// history depth, the New York date of a bar and the candle check every event candle list passes.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "worker/catalog/price_ticks.h"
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

// ---- Candidate records --------------------------------------------------------------------------

// One validated candle as numbers, with the record it came from (for the values a level keeps).
struct EventCandle {
  double time = 0, open = 0, high = 0, low = 0, close = 0, volume = 0;
  const Value* bar = nullptr;
};

// The candidate list of one `event_levels` call and the values of the session being examined,
// which every candidate built for that session is measured against. The finder fills the session
// values before each `add`; tests may set them directly.
struct EventCandidates {
  const std::vector<EventCandle>* history = nullptr;  // completed sessions, oldest first
  std::size_t i = 0;                  // index of the examined session in `history`
  std::size_t baseline_sessions = 0;  // sessions in the baseline before it (`prior`)
  std::size_t volume_samples = 0;     // of them, sessions with volume above 0
  std::size_t range_samples = 0;      // sessions with high above low
  std::size_t true_range_samples = 0; // true ranges behind the event range baseline
  double usual_volume = 0;            // median positive volume of the baseline
  double usual_range = 0;             // median (high - low) / close of the baseline
  TickFn tick;
  Value candidates = Value::list();   // EventLevel records, in the order added

  // Builds one EventLevel {kind, price, time, description, event} and appends it to `candidates`.
  // The EventRecord holds source_date, score, volume, volume_ratio, baseline_sessions,
  // volume_samples, range_samples, range_ratio, rejection, additional_tests, then the keys of
  // `extra` in their order. Later sessions of `history` that came within the touch tolerance of
  // `price` and whose following close moved the reaction distance away count as tests, at least
  // three sessions apart. Calls `tick` twice with the price; its errors pass through. An `extra`
  // key that the record writes itself raises ValueError and appends nothing.
  void add(std::string_view kind, const Value& price, const Value& time, const Value& volume,
           double range_ratio, double rejection, const Value& extra);
};

// ---- Today's state at a level -------------------------------------------------------------------

// How today's completed one-minute candles (04:00 New York time up to the running minute, at most
// to 20:00; a candle whose `complete` is present and not true is left out) behaved around `price`,
// watched through a band of one tick on each side: an IntradayContext {state, qualified_at,
// retested_at, lost_at, tested_at, quote_side, completed_bars, tick_buffer}. `state` is one of
// "above_unconfirmed", "below_unconfirmed", "at_unconfirmed", "holding_above", "reclaimed",
// "retested", "lost", "holding_below", "tested". `now` is epoch seconds. A tick at the price that
// is not a finite number above 0 raises ValueError "Invalid event tick".
Value minute_context(double price, const Value& bars, double quote, double now,
                     const TickFn& tick);

// ---- Selection --------------------------------------------------------------------------------

// The candidates (EventLevel records) chosen around today's range [low, high]: those with
// low × 0.75 <= price <= high × 1.25, ranked by (score descending, time descending), grouped by
// exact price; up to two groups inside the range (best scored first), then up to MAX_OVERHEAD
// above it (nearest first), then, while fewer than two groups lie inside, the best groups below
// it, at most MAX_LEVELS groups in all. Returns the chosen records themselves (not copies), group
// by group, each group in rank order.
Value select_events(const Value& candidates, double low, double high);

// ---- The finder -------------------------------------------------------------------------------

// The historical event levels near today's range. `daily`: daily bars (a bar's `time` is its
// session's start); `extended`: extended-hours bars whose 04:00-09:30 New York bars form each
// session's premarket; `minutes`: today's one-minute bars; `quote`: the current price; `now`:
// epoch seconds; `enabled`: only its event kinds matter; `near`: accepted, not used; `tick`: the
// instrument's tick rule; `today_range`: today's daily bar ({low, high}) or null.
//
// Returns new EventLevel records of at most MAX_LEVELS price groups (groups inside today's range,
// then above it, then below it), each record's `event` extended by `intraday` (minute_context),
// `selection` ("above_today_high", "today_range" or "nearby_below") and `today_range` {low, high}.
// Inputs are not changed. Raises ValueError "Invalid event quote" for a quote that is not a finite
// number above 0 (before any bar is read), then whatever `validate` raises for `daily`, `extended`
// and `minutes` in that order (a missing `volume` counts as 0), and the errors of `tick`.
Value event_levels(const Value& daily, const Value& extended, const Value& minutes,
                   const Value& quote, double now, const KindSet& enabled, const NearFn& near,
                   const TickFn& tick, const Value& today_range = Value());

}  // namespace qv
