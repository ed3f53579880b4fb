/*
 * Finds resistance zones from failed intraday rallies. walk_failures scans the contiguous
 * completed minutes for rallies that rise a minimum amount from a base low and then give back a
 * fraction of that rise. zone_records groups those failures with the shared ceiling-side helpers,
 * pads each group into a band and replays the day's minutes from qualification on to give it a
 * state and history. select_zones then chooses the records returned. The public functions enter
 * this pipeline at different stages, and each builds the minute view of its bars once and passes
 * it down.
 */
#include "worker/intraday/failed_rallies.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/numbers.h"

namespace qv {

using namespace intraday;

namespace {

// Tolerance in threshold comparisons, so a rise or fade that equals its threshold up to floating
// rounding still counts (the tests use a rise of exactly 1.00).
constexpr double kEps = 1e-12;

// Python's max(a, b): the first unless the second is greater.
double larger(double a, double b) { return b > a ? b : a; }

// The constants behind the walk, the bands and the retests, copied into every zone record under
// "thresholds"; minimum_ticks is the literal 2 that multiplies the tick in each minimum-move rule.
Value rally_thresholds() {
  return Value::object({{"minimum_rise", MIN_RISE},
                        {"fade_fraction", FADE_FRACTION},
                        {"cluster_width", CLUSTER_WIDTH},
                        {"padding", PADDING},
                        {"minimum_ticks", 2},
                        {"peak_timeout_seconds", PEAK_TIMEOUT},
                        {"retest_move", RETEST_MOVE},
                        {"retest_tolerance", RETEST_TOLERANCE}});
}

}  // namespace

// Only "reclaimed" changes the title; "active" and "returned_below" both read "Resistance
// rejections". The count is printed as given, so one test reads "1 tests".
std::string band_label(double low, double high, long long tests, std::string_view state) {
  const std::string title = state == "reclaimed" ? "Reclaimed resistance" : "Resistance rejections";
  return title + " · " + format_int(tests) + " tests · " + rounded_reference(high, low);
}

// ---- failure detection --------------------------------------------------------------------------

namespace {

// A state machine over the minute view: with no candidate it tracks a base bar and waits for a
// rise; with a candidate it tracks the peak and waits for a fade. `view` and the list in `bars`
// must describe the same bars index by index, since records copy their values from the list.
Value walk_failures(const Value& bars, const std::vector<MinuteBar>& view,
                    const ReactionVolume& participation, const TickFn& tick) {
  const List& list = bars.as_list();
  Value failures = Value::list();
  // Counts contiguous runs of minutes; each gap starts the next segment, and clustering later
  // groups only within a segment.
  long long segment = 0;
  std::ptrdiff_t previous = -1;
  std::size_t base = 0;
  std::optional<ReactionCandidate> candidate;
  // Indices of up to the ten latest bars, the pool for a new base when a candidate times out.
  std::deque<std::size_t> recent;

  for (std::size_t i = 0; i < view.size(); ++i) {
    const MinuteBar& b = view[i];
    // Only this tick is checked; it serves the bar's own share of the minimum rise and fade.
    const double bar_tick = tick(b.high);
    // A bad tick at any bar's high stops the whole walk; no partial list is returned.
    if (!std::isfinite(bar_tick) || bar_tick <= 0)
      throw ValueError("Invalid failed-rally price tick");

    // The first bar, or any bar that is not exactly 60 seconds after the previous one, starts a
    // new segment: the open candidate is dropped and the bar becomes the base. It cannot open a
    // rally itself, because a rise needs a close above the previous bar's.
    if (previous < 0 || b.time - view[previous].time != 60) {
      ++segment;
      candidate.reset();
      recent.assign(1, i);
      base = i;
      previous = static_cast<std::ptrdiff_t>(i);
      continue;
    }

    // A peak that stays unbeaten for PEAK_TIMEOUT seconds ends the candidate without a failure.
    // With 600 seconds, a fade nine minutes after the peak still fails it, and one at ten minutes
    // does not.
    if (candidate && b.time - candidate->extreme_at >= PEAK_TIMEOUT) {
      // The new base is the lowest low after the peak among the recent bars (all of them when none
      // is later), the earliest on equal lows.
      std::vector<std::size_t> after;
      for (std::size_t k : recent)
        if (view[k].time > candidate->extreme_at) after.push_back(k);
      // When `after` is empty a temporary copy of `recent` is bound to the reference, which lives
      // to the end of this block.
      const std::vector<std::size_t>& pool = after.empty()
                                                 ? std::vector<std::size_t>(recent.begin(), recent.end())
                                                 : after;
      // Strict less-than keeps the earliest of equal lows, as `pool` is in time order.
      std::size_t lowest = pool.front();
      for (std::size_t k : pool)
        if (view[k].low < view[lowest].low) lowest = k;
      base = lowest;
      candidate.reset();
    }

    if (!candidate) {
      const double base_low = view[base].low;
      // The rise must reach MIN_RISE of the base low and at least two ticks. From a base low of
      // 100.00 with a 0.01 share of 1.00, a close of 101.00 opens a candidate and 100.99 does not.
      const double minimum_rise = larger(MIN_RISE * base_low, 2 * larger(bar_tick, tick(base_low)));
      if (b.close > view[previous].close && b.close - base_low >= minimum_rise - kEps) {
        // The candidate keeps the bars' own Values for base and peak, so records carry the input's
        // numbers as they were given.
        candidate = ReactionCandidate{list[base].at("low"), list[base].at("time"),
                                      list[i].at("high"),   list[i].at("time"),
                                      base_low,             b.high,
                                      b.time};
      } else if (b.low < base_low) {
        // Without a rise, a lower low moves the base down, so later rises are measured from the
        // lowest low since the last reset.
        base = i;
      }
    } else {
      ReactionCandidate& c = *candidate;
      // Only a high beyond kEps moves the peak; an equal high keeps the earlier peak time.
      if (b.high > c.extreme_price + kEps) {
        c.extreme = list[i].at("high");
        c.extreme_time = list[i].at("time");
        c.extreme_price = b.high;
        c.extreme_at = b.time;
      }
      const double rise = c.extreme_price - c.base_price;
      // The fade needed is FADE_FRACTION of the rise, at least two ticks. Base 100.00 and peak
      // 101.20 give a rise of 1.20 and, at 0.6, a fade of 0.72: a close of 100.48 fails the rally
      // and 100.49 does not.
      const double required =
          larger(FADE_FRACTION * rise, 2 * larger(bar_tick, tick(c.extreme_price)));
      // The bar that set the peak cannot also fail it.
      if (b.time > c.extreme_at && c.extreme_price - b.close >= required - kEps) {
        const Value& time = list[i].at("time");
        Value volume = participation.measure(c.extreme_time, time);
        // A fade with ineligible volume writes no record, yet the candidate still ends and the
        // base still moves below.
        if (volume.at("eligible").truthy())
          failures.push_back(reaction_record(kCeilingSide, c, time, list[i].at("close"),
                                             (c.extreme_price - b.close) / rise, Value(segment),
                                             std::move(volume)));
        candidate.reset();
        // The next rise is measured from the failing bar's low.
        base = i;
      }
    }

    previous = static_cast<std::ptrdiff_t>(i);
    // `recent` includes the current bar and is capped at ten entries.
    recent.push_back(i);
    if (recent.size() > 10) recent.pop_front();
  }
  return failures;
}

// ---- zones and states ----------------------------------------------------------------------------

struct ReplayOutcome {
  bool ok = true;  // false when a replayed minute has no failed member yet
  // Every zone starts active; only the replay below can change it.
  std::string state = "active";
  // One ZoneStateChange per switch into "reclaimed" or "returned_below".
  Value history = Value::list();
};

// Replays the minutes from `qualified` on. At each minute the band spans the peaks of the members
// that have failed by then, padded by PADDING of the anchor or by the largest peak tick among
// them. Two contiguous closes above the band reclaim it, and a close below it after that is a
// return below.
ReplayOutcome replay_state(const List& members, double anchor, double qualified,
                           const std::vector<MinuteBar>& view, const List& bars,
                           const TickFn& tick) {
  ReplayOutcome out;
  std::vector<double> failed_at;
  std::vector<double> peaks;
  std::vector<double> peak_ticks;  // the tick is a function of the price: asked once per member
  for (const Value& m : members) {
    failed_at.push_back(m.at("failed_at").as_number());
    peaks.push_back(m.at("peak").as_number());
    peak_ticks.push_back(tick(peaks.back()));
  }
  // Number of consecutive contiguous closes above the band.
  int run = 0;
  std::optional<double> previous;
  for (std::size_t i = 0; i < view.size(); ++i) {
    const MinuteBar& b = view[i];
    if (b.time < qualified) continue;
    // A gap between replayed minutes breaks the run of closes above.
    if (previous && b.time - *previous != 60) run = 0;
    previous = b.time;

    // The band of the members that have failed by this minute.
    double pad = PADDING * anchor;
    std::optional<double> lowest;
    std::optional<double> highest;
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (failed_at[k] > b.time) continue;
      pad = larger(pad, peak_ticks[k]);
      if (!lowest || peaks[k] < *lowest) lowest = peaks[k];
      if (!highest || peaks[k] > *highest) highest = peaks[k];
    }
    // Possible when filtering removed the failure that qualified the cluster, so the first
    // replayed minute precedes every remaining member.
    if (!lowest) {
      out.ok = false;
      return out;
    }
    const double band_low = *lowest - pad;
    const double band_high = *highest + pad;

    // A minute at which any member but the first fails puts the zone back to active and restarts
    // the count, even after a reclaim or a return below.
    if (std::find(failed_at.begin() + 1, failed_at.end(), b.time) != failed_at.end()) {
      out.state = "active";
      run = 0;
      continue;
    }
    // Closes must clear band high plus one tick. Peaks 101.20 and 101.40 padded by 0.1012 give a
    // high of 101.5012, plus 0.01 is 101.5112: 101.52 counts and 101.511 does not.
    if (b.close > band_high + tick(band_high) + kEps) {
      ++run;
      // Only the second consecutive close switches to reclaimed and is recorded; later closes
      // above change nothing. A zone that has returned below can be reclaimed again.
      if (run >= 2 && out.state != "reclaimed") {
        out.state = "reclaimed";
        out.history.push_back(Value::object(
            {{"time", bars[i].at("time")}, {"state", "reclaimed"}, {"close", bars[i].at("close")}}));
      }
      continue;
    }
    // Any close not above the band, even one inside it, breaks the run.
    run = 0;
    // Only a reclaimed zone can return below, and only on a close under band low: with the band
    // above, 101.0988, a close of 101.09 returns below and 101.10 does not.
    if (out.state == "reclaimed" && b.close < band_low - kEps) {
      out.state = "returned_below";
      out.history.push_back(Value::object({{"time", bars[i].at("time")},
                                           {"state", "returned_below"},
                                           {"close", bars[i].at("close")}}));
    }
  }
  return out;
}

// The zones of `failures` over one day: the ceiling side's clusters and tests, then this finder's
// bounds, replay and record.
Value zone_records(const Value& failures, const ZoneDay& day, double start, double end) {
  const TickFn& tick = day.tick;
  Value zones = Value::list();
  for (const ReactionGroup& cluster : group_reactions(kCeilingSide, failures, tick)) {
    const std::optional<ZoneTests> found = zone_tests(kCeilingSide, cluster, day);
    // A cluster whose every member was filtered out has no bounds: it yields no zone.
    if (!found) continue;
    const Value& members = found->tests;
    const Value& low = found->low;
    const Value& high = found->high;

    // Padding is PADDING of the anchor or the tick at either end of the cluster, whichever is
    // largest; an anchor of 101.2 gives 0.1012.
    const double padding =
        larger(larger(PADDING * cluster.anchor, tick(cluster.low)), tick(cluster.high));
    // The zone's low never falls below one tick at the low peak, so it stays positive.
    const double zone_low = larger(tick(low.as_number()), low.as_number() - padding);
    const double zone_high = high.as_number() + padding;
    // Qualification is the failure of the MIN_TESTS-th failure in the cluster before filtering;
    // the replay starts at that minute.
    const Value qualified_at = cluster.record.at("failures").at(MIN_TESTS - 1).at("failed_at");

    const ReplayOutcome replay = replay_state(members.as_list(), cluster.anchor,
                                              qualified_at.as_number(), day.view,
                                              day.bars.as_list(), tick);
    // A replayed minute with no member failed yet has no band: the zone is left out.
    if (!replay.ok) continue;

    // Counts the filtered members, retests included.
    const long long tests = static_cast<long long>(members.size());
    zones.push_back(Value::object(
        {{"kind", "failed_rally"},
         {"price", high},
         {"time", qualified_at},
         {"description", "Repeated intraday rally failures"},
         {"display_text", band_label(low.as_number(), high.as_number(), tests, replay.state)},
         {"zone", Value::object({{"low", zone_low}, {"high", zone_high}})},
         {"peak_bounds", Value::object({{"low", low}, {"high", high}})},
         {"retest_tests", found->retests},
         {"independent_tests", tests},
         {"failures", members},
         {"volume", zone_volume(members)},
         {"state", replay.state},
         {"history", replay.history},
         {"qualified_at", qualified_at},
         {"display_start", start},
         {"last_failure", members.as_list().back().at("failed_at")},
         {"end_time", zone_end_time(qualified_at, end)},
         {"method", "completed_minute_rally_failures"},
         {"thresholds", rally_thresholds()}}));
  }
  return zones;
}

}  // namespace

Value rally_failures(const Value& bars, const ReactionVolume& participation, const TickFn& tick) {
  // Walks the bars exactly as given; nothing is trimmed to completed minutes here.
  return walk_failures(bars, minute_view(bars), participation, tick);
}

Value ceiling_retests(const Value& group, const Value& bars, const ReactionVolume& participation,
                      const TickFn& tick) {
  const std::vector<MinuteBar> view = minute_view(bars);
  return retests(kCeilingSide, group, ZoneDay{bars, view, participation, tick});
}

Value failed_rally_zone_records(const Value& failures, const Value& bars, double start, double end,
                                const ReactionVolume& participation, const TickFn& tick) {
  const std::vector<MinuteBar> view = minute_view(bars);
  return zone_records(failures, ZoneDay{bars, view, participation, tick}, start, end);
}

Value select_failed_rally_zones(const Value& zones, double quote) {
  return select_zones(kCeilingSide, zones, quote);
}

Value failed_rally_zones(const Value& bars, double quote, std::optional<double> now,
                         const TickFn& tick) {
  if (!std::isfinite(quote) || quote <= 0) throw ValueError("Invalid failed-rally quote");
  // The walk, the participation measure and the zones all use these completed bars, and the zones
  // take the window's start and end from them.
  const CompletedMinutes minutes = completed_minutes(bars, now);
  const ReactionVolume participation(minutes.bars);
  const Value failures = walk_failures(minutes.bars, minutes.view, participation, tick);
  const Value zones = zone_records(
      failures, ZoneDay{minutes.bars, minutes.view, participation, tick}, minutes.start, minutes.end);
  return select_zones(kCeilingSide, zones, quote);
}

}  // namespace qv
