// Five-minute trendline rays: a rising support ray through two consecutive confirmed swing lows and
// a falling resistance ray through two consecutive confirmed swing highs of one New York trading
// day, with the ray's chart drawing.
//
// One engine serves both directions: direction 1 works on swing lows (support), direction -1 on
// swing highs (resistance), and every direction-dependent comparison multiplies a price difference
// by the direction. The records built here travel in the Draw result, so their keys and key order
// are part of the documents:
//   TrendReaction  {price, time, index, base, base_time, confirmed_at, confirmed_bar_time,
//                   confirmation_index, confirmation_close, segment, recovery, volume}
//   TrendlineLevel {kind, price, time, description, display_text, anchors, touches,
//                   independent_tests, volume, state, qualified_at, confirmed_at, broken_at,
//                   broken_close, slope_per_bar, projection_time, source_timeframe, end_time,
//                   thresholds, method}
#pragma once

#include <optional>
#include <tuple>
#include <utility>

#include "worker/catalog/price_ticks.h"
#include "worker/core/value.h"

namespace qv {

// Seconds per bar; bar start times are whole multiples of it.
inline constexpr int INTERVAL = 300;
// Minimum depth of a swing and minimum confirming rebound, as fractions of price.
inline constexpr double MIN_DECLINE = 0.01;
inline constexpr double MIN_REBOUND = 0.01;
// Minimum move between the two anchors of a ray, as a fraction of the first anchor's price.
inline constexpr double MIN_ANCHOR_RISE = 0.005;
// Touch tolerance of a ray, as a fraction of price.
inline constexpr double TOUCH_FRACTION = 0.0025;
// Minimum distance in bars between the two anchors of a ray.
inline constexpr int MIN_ANCHOR_BARS = 2;
// A pending swing expires TIMEOUT_BARS bars after it; also the length of the recent-bar window.
inline constexpr int TIMEOUT_BARS = 6;

// The tick the finders assume when the caller has none: 0.01 at every price.
double default_trend_tick(double price);

struct CompletedFiveMinutes {
  Value bars;       // the kept input records themselves (not copies), in input order
  double end_time;  // bars count as completed up to here (epoch seconds)
};

// The completed five-minute bars of `now`'s New York day: bars starting at 04:00 or later that end
// by the smaller of `now` rounded down to five minutes and 20:00, whose `complete` is missing or
// true. Every bar of the list is checked, kept or not, in order: a `time`, `open`, `high`, `low`
// or `close` that is not finite raises ValueError "Nonfinite five-minute candle"; a time off the
// five-minute grid, low <= 0, low > min(open, close) or high < max(open, close) raises
// "Invalid five-minute candle"; a time at or before the previous bar's raises "Five-minute
// candles must be chronological". A missing or non-numeric field raises KeyError / TypeError.
CompletedFiveMinutes completed_five_minutes(const Value& bars, double now);

// The confirmed swings (TrendReaction records) of completed bars, ordered by their confirming bars:
// direction 1 finds pullback lows, any other direction rally highs. A swing needs a close at least
// MIN_DECLINE (and two ticks) beyond the base bar, a later close MIN_REBOUND (and two ticks) back
// within TIMEOUT_BARS - 1 bars, and eligible volume; swings never span a gap between bars.
// Builds the volume measure over the whole list first, so an invalid volume fails the call
// ("Invalid one-minute reaction volume"); errors of `tick` pass through.
Value confirmed_reactions(const Value& bars, const TickFn& tick, int direction);
Value confirmed_pullbacks(const Value& bars, const TickFn& tick);
Value confirmed_rallies(const Value& bars, const TickFn& tick);

// At most one TrendlineLevel (a list of zero or one): the best ray of the day through two
// consecutive swings of one segment, walked forward for further touches and for two consecutive
// closes through it, projected one bar past the last completed candle and kept within 25 % of the
// quote. `now` absent means the current time. ValueError: "Invalid trendline direction" (checked
// first), "Invalid rising support trendline quote" / "Invalid falling resistance trendline quote",
// "Invalid rising support trendline tick" / "... falling resistance ..." for a tick that is not a
// finite number above 0 at any price the finder asks about (every completed candle's low or high
// among them); the candle and volume errors above pass through.
Value directional_trendline(const Value& bars, double quote, std::optional<double> now,
                            const TickFn& tick, int direction);

// The ranking key of a candidate ray against the quote, compared element by element, smallest
// first: broken rays last; more touches first, five and more alike; the whole-percent distance
// bucket int((distance + 1e-12) / 0.01); rays with elevated-volume touches first, then more of
// them up to two; the distance; the later second-anchor confirmation first; the earlier first
// anchor first. Reads `state`, `independent_tests`, `price`, `volume` and the anchors'
// `confirmed_at` and `time`.
using TrendRank = std::tuple<bool, int, long long, std::pair<int, int>, double, double, double>;
TrendRank trend_rank(const Value& level, double quote);

// The rising support ray: directional_trendline(bars, quote, now, tick, 1).
Value ascending_support(const Value& bars, double quote, std::optional<double> now = std::nullopt,
                        const TickFn& tick = default_trend_tick);

// The drawing of a trendline level (either direction): one DrawingSpec {shape: "trend_line",
// points: [{time, price}] of the level's anchors, text: the level's `label`, overrides: the JSON
// text of the ray's style}: a ray from the first anchor through the second, extended to the right
// only, labelled in the level's `color` and `linestyle`, without price, angle or range captions.
// Reads `anchors`, `label`, `color` and `linestyle`; a missing one raises KeyError.
Value trend_marks(const Value& level);

}  // namespace qv
