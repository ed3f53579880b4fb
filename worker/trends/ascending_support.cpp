/*
 * Finds five-minute trendline rays through pairs of consecutive confirmed swings.
 * completed_five_minutes validates every input candle and keeps the completed ones of one New York
 * day. candles_of turns them into typed Candles that still point at their records. find_reactions
 * walks those candles once, carrying a pending swing, a base bar and a short window, and emits one
 * TrendReaction record per confirmed swing with eligible volume. directional_trendline pairs
 * consecutive swings, walks later closes against each line for touches and breaks, and builds one
 * TrendlineLevel per surviving pair; it returns the level with the smallest trend_rank.
 */
#include "worker/trends/ascending_support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/ny_time.h"
#include "worker/core/stopping.h"
#include "worker/intraday/reaction_volume.h"

namespace qv {

namespace {

// Slack on every threshold comparison, so a value that equals a limit in exact arithmetic but
// lands a rounding error short still passes. For example, 100.5 − 100.0 measured against 0.005 ×
// 100.
constexpr double kEpsilon = 1e-12;

// A bar time plus whole seconds, keeping an integer time an integer.
Value plus_seconds(const Value& time, int seconds) {
  if (time.is_int()) return Value(static_cast<long long>(time.as_int() + seconds));
  return Value(time.as_number() + seconds);
}

bool counts_as_complete(const Value& bar) {
  // A bar without `complete` counts. A present flag counts only when it is the boolean true, so
  // false, null or any non-boolean value excludes the bar.
  const Value* c = bar.find("complete");
  return !c || (c->is_bool() && c->as_bool());
}

// One completed candle as numbers, with its record for the values the records keep.
struct Candle {
  double time, open, high, low, close;
  // Points into the list the candle came from, and that list must outlive the candle. Output
  // records take their time, prices and close through this pointer, so they carry the input's own
  // Values.
  const Value* bar;
};

std::vector<Candle> candles_of(const Value& bars) {
  std::vector<Candle> out;
  out.reserve(bars.size());
  // Every bar becomes a candle, in order, so a candle's position equals its record's position in
  // the list. Swing indices rely on this.
  for (const Value& bar : bars.as_list())
    out.push_back({bar.at("time").as_number(), bar.at("open").as_number(),
                   bar.at("high").as_number(), bar.at("low").as_number(),
                   bar.at("close").as_number(), &bar});
  return out;
}

// The two sides of the swing finder: the extreme field (low for support) and the base field.
struct Side {
  int direction;
  bool support;
  // For support the swing is a low and the base is a high; for resistance the roles swap.
  double extreme(const Candle& c) const { return support ? c.low : c.high; }
  double base(const Candle& c) const { return support ? c.high : c.low; }
  const Value& extreme_value(const Candle& c) const { return c.bar->at(support ? "low" : "high"); }
  const Value& base_value(const Candle& c) const { return c.bar->at(support ? "high" : "low"); }
};

// The swing awaiting confirmation. index and price move when a later bar goes deeper. base and
// base_price stay those of the bar the decline was first measured from, and the record and
// recovery use them.
struct Pending {
  std::size_t index;  // the swing bar (price and time are that bar's)
  std::size_t base;   // the base bar when the swing was first recorded
  double price;
  double base_price;
};

// The swing finder over typed candles; `bars` is the list the candles came from.
Value find_reactions(const Value& bars, const std::vector<Candle>& c, const TickFn& tick,
                     int direction) {
  // d carries the sign into every comparison: d * (x - y) > 0 means x is above y for support and
  // below y for resistance.
  const Side side{direction, direction == 1};
  const double d = direction;
  // Built before any bar is read, so an invalid volume anywhere in the list fails the call even if
  // no swing ever forms.
  const ReactionVolume volume(bars, INTERVAL);

  Value result = Value::list();
  // segment numbers runs of back-to-back bars from 1. base is the bar whose base field a decline
  // is measured from. window holds up to the last TIMEOUT_BARS bars before the current one.
  long long segment = 0;
  bool have_previous = false;
  std::size_t previous = 0;
  std::size_t base = 0;
  std::optional<Pending> pending;
  std::vector<std::size_t> window;  // the recent bars, at most TIMEOUT_BARS

  for (std::size_t i = 0; i < c.size(); ++i) {
    const Candle& b = c[i];
    // The first bar, and any bar not exactly INTERVAL after the previous one, opens a new segment.
    // It becomes the base, drops any pending swing, and is skipped by the swing tests.
    if (!have_previous || b.time - c[previous].time != INTERVAL) {
      ++segment;
      window.assign(1, i);
      base = i;
      pending.reset();
      have_previous = true;
      previous = i;
      continue;
    }

    // Timeout example: a swing at 10:05 is dropped by the 10:35 bar (1800 ≥ 6 × 300), so only bars
    // 10:10 to 10:30 can confirm it. Deepening moves the swing bar and so restarts this count.
    if (pending && b.time - c[pending->index].time >= TIMEOUT_BARS * INTERVAL) {
      const double swing_time = c[pending->index].time;
      pending.reset();
      bool any_after = false;
      // The window does not yet include bar i. The new base is the best base field among window
      // bars later than the swing, or among all window bars if none is later. The strict
      // comparison keeps the earliest of equal values. Bar i then goes on to the swing test and
      // may start a new swing.
      for (std::size_t k : window) any_after = any_after || c[k].time > swing_time;
      bool chosen = false;
      for (std::size_t k : window) {
        if (any_after && !(c[k].time > swing_time)) continue;
        if (!chosen || d * side.base(c[k]) > d * side.base(c[base])) {
          base = k;
          chosen = true;
        }
      }
    }

    if (!pending) {
      // Worked example: base high 101.0 with one-cent ticks gives required = max(1.01, 0.02, 0.02)
      // = 1.01. A bar closing at 99.9, below a previous close of 100.8, is 1.1 under the base and
      // starts a swing at its low.
      const double base_price = side.base(c[base]);
      const double required = std::max(
          {MIN_DECLINE * base_price, 2 * tick(side.extreme(b)), 2 * tick(base_price)});
      if (d * (c[previous].close - b.close) > 0 &&
          d * (base_price - b.close) >= required - kEpsilon) {
        pending = Pending{i, base, side.extreme(b), base_price};
      } else if (d * (side.base(b) - base_price) > 0) {
        base = i;
      }
    } else {
      // Only a strictly deeper extreme moves the swing to this bar; the base fields stay.
      if (d * (side.extreme(b) - pending->price) < -kEpsilon) {
        pending->index = i;
        pending->price = side.extreme(b);
      }
      const double depth = d * (pending->base_price - pending->price);
      const Candle& swing = c[pending->index];
      // The bar that set the swing cannot confirm it, however far it closes back; only a later bar
      // can.
      if (b.time > swing.time) {
        const double first = MIN_REBOUND * pending->price;
        const double second = 2 * tick(side.extreme(b));
        const double third = 2 * tick(pending->price);
        // Rebound example: from a swing low of 99.5 with one-cent ticks, the rebound needed is
        // max(0.995, 0.02, 0.02) = 0.995. A close of 100.5 rebounds 1.0 and confirms, and recovery
        // is 1.0 / (101.0 − 99.5) ≈ 0.667.
        if (d * (b.close - pending->price) >= std::max({first, second, third}) - kEpsilon) {
          const Value& swing_time = swing.bar->at("time");
          const Value& bar_time = b.bar->at("time");
          Value measure = volume.measure(swing_time, bar_time);
          // Volume decides only whether the swing is recorded. Confirmation, and the base reset
          // below, happen either way.
          if (measure.at("eligible").truthy()) {
            const Candle& base_bar = c[pending->base];
            result.push_back(Value::object({
                {"price", side.extreme_value(swing)},
                {"time", swing_time},
                {"index", pending->index},
                {"base", side.base_value(base_bar)},
                {"base_time", base_bar.bar->at("time")},
                {"confirmed_at", plus_seconds(bar_time, INTERVAL)},
                {"confirmed_bar_time", bar_time},
                {"confirmation_index", i},
                {"confirmation_close", b.bar->at("close")},
                {"segment", segment},
                {"recovery", d * (b.close - pending->price) / depth},
                {"volume", measure},
            }));
          }
          // The confirming bar becomes the next base, and the search for a fresh swing starts with
          // the following bar.
          base = i;
          pending.reset();
        }
      }
    }

    window.push_back(i);
    // Keeps at most TIMEOUT_BARS entries, oldest first, for the next timeout's base search.
    if (window.size() > static_cast<std::size_t>(TIMEOUT_BARS)) window.erase(window.begin());
    previous = i;
  }
  return result;
}

// Swing fields the ray engine reads, as numbers.
struct Swing {
  double price, time, confirmed_at;
  std::int64_t index, segment, confirmation_index;
  Value record;
};

// Reads back the numeric fields of a TrendReaction record. record keeps the whole Value, so
// anchors and touches output the swing records themselves.
Swing swing_of(const Value& record) {
  return {record.at("price").as_number(),        record.at("time").as_number(),
          record.at("confirmed_at").as_number(), record.at("index").as_int(),
          record.at("segment").as_int(),         record.at("confirmation_index").as_int(),
          record};
}

struct Candidate {
  TrendRank rank;
  Value record;
};

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

double default_trend_tick(double) { return 0.01; }

TrendRank trend_rank(const Value& level, double quote) {
  // Relative distance: a level at 101 against a quote of 100 is 0.01.
  const double distance = std::abs(level.at("price").as_number() - quote) / quote;
  const std::int64_t tests = level.at("independent_tests").as_int();
  const auto [elevated, elevated_tests] = volume_priority(level);
  const Value& anchors = level.at("anchors");
  // Each element is arranged so that smaller sorts first. Unbroken (false) comes before broken.
  // Touches are negated and capped at 5, so 5 and 7 tie. The 1e-12 keeps a quotient that falls
  // just short of an exact 1 % in bucket 1. The volume pair is negated, then raw distance follows.
  // The second anchor's confirmed_at is negated so later wins, and the first anchor's time lets
  // earlier win.
  return {level.at("state") == Value("broken"),
          -static_cast<int>(std::min<std::int64_t>(tests, 5)),
          static_cast<long long>((distance + kEpsilon) / 0.01),
          {-(elevated ? 1 : 0), -elevated_tests},
          distance,
          -anchors[1].at("confirmed_at").as_number(),
          anchors[0].at("time").as_number()};
}

CompletedFiveMinutes completed_five_minutes(const Value& bars, double now) {
  const CivilDate date = ny_date(now);
  const double start = ny_epoch(date, 4, 0, 0);
  // Example: a now of 10:07:30 floors to 10:05, so the last kept bar starts at 10:00. After 20:00
  // the end stays at 20:00 and the 19:55 bar is last.
  const double end = std::min(std::floor(now / INTERVAL) * INTERVAL, ny_epoch(date, 20, 0, 0));

  Value kept = Value::list();
  bool have_previous = false;
  double previous_time = 0;
  for (const Value& bar : bars.as_list()) {
    // All five fields are checked for finiteness before any other rule, so a NaN outranks an
    // off-grid time or a zero low.
    double f[5];
    static constexpr const char* kKeys[] = {"time", "open", "high", "low", "close"};
    for (int k = 0; k < 5; ++k) {
      f[k] = bar.at(kKeys[k]).as_number();
      if (!std::isfinite(f[k])) throw ValueError("Nonfinite five-minute candle");
    }
    const double time = f[0], open = f[1], high = f[2], low = f[3], close = f[4];
    if (std::fmod(time, INTERVAL) != 0 || low <= 0 || low > std::min(open, close) ||
        high < std::max(open, close))
      throw ValueError("Invalid five-minute candle");
    // Order is checked on every bar, including bars outside the day or marked incomplete, so an
    // equal or earlier time always raises.
    if (have_previous && time <= previous_time)
      throw ValueError("Five-minute candles must be chronological");
    have_previous = true;
    previous_time = time;
    // Kept only if the bar starts at or after 04:00, ends (time + INTERVAL) by end, and is
    // complete.
    if (start <= time && time + INTERVAL <= end && counts_as_complete(bar)) kept.push_back(bar);
  }
  return {kept, end};
}

Value confirmed_reactions(const Value& bars, const TickFn& tick, int direction) {
  return find_reactions(bars, candles_of(bars), tick, direction);
}

Value confirmed_pullbacks(const Value& bars, const TickFn& tick) {
  return confirmed_reactions(bars, tick, 1);
}

Value confirmed_rallies(const Value& bars, const TickFn& tick) {
  return confirmed_reactions(bars, tick, -1);
}

Value directional_trendline(const Value& bars, double quote, std::optional<double> now,
                            const TickFn& tick, int direction) {
  // Checked before the quote and before any bar is read.
  if (direction != 1 && direction != -1) throw ValueError("Invalid trendline direction");
  const bool support = direction == 1;
  const double d = direction;
  const std::string kind = support ? "ascending_support" : "descending_resistance";
  const std::string title_name =
      support ? "rising support trendline" : "falling resistance trendline";
  if (!std::isfinite(quote) || !(quote > 0))
    throw ValueError("Invalid " + title_name + " quote");

  // An absent now falls back to the worker clock's wall time.
  const CompletedFiveMinutes completed = completed_five_minutes(bars, now ? *now : system_clock().wall());
  const std::vector<Candle> candles = candles_of(completed.bars);
  const std::int64_t n = static_cast<std::int64_t>(candles.size());

  const std::string tick_message = "Invalid " + title_name + " tick";
  // Wraps the caller's tick so that every price the finder and the ray rules ask about is
  // validated with this direction's message.
  const TickFn step = [&tick, &tick_message](double price) {
    const double value = tick(price);
    if (!std::isfinite(value) || !(value > 0)) throw ValueError(tick_message);
    return value;
  };
  // Asks once for every candle's extreme (lows for support, highs for resistance), so a bad tick
  // there raises even when no swing forms.
  for (const Candle& c : candles) step(support ? c.low : c.high);

  // Positions in the swing records index candles directly, since both come from completed.bars.
  const Value swing_list = find_reactions(completed.bars, candles, step, direction);
  std::vector<Swing> swings;
  for (const Value& record : swing_list.as_list()) swings.push_back(swing_of(record));

  std::vector<Candidate> found;
  // Only consecutive swings pair up, so a ray never skips a swing between its anchors.
  for (std::size_t k = 0; k + 1 < swings.size(); ++k) {
    const Swing& a = swings[k];
    const Swing& b = swings[k + 1];
    // The second swing must be in the same gap-free segment, at least MIN_ANCHOR_BARS positions
    // later, and after the first swing's confirming bar.
    if (b.segment != a.segment || b.index - a.index < MIN_ANCHOR_BARS ||
        !(b.index > a.confirmation_index))
      continue;
    const double rise = d * (b.price - a.price);
    const double first_tick = 2 * step(a.price);
    const double second_tick = 2 * step(b.price);
    // Example: lows of 100.0 then 100.5 with one-cent ticks need max(0.02, 0.02, 0.5) = 0.5 and
    // pass through kEpsilon; a second low of 100.49 fails.
    const double minimum = std::max({first_tick, second_tick, MIN_ANCHOR_RISE * a.price});
    if (rise < minimum - kEpsilon) continue;
    // The slope is per bar position, not per second. line(p) extends the ray to any candle
    // position, including n, one past the last.
    const double slope = (b.price - a.price) / static_cast<double>(b.index - a.index);
    const auto line = [&](std::int64_t position) {
      return a.price + static_cast<double>(position - a.index) * slope;
    };
    const auto tolerance = [&](double price) {
      // Tolerance example: at 101.1 with a one-cent tick, max(0.02, 0.25275) = 0.25275.
      return std::max(2 * step(price), TOUCH_FRACTION * price);
    };

    // Walks closes over [from, to]; the position of the second consecutive close through the line
    // by more than the tolerance, or -1. `visit` sees every position that did not break.
    const auto close_walk = [&](std::int64_t from, std::int64_t to, auto&& visit) {
      int run = 0;
      bool have_previous = false;
      double previous_time = 0;
      for (std::int64_t i = from; i <= to; ++i) {
        const double v = line(i);
        const Candle& c = candles[static_cast<std::size_t>(i)];
        // A missing candle between two closes resets the run, so the two breaking closes must be
        // back-to-back bars.
        if (have_previous && c.time - previous_time != INTERVAL) run = 0;
        have_previous = true;
        previous_time = c.time;
        // Only a close more than the tolerance beyond the line counts; a close exactly at the edge
        // does not.
        if (d * (c.close - v) < -tolerance(v) - kEpsilon)
          ++run;
        else
          run = 0;
        if (run >= 2) return i;
        // visit also runs after the first breaking close, but not on the break itself. A touch
        // confirmed on the breaking bar is therefore not counted.
        visit(i);
      }
      return std::int64_t{-1};
    };

    // A break between the first anchor and the second anchor's confirmation discards the pair.
    if (close_walk(a.index + 1, b.confirmation_index, [](std::int64_t) {}) >= 0) continue;

    Value touches = Value::list({a.record, b.record});
    // Later swings of the segment are keyed by their confirming position, so the walk meets each
    // one on the bar that confirmed it.
    std::map<std::int64_t, const Swing*> later;
    for (const Swing& s : swings)
      if (s.index > b.index && s.segment == a.segment) later[s.confirmation_index] = &s;

    Value confirmed_at;
    Value broken_at;
    Value broken_close;
    const std::int64_t broke = close_walk(b.confirmation_index + 1, n - 1, [&](std::int64_t i) {
      auto hit = later.find(i);
      if (hit == later.end()) return;
      const Swing& s = *hit->second;
      const double at = line(s.index);
      // A later swing is a touch when its price lies within the tolerance of the line at its own
      // position. The first touch's confirmation time becomes the level's confirmed_at.
      if (std::abs(s.price - at) <= tolerance(at) + kEpsilon) {
        touches.push_back(s.record);
        if (confirmed_at.is_null()) confirmed_at = s.record.at("confirmed_at");
      }
    });
    if (broke >= 0) {
      const Candle& c = candles[static_cast<std::size_t>(broke)];
      // broken_at is the end of the second breaking bar.
      broken_at = plus_seconds(c.bar->at("time"), INTERVAL);
      broken_close = c.bar->at("close");
    }

    // Projects to position n. Example: anchors at positions 1 and 4 with lows 99.5 and 100.1 give
    // a slope of 0.2, and with nine candles the price is 99.5 + 8 × 0.2 = 101.1.
    const double price = line(n);
    // A ray at or below zero, or more than 25 % of the quote away, is no candidate; exactly 25 %
    // stays.
    if (price <= 0 || std::abs(price - quote) / quote > 0.25) continue;

    // A break outranks a later touch; a ray with neither is provisional.
    const std::string state = !broken_at.is_null()    ? "broken"
                              : !confirmed_at.is_null() ? "confirmed"
                                                        : "provisional";
    const std::string label =
        state == "broken" ? "Broken " + title_name : capitalised(title_name);
    const std::size_t touch_count = touches.size();
    // Two touches are just the anchors, shown as "2 anchors"; more read "N touches".
    std::string display = label + " · 5m · " +
                          (touch_count == 2 ? std::string("2 anchors")
                                            : std::to_string(touch_count) + " touches");
    if (state == "provisional") display += " · provisional";

    Value thresholds = Value::object({
        {support ? "minimum_decline" : "minimum_rise", MIN_DECLINE},
        {support ? "minimum_rebound" : "minimum_rejection", MIN_REBOUND},
        {"touch_fraction", TOUCH_FRACTION},
        {"minimum_anchor_bars", MIN_ANCHOR_BARS},
        {support ? "minimum_anchor_rise" : "minimum_anchor_fall", MIN_ANCHOR_RISE},
        {"break_closes", 2},
        {"minimum_ticks", 2},
    });
    // The ray qualifies when its second anchor is confirmed; time and qualified_at share this
    // value.
    const Value qualified_at = b.record.at("confirmed_at");
    Value record = Value::object({
        {"kind", kind},
        {"price", price},
        {"time", qualified_at},
        {"description", "Fixed-anchor five-minute " + title_name},
        {"display_text", display},
        {"anchors", Value::list({a.record, b.record})},
        {"touches", touches},
        {"independent_tests", touch_count},
        {"volume", zone_volume(touches)},
        {"state", state},
        {"qualified_at", qualified_at},
        {"confirmed_at", confirmed_at},
        {"broken_at", broken_at},
        {"broken_close", broken_close},
        {"slope_per_bar", slope},
        {"projection_time", completed.end_time},
        {"source_timeframe", "5"},
        {"end_time", completed.end_time},
        {"thresholds", thresholds},
        {"method", support ? "fixed_five_minute_support_ray" : "fixed_five_minute_resistance_ray"},
    });

    // The rank is computed from the finished record, so it sees the state, touches and volume the
    // caller receives.
    found.push_back({trend_rank(record, quote), record});
  }

  // Stable sort: on a full tie the earlier pair wins.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& x, const Candidate& y) { return x.rank < y.rank; });
  Value result = Value::list();
  if (!found.empty()) result.push_back(found.front().record);
  return result;
}

Value ascending_support(const Value& bars, double quote, std::optional<double> now,
                        const TickFn& tick) {
  return directional_trendline(bars, quote, now, tick, 1);
}

// Points come only from the anchors. The level's kind is never read, so both directions draw
// alike, and json_line turns overrides into JSON text.
Value trend_marks(const Value& level) {
  Value points = Value::list();
  const Value& anchors = level.at("anchors");
  for (const Value& anchor : anchors.as_list())
    points.push_back(Value::object({{"time", anchor.at("time")}, {"price", anchor.at("price")}}));
  const Value overrides = Value::object({
      {"linecolor", level.at("color")},
      {"textcolor", level.at("color")},
      {"linewidth", 1},
      {"linestyle", level.at("linestyle")},
      {"extendRight", true},
      {"extendLeft", false},
      {"showLabel", true},
      {"showPrice", false},
      {"showAngle", false},
      {"showBarsRange", false},
      {"showDateTimeRange", false},
  });
  return Value::list({Value::object({{"shape", "trend_line"},
                                     {"points", points},
                                     {"text", level.at("label")},
                                     {"overrides", json_line(overrides)}})});
}

}  // namespace qv
