/*
 * Finds historical event levels and reports today's one-minute state at each. `checked_candles`
 * turns each bar list into validated, chronological `EventCandle` numbers. `event_levels` then
 * walks the recent completed daily sessions and measures each one against its 20-session baseline.
 * Sessions that qualify go through `EventCandidates::add`, which scores them and counts later
 * retests. `select_events` keeps a few price groups around today's range, and `minute_context`
 * describes how today's minutes behaved at each chosen price. The baseline values in
 * `EventCandidates` must be set for the current session before each `add`, and every `EventCandle`
 * points back into the bar list it was read from.
 */
#include "worker/trends/event_levels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "worker/core/errors.h"

namespace qv {

const KindSet EVENT_TYPES = {"event_close", "event_high", "prior_premarket_high"};

CivilDate day(double timestamp) { return ny_date(timestamp); }

double extended_session_start(const CivilDate& date) {
  return ny_epoch(date, kExtendedStartHour, 0, 0);
}

double extended_session_end(const CivilDate& date) {
  return ny_epoch(date, kExtendedEndHour, 0, 0);
}

// Example: high 105, low 98, previous close 100 gives (105 - 98) / 100 = 0.07. After a gap up (low
// 102, high 106) the previous close becomes the bottom: (106 - 100) / 100 = 0.06.
double relative_true_range(const Value& bar, double previous_close) {
  if (previous_close == 0) throw ValueError("float division by zero");
  const double top = std::max(bar.at("high").as_number(), previous_close);
  const double bottom = std::min(bar.at("low").as_number(), previous_close);
  return (top - bottom) / previous_close;
}

namespace {

// The order matters: `time` is read first, so the volume message for a later field can name the
// candle's time from f[0].
constexpr const char* kFields[] = {"time", "open", "high", "low", "close", "volume"};
// Absorbs float error when a close or open is compared with price ± tick, so a close equal to the
// band edge still counts as reaching it.
constexpr double kEpsilon = 1e-12;

// A field as a number: a missing key or a non-number fails through the checked accessors; a null
// volume gets a message of its own, because a chart without volume data sends exactly that.
double candle_number(const Value& bar, std::string_view key, double time) {
  const Value& v = bar.at(key);
  if (v.is_null() && key == "volume")
    throw ValueError("Event candle at " + format_ny(time, "%Y-%m-%d %H:%M") +
                     " New York time is missing its volume");
  return v.as_number();
}

// Checks `bars` as `validate` does and returns them as numbers. With `missing_volume_is_zero` a bar
// without a `volume` key reads as volume 0 (the finder's copies give such bars a 0).
std::vector<EventCandle> checked_candles(const Value& bars, bool missing_volume_is_zero) {
  // Each candle keeps a pointer to its record in `bars`, so the candles are only usable while that
  // list lives unchanged.
  const List& list = bars.as_list();
  std::vector<EventCandle> out;
  out.reserve(list.size());
  for (const Value& bar : list) {
    double f[6];
    for (int k = 0; k < 6; ++k) {
      // Only the finder passes true; `validate` passes false, so there a missing `volume` fails in
      // the checked accessor like any other missing field.
      if (k == 5 && missing_volume_is_zero && !bar.contains("volume"))
        f[k] = 0;
      else
        f[k] = candle_number(bar, kFields[k], f[0]);
      if (!std::isfinite(f[k])) throw ValueError("Nonfinite event candle");
    }
    const double open = f[1], high = f[2], low = f[3], close = f[4], volume = f[5];
    // Rejecting low <= 0 also keeps every close above 0, which the divisions by previous close and
    // by close rely on. Example: open 10, close 11, low 10.5 fails because 10.5 > min(10, 11).
    if (low <= 0 || low > std::min(open, close) || high < std::max(open, close) || volume < 0)
      throw ValueError("Invalid event candle");
    // Times must strictly increase, so a repeated timestamp is rejected as well.
    if (!out.empty() && f[0] <= out.back().time)
      throw ValueError("Event candles must be chronological");
    out.push_back({f[0], open, high, low, close, volume, &bar});
  }
  return out;
}

// The statistical median (mean of the two middle values for an even count); `values` not empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Has no zero check because its callers pass closes of checked candles, which are above 0.
double relative_true_range(const EventCandle& bar, double previous_close) {
  const double top = std::max(bar.high, previous_close);
  const double bottom = std::min(bar.low, previous_close);
  return (top - bottom) / previous_close;
}

// A bar's volume as the finder's copy holds it: the bar's own value, or 0 when it has none.
Value volume_value(const EventCandle& c) {
  const Value* v = c.bar->find("volume");
  return v ? *v : Value(0);
}

// Python's sum of numbers: an integer while every term is one, a float from the first float on.
struct NumberSum {
  bool is_int = true;
  std::int64_t i = 0;
  double d = 0;
  void add(const Value& v) {
    if (is_int && v.is_int()) {
      i += v.as_int();
      return;
    }
    if (is_int) {
      d = static_cast<double>(i);
      is_int = false;
    }
    d += v.as_number();
  }
  double number() const { return is_int ? static_cast<double>(i) : d; }
  Value value() const { return is_int ? Value(static_cast<long long>(i)) : Value(d); }
};

// A bar without `complete` counts as complete; otherwise only a boolean true keeps it, so
// `"complete": 1` drops the bar.
bool keeps_complete(const Value& bar) {
  const Value* c = bar.find("complete");
  return !c || (c->is_bool() && c->as_bool());
}

}  // namespace

// Runs the full check and discards the converted candles.
void validate(const Value& bars) { checked_candles(bars, false); }

// ---- EventCandidates::add ---------------------------------------------------------------------

void EventCandidates::add(std::string_view kind, const Value& price, const Value& time,
                          const Value& volume, double range_ratio, double rejection,
                          const Value& extra) {
  // Checking every `extra` key before any work keeps a rejected call from appending a partial
  // record.
  static constexpr std::string_view kOwnKeys[] = {
      "source_date",  "score",        "volume",         "volume_ratio", "baseline_sessions",
      "volume_samples", "range_samples", "range_ratio", "rejection",    "additional_tests"};
  const Object& extra_keys = extra.as_object();
  for (auto& [key, value] : extra_keys) {
    for (std::string_view own : kOwnKeys)
      if (std::string_view(key) == own)
        throw ValueError("Event record key given twice: " + std::string(std::string_view(key)));
  }

  const double p = price.as_number();
  // Example: price 100 with tick 0.01 gives a touch tolerance of max(0.5, 0.02) = 0.5, and with
  // usual_range 0.03 a reaction distance of max(1.5, 0.02) = 1.5.
  const double tolerance = std::max(p * 0.005, 2 * tick(p));
  const double distance = std::max(p * usual_range / 2, 2 * tick(p));

  const std::vector<EventCandle>& h = *history;
  std::size_t tests = 0;
  std::size_t last_test = 0;
  // The loop stops one session short of the end because a touch counts only when the following
  // session's close can be checked. Counted tests must be at least three sessions apart, and only
  // counted touches move `last_test`. Example: qualifying touches at i+1, i+2 and i+4 count i+1
  // and i+4.
  for (std::size_t j = i + 1; j + 2 <= h.size(); ++j) {
    const EventCandle& session = h[j];
    const EventCandle& following = h[j + 1];
    if (!(session.low - tolerance <= p && p <= session.high + tolerance)) continue;
    if (std::abs(following.close - p) >= distance && (tests == 0 || j - last_test >= 3)) {
      ++tests;
      last_test = j;
    }
  }

  // Each log2 term is capped at 4 (a ratio of 15 already reaches it), and rejection adds up to 2.
  // Tests add 0.5 each up to three, and recency adds up to 0.5, so scores top out at 12. Example:
  // volume ratio 3 gives 2, range ratio 1.5 about 1.32, rejection 0.5 gives 1, one test 0.5, and
  // the newest session 0.5, about 5.32 in all.
  const double volume_ratio = volume.as_number() / usual_volume;
  double score = std::min(std::log2(1 + volume_ratio), 4.0);
  score = score + std::min(std::log2(1 + range_ratio), 4.0);
  score = score + 2 * std::max(std::min(rejection, 1.0), 0.0);
  score = score + 0.5 * static_cast<double>(std::min<std::size_t>(tests, 3));
  score = score + 0.5 * static_cast<double>(i + 1) / static_cast<double>(h.size());

  Value event = Value::object({
      {"source_date", iso_date(day(time.as_number()))},
      {"score", score},
      {"volume", volume},
      {"volume_ratio", volume_ratio},
      {"baseline_sessions", baseline_sessions},
      {"volume_samples", volume_samples},
      {"range_samples", kind == "prior_premarket_high" ? range_samples : true_range_samples},
      {"range_ratio", range_ratio},
      {"rejection", rejection},
      {"additional_tests", tests},
  });
  // The extra keys follow the record's own keys, in the order `extra` lists them.
  for (auto& [key, value] : extra_keys) event.set(std::string_view(key), value);

  candidates.push_back(Value::object({{"kind", std::string(kind)},
                                      {"price", price},
                                      {"time", time},
                                      {"description", std::string(kind)},
                                      {"event", event}}));
}

// ---- minute_context ---------------------------------------------------------------------------

Value minute_context(double price, const Value& bars, double quote, double now,
                     const TickFn& tick) {
  const CivilDate today = day(now);
  const double start = extended_session_start(today);
  const double end = extended_session_end(today);
  // Only minutes that have fully ended count. Example: at 10:30:45 the cutoff is 10:30:00, so the
  // 10:29 bar is kept and the running 10:30 bar is not. The cutoff never passes 20:00.
  const double cutoff = std::min(end, std::floor(now / 60) * 60);

  std::vector<const Value*> kept;
  for (const Value& bar : bars.as_list()) {
    const double t = bar.at("time").as_number();
    if (start <= t && t < cutoff && keeps_complete(bar)) kept.push_back(&bar);
  }

  // The band is one tick on each side of the price. Example: price 50 with tick 0.01 gives upper
  // 50.01 and lower 49.99.
  const double b = tick(price);
  if (!std::isfinite(b) || !(b > 0)) throw ValueError("Invalid event tick");
  const double upper = price + b;
  const double lower = price - b;

  // The starting state comes only from the quote's side of the price, for example
  // "below_unconfirmed", until the minutes settle it.
  const char* side = quote > price ? "above" : quote < price ? "below" : "at";
  std::string state = std::string(side) + "_unconfirmed";

  int above_run = 0, below_run = 0;
  bool trade_below = false, holding = false, retest_armed = false;
  bool have_previous = false;
  double previous_time = 0;
  Value qualified_at, retested_at, lost_at, tested_at;

  for (const Value* bar : kept) {
    const Value& time = bar->at("time");
    const double t = time.as_number();
    const double o = bar->at("open").as_number();
    const double h = bar->at("high").as_number();
    const double l = bar->at("low").as_number();
    const double c = bar->at("close").as_number();

    // Both runs restart after any gap that is not exactly 60 seconds, so "two closes in a row"
    // means two adjacent minutes.
    if (have_previous && t - previous_time != 60) above_run = below_run = 0;
    have_previous = true;
    previous_time = t;

    // `trade_below` records that price has already traded at or under the band, from an open here
    // or a close further down. It decides between "reclaimed" and "holding_above".
    if (o <= lower + kEpsilon) trade_below = true;
    // `tested_at` ends up as the latest bar whose range reached the upper edge.
    if (l <= upper && h >= upper - kEpsilon) tested_at = time;
    below_run = c <= lower + kEpsilon ? below_run + 1 : 0;

    if (c >= upper - kEpsilon) {
      // This check comes before the run count, so the qualifying bar cannot retest itself. Only a
      // later close above whose low dips back into the band counts.
      if (retest_armed && lower <= l && l <= upper) {
        state = "retested";
        retested_at = time;
      }
      ++above_run;
      // Example: price 50, tick 0.01, closes of 50.02 at 09:31 and 09:32 qualify at 09:32. The
      // state is "reclaimed" (with a retest armed) if any earlier open or close sat at or below
      // 49.99, and "holding_above" otherwise.
      if (above_run >= 2 && !holding) {
        holding = true;
        retest_armed = trade_below;
        qualified_at = time;
        state = trade_below ? "reclaimed" : "holding_above";
        retested_at = Value();
      }
    } else {
      above_run = 0;
      if (c <= lower + kEpsilon) trade_below = true;
      // Losing a hold clears the retest and drops `holding`, so two later closes above can qualify
      // the level again.
      if (holding && c <= lower + kEpsilon) {
        state = "lost";
        lost_at = time;
        retested_at = Value();
        holding = false;
        retest_armed = false;
      } else if (below_run >= 2 && state != "lost") {
        state = "holding_below";
      } else if (!holding && !tested_at.is_null() && tested_at.as_number() == t &&
                 state != "lost") {
        state = "tested";
      }
    }
  }

  return Value::object({{"state", state},
                        {"qualified_at", qualified_at},
                        {"retested_at", retested_at},
                        {"lost_at", lost_at},
                        {"tested_at", tested_at},
                        {"quote_side", side},
                        {"completed_bars", kept.size()},
                        {"tick_buffer", b}});
}

// ---- event_levels -----------------------------------------------------------------------------

namespace {

// One candidate in the window, with its score, time and price read once for sorting and grouping.
struct Ranked {
  double score;
  double time;
  double price;
  Value record;
};

}  // namespace

Value select_events(const Value& candidates, double low, double high) {
  // Window, rank and groups of one exact price.
  std::vector<Ranked> ranked;
  for (const Value& record : candidates.as_list()) {
    const double price = record.at("price").as_number();
    // Example: today's range 100 to 110 keeps prices from 75 to 137.5.
    if (!(low * 0.75 <= price && price <= high * 1.25)) continue;
    ranked.push_back({record.at("event").at("score").as_number(), record.at("time").as_number(),
                      price, record});
  }
  // The stable sort keeps the input order among candidates tied on both score and time.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.time > b.time;
  });
  // Groups appear in the rank order of their best member, so each group's front is its best
  // record. Prices match exactly: 100.0 and 100.00001 form two groups.
  std::vector<std::vector<const Ranked*>> groups;
  std::map<double, std::size_t> group_of_price;
  for (const Ranked& r : ranked) {
    auto [it, fresh] = group_of_price.try_emplace(r.price, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&r);
  }

  using Group = const std::vector<const Ranked*>*;
  // Groups under `low` go into neither list here; they can only be added by the fill-up loop
  // below.
  std::vector<Group> overhead, nearby;
  for (const auto& g : groups) {
    const double price = g.front()->price;
    if (price > high)
      overhead.push_back(&g);
    else if (low <= price)
      nearby.push_back(&g);
  }
  std::stable_sort(overhead.begin(), overhead.end(), [&](Group a, Group b) {
    const double da = a->front()->price - high, db = b->front()->price - high;
    if (da != db) return da < db;
    return a->front()->score > b->front()->score;
  });
  if (overhead.size() > static_cast<std::size_t>(MAX_OVERHEAD)) overhead.resize(MAX_OVERHEAD);
  std::stable_sort(nearby.begin(), nearby.end(), [](Group a, Group b) {
    if (a->front()->score != b->front()->score) return a->front()->score > b->front()->score;
    return a->front()->time > b->front()->time;
  });
  // With at most two groups inside and MAX_OVERHEAD above, these first picks stay within
  // MAX_LEVELS.
  if (nearby.size() > 2) nearby.resize(2);

  std::vector<Group> selected = nearby;
  selected.insert(selected.end(), overhead.begin(), overhead.end());
  // The fill-up counts each added group below the range toward the two nearby slots. Example: one
  // group inside and two above give 3; the best group below makes nearby 2 and the loop stops at 3
  // groups. With none inside, two groups below are added, for 4.
  for (const auto& g : groups) {
    if (nearby.size() >= 2 || selected.size() >= static_cast<std::size_t>(MAX_LEVELS)) break;
    if (g.front()->price < low &&
        std::find(selected.begin(), selected.end(), &g) == selected.end()) {
      selected.push_back(&g);
      nearby.push_back(&g);
    }
  }

  Value chosen = Value::list();
  for (Group g : selected)
    for (const Ranked* r : *g) chosen.push_back(r->record);
  return chosen;
}

Value event_levels(const Value& daily, const Value& extended, const Value& minutes,
                   const Value& quote, double now, const KindSet& enabled, const NearFn& near,
                   const TickFn& tick, const Value& today_range) {
  (void)near;  // part of every finder's call shape; this finder needs no same-level test
  // The quote is checked before any bar list, so a bad quote is reported even when the bars are
  // also bad.
  if (!quote.is_number() || !std::isfinite(quote.as_number()) || !(quote.as_number() > 0))
    throw ValueError("Invalid event quote");
  const double q = quote.as_number();

  const std::vector<EventCandle> daily_bars = checked_candles(daily, true);
  const std::vector<EventCandle> extended_bars = checked_candles(extended, true);
  const std::vector<EventCandle> minute_bars = checked_candles(minutes, true);

  const CivilDate today = day(now);
  // A session date lies before today exactly when the session starts before today's midnight.
  const double today_midnight = ny_epoch(today, 0, 0, 0);
  std::vector<EventCandle> history;
  for (const EventCandle& c : daily_bars)
    if (c.time < today_midnight) history.push_back(c);

  std::vector<CivilDate> dates(history.size());
  for (std::size_t k = 0; k < history.size(); ++k) dates[k] = day(history[k].time);
  // Example: 150 completed sessions make indices 30 to 149 the recent ones.
  const std::size_t recent_from = history.size() > static_cast<std::size_t>(LOOKBACK)
                                      ? history.size() - LOOKBACK
                                      : 0;
  std::set<CivilDate> recent(dates.begin() + static_cast<std::ptrdiff_t>(recent_from),
                             dates.end());

  const bool want_close = enabled.count("event_close") > 0;
  const bool want_high = enabled.count("event_high") > 0;
  const bool want_premarket = enabled.count("prior_premarket_high") > 0;

  // Premarket bars (04:00 to 09:30 New York time) of the recent dates. Only the premarket branch
  // reads the map, so it is built only when that kind is chosen.
  std::map<CivilDate, std::vector<const EventCandle*>> premarkets;
  if (want_premarket && !recent.empty()) {
    // Bars before the first recent date's midnight cannot fall on a recent date.
    const double first_recent = ny_epoch(*recent.begin(), 0, 0, 0);
    for (const EventCandle& c : extended_bars) {
      if (c.time < first_recent) continue;
      const CivilDateTime local = ny_datetime(c.time);
      if (!recent.count(local.date)) continue;
      const int clock = local.hour * 60 + local.minute;
      if (240 <= clock && clock < 570) premarkets[local.date].push_back(&c);
    }
  }

  EventCandidates ctx;
  // `history` is a local vector that outlives `ctx`, because both end with this call.
  ctx.history = &history;
  ctx.tick = tick;

  std::vector<double> volumes, ranges, baseline_ranges, prior_volumes;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const EventCandle& session = history[i];
    if (!recent.count(dates[i])) continue;
    // A session needs a full baseline of BASELINE earlier sessions, which also guarantees i >= 1
    // for history[i - 1]. Example: i = 25 gives prior sessions 5 to 24; i = 15 gives only 15 and
    // is skipped.
    const std::size_t prior_from = i > static_cast<std::size_t>(BASELINE) ? i - BASELINE : 0;
    const std::size_t prior_count = i - prior_from;
    if (prior_count < static_cast<std::size_t>(BASELINE)) continue;

    volumes.clear();
    ranges.clear();
    double largest_volume = 0;
    for (std::size_t k = prior_from; k < i; ++k) {
      const EventCandle& p = history[k];
      // Zero-volume and flat sessions stay out of the medians but still count toward
      // `largest_volume`.
      if (p.volume > 0) volumes.push_back(p.volume);
      if (p.high > p.low) ranges.push_back((p.high - p.low) / p.close);
      largest_volume = std::max(largest_volume, p.volume);
    }
    // Both medians need at least one sample, and a positive `usual_volume` keeps the ratios
    // finite.
    if (volumes.empty() || ranges.empty()) continue;

    ctx.i = i;
    ctx.baseline_sessions = prior_count;
    ctx.volume_samples = volumes.size();
    ctx.range_samples = ranges.size();
    ctx.usual_volume = median(volumes);
    ctx.usual_range = median(ranges);
    const EventCandle& before = history[i - 1];
    const double previous_close = before.close;

    if (want_close || want_high) {
      const double volume_ratio = session.volume / ctx.usual_volume;
      baseline_ranges.clear();
      // Starting at index 1 keeps history[j - 1] valid. Example: i = 25 gives j = 5 to 24, 20
      // ranges; i = 20 gives j = 1 to 19, 19 ranges.
      for (std::size_t j = std::max<std::size_t>(prior_from, 1); j + 1 <= i; ++j)
        baseline_ranges.push_back(relative_true_range(history[j], history[j - 1].close));
      ctx.true_range_samples = baseline_ranges.size();
      const double baseline = baseline_ranges.empty() ? 0 : median(baseline_ranges);
      // An empty or zero baseline gives a ratio of 0, which fails the 1.5 test below.
      const double range_ratio =
          baseline > 0 ? relative_true_range(session, previous_close) / baseline : 0;
      // Example: median volume 1M, baseline maximum 1.8M and session volume 2.2M pass the volume
      // tests with a ratio of 2.2; the true range must also reach 1.5 times its baseline.
      if (volume_ratio >= 2 && range_ratio >= 1.5 && session.volume >= largest_volume) {
        // This is the share of the session's range that the close gave back from the high. The
        // tick in the denominator keeps a flat bar from dividing by zero. Example: high 12, low
        // 10, close 10.5 gives 1.5 / 2 = 0.75.
        const double rejection =
            (session.high - session.close) /
            std::max(tick(session.close), session.high - session.low);
        const Value& bar = *session.bar;
        // These values are copied from the original records rather than the parsed numbers, so
        // integers keep their type.
        const Value extra = Value::object({{"source_high", bar.at("high")},
                                           {"source_low", bar.at("low")},
                                           {"source_close", bar.at("close")},
                                           {"previous_close", before.bar->at("close")}});
        if (want_close)
          ctx.add("event_close", bar.at("close"), bar.at("time"), volume_value(session),
                  range_ratio, rejection, extra);
        if (want_high)
          ctx.add("event_high", bar.at("high"), bar.at("time"), volume_value(session),
                  range_ratio, rejection, extra);
      }
    }

    if (want_premarket) {
      auto found = premarkets.find(dates[i]);
      if (found == premarkets.end()) continue;
      const std::vector<const EventCandle*>& bars = found->second;
      // Only a strictly higher high or lower low replaces the current bar, so ties keep the
      // earliest one.
      const EventCandle* peak_bar = bars.front();
      double premarket_low = bars.front()->low;
      const EventCandle* low_bar = bars.front();
      NumberSum premarket_volume;
      for (const EventCandle* c : bars) {
        if (c->high > peak_bar->high) peak_bar = c;
        if (c->low < premarket_low) {
          premarket_low = c->low;
          low_bar = c;
        }
        premarket_volume.add(volume_value(*c));
      }
      const double peak = peak_bar->high;
      const EventCandle* last = bars.back();
      const double premarket_close = last->close;
      const double rise = peak - previous_close;
      // Example: previous close 20 and usual_range 0.04 require a rise of at least 0.8 (a peak of
      // 20.8 or more), unless two ticks at the peak are larger.
      if (!(premarket_volume.number() > 0 &&
            rise >= std::max(previous_close * ctx.usual_range, 2 * tick(peak))))
        continue;
      double rejection = (peak - premarket_close) / std::max(tick(peak), peak - premarket_low);
      if (rejection < 0) rejection = 0.0;
      // Example: peak 21, premarket low 19.8, previous close 20 and usual_range 0.04 give (1.2 /
      // 20) / 0.04 = 1.5.
      const double range_ratio = ((peak - premarket_low) / previous_close) / ctx.usual_range;
      const Value extra = Value::object({{"premarket_low", low_bar->bar->at("low")},
                                         {"premarket_close", last->bar->at("close")},
                                         {"previous_close", before.bar->at("close")}});
      ctx.add("prior_premarket_high", peak_bar->bar->at("high"), peak_bar->bar->at("time"),
              premarket_volume.value(), range_ratio, rejection, extra);
    }
  }

  // Today's range: the quote, today's completed and running one-minute bars, today's daily bar.
  const double start = extended_session_start(today);
  // Today's range starts at the quote itself. Unlike `minute_context`, it also takes in the
  // running minute, since a bar at exactly `now` passes.
  Value low = quote, high = quote;
  double low_n = q, high_n = q;
  for (const EventCandle& c : minute_bars) {
    // start <= time <= now also places the bar on today's date.
    if (!(start <= c.time && c.time <= now)) continue;
    if (c.low < low_n) {
      low_n = c.low;
      low = c.bar->at("low");
    }
    if (c.high > high_n) {
      high_n = c.high;
      high = c.bar->at("high");
    }
  }
  // Only a truthy `today_range` is read, and it must then hold numeric `low` and `high`.
  if (today_range.truthy()) {
    const Value& range_low = today_range.at("low");
    const Value& range_high = today_range.at("high");
    if (range_low.as_number() < low_n) {
      low_n = range_low.as_number();
      low = range_low;
    }
    if (range_high.as_number() > high_n) {
      high_n = range_high.as_number();
      high = range_high;
    }
  }

  Value result = Value::list();
  const Value chosen = select_events(ctx.candidates, low_n, high_n);
  for (const Value& record : chosen.as_list()) {
    const double price = record.at("price").as_number();
    Value event = record.at("event");
    // Each chosen price gets its own pass over the full minute list.
    event.set("intraday", minute_context(price, minutes, q, now, tick));
    // Example: with today's range 100 to 110, a price of 112 is "above_today_high", 100 is
    // "today_range" and 90 is "nearby_below".
    event.set("selection", price > high_n    ? "above_today_high"
                           : price >= low_n ? "today_range"
                                            : "nearby_below");
    event.set("today_range", Value::object({{"low", low}, {"high", high}}));
    result.push_back(record);
  }
  return result;
}
}  // namespace qv
