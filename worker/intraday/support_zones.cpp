/*
 * Finds intraday support zones in completed one-minute bars. walk_holds scans the bars once. A
 * drop from a running base high opens a candidate, a rebound off its lowest low confirms it, and
 * each confirmation whose volume is eligible becomes a hold record. assemble hands those holds to
 * the floor-side grouping and test selection of reaction_zones. It then pads each group's trough
 * range into a drawn zone and writes the zone record. The public stages each build a minute view
 * and a ZoneDay. support_zones checks the quote, trims the bars to completed minutes, wraps the
 * tick, then runs walk, assembly and selection in that order.
 */
#include "worker/intraday/support_zones.h"

#include <cmath>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/numbers.h"

namespace qv {

using namespace intraday;

namespace {

// Slack for floating-point rounding in every threshold comparison below, so a value that meets its
// threshold exactly counts as met. For example, a decline of exactly 1.00 from 100.00 against a 1
// % minimum still opens a candidate.
constexpr double kEps = 1e-12;

// Python's max(a, b): the first unless the second is greater.
double larger(double a, double b) { return b > a ? b : a; }

// The same record goes on every zone. "minimum_ticks" is the literal 2 that multiplies the tick
// floors of the decline and rebound rules, and the other keys restate the module constants under
// the names the record uses.
Value support_thresholds() {
  return Value::object({{"minimum_tests", MIN_TESTS},
                        {"minimum_decline", MIN_RISE},
                        {"rebound_fraction", FADE_FRACTION},
                        {"cluster_width", CLUSTER_WIDTH},
                        {"padding", PADDING},
                        {"minimum_ticks", 2},
                        {"trough_timeout_seconds", PEAK_TIMEOUT},
                        {"retest_move", RETEST_MOVE},
                        {"retest_tolerance", RETEST_TOLERANCE}});
}

}  // namespace

// One test gives "Support hold · 1 test"; any other count gives the plural with the number
// formatted by format_int. The price text comes from rounded_reference over the trough bounds.
std::string support_label(double low, double high, long long tests) {
  const std::string title = tests == 1 ? "Support hold" : "Support holds";
  const std::string count = tests == 1 ? "1 test" : format_int(tests) + " tests";
  return title + " · " + count + " · " + rounded_reference(low, high);
}

// Each call checks the tick it returns, not the wrapped function once. A zero, negative, NaN or
// infinite tick at any price throws at the point it is asked for.
TickFn checked_support_tick(TickFn tick) {
  return [tick = std::move(tick)](double price) {
    const double t = tick(price);
    if (!std::isfinite(t) || t <= 0) throw ValueError("Invalid support-zone price tick");
    return t;
  };
}

// ---- the walk -------------------------------------------------------------------------------------

namespace {

// Keeps at most one open candidate. base indexes the bar whose high the next decline is measured
// from, previous is the last bar seen, and recent holds up to the last ten bars, used to pick a
// new base after a timeout. Holds come out in the order their confirming bars appear, which is the
// order of confirmed_at.
Value walk_holds(const Value& bars, const std::vector<MinuteBar>& view,
                 const ReactionVolume& participation, const TickFn& step) {
  const List& list = bars.as_list();
  Value holds = Value::list();
  long long segment = 0;
  std::ptrdiff_t previous = -1;
  std::size_t base = 0;
  std::optional<ReactionCandidate> candidate;
  std::deque<std::size_t> recent;

  for (std::size_t i = 0; i < view.size(); ++i) {
    const MinuteBar& b = view[i];
    // The result is thrown away. The call exists so the checked tick is validated at every bar's
    // low, even on a day that never opens a candidate.
    step(b.low);

    // The first bar, or any gap other than exactly 60 seconds, starts a new segment. Nothing
    // carries over a gap: the candidate is dropped and the gap bar becomes the base and the only
    // recent bar. No rule is tried on it.
    if (previous < 0 || b.time - view[previous].time != 60) {
      ++segment;
      base = i;
      candidate.reset();
      recent.assign(1, i);
      previous = static_cast<std::ptrdiff_t>(i);
      continue;
    }

    // The timeout runs before the confirmation check. So a bar exactly PEAK_TIMEOUT after the
    // trough, for example 600 s later, can no longer confirm, while one 540 s later still can.
    if (candidate && b.time - candidate->extreme_at >= PEAK_TIMEOUT) {
      // The new base is the highest high after the trough among the recent bars (all of them when
      // none is later), the earliest on equal highs.
      std::vector<std::size_t> pool;
      for (std::size_t k : recent)
        if (view[k].time > candidate->extreme_at) pool.push_back(k);
      // The current bar is not in recent yet, so the pool holds only earlier bars. When none of
      // them lies after the trough, all of them compete.
      if (pool.empty()) pool.assign(recent.begin(), recent.end());
      std::size_t highest = pool.front();
      for (std::size_t k : pool)
        if (view[k].high > view[highest].high) highest = k;
      base = highest;
      candidate.reset();
    }

    // Opening needs a close below the previous close and a fall from the base high to this close
    // of at least the larger of MIN_RISE of the base high and two ticks. For example, base 100.00
    // and close 99.00 give 1.00 ≥ max(1.00, 0.02), so a candidate opens.
    if (!candidate) {
      const double base_high = view[base].high;
      const double minimum_decline =
          larger(MIN_RISE * base_high, 2 * larger(step(b.low), step(base_high)));
      if (b.close < view[previous].close && base_high - b.close >= minimum_decline - kEps) {
        // The base and trough fields are taken from the original bar list so the record carries
        // the caller's values. The numeric copies are used only for the comparisons.
        candidate = ReactionCandidate{list[base].at("high"), list[base].at("time"),
                                      list[i].at("low"),     list[i].at("time"),
                                      base_high,             b.low,
                                      b.time};
      } else if (b.high > base_high) {
        base = i;
      }
    } else {
      ReactionCandidate& c = *candidate;
      // A lower low moves the trough and, with it, the timeout clock. This can keep a candidate
      // alive past ten minutes from its first low.
      if (b.low < c.extreme_price - kEps) {
        c.extreme = list[i].at("low");
        c.extreme_time = list[i].at("time");
        c.extreme_price = b.low;
        c.extreme_at = b.time;
      }
      const double decline = c.base_price - c.extreme_price;
      // For example, base 100.00 and trough 98.80 give a decline of 1.20. The required rebound is
      // max(0.72, 0.02) = 0.72, so a close of 99.52 confirms and 99.51 does not.
      const double required =
          larger(FADE_FRACTION * decline, 2 * larger(step(b.low), step(c.extreme_price)));
      // The trough bar itself cannot confirm; confirmation needs a later bar. The recovery stored
      // below is the rebound over the full decline, 0.72 / 1.20 = 0.6 in the example.
      if (b.time > c.extreme_at && b.close - c.extreme_price >= required - kEps) {
        const Value& time = list[i].at("time");
        Value volume = participation.measure(c.extreme_time, time);
        // An ineligible volume records nothing, but the code after this block still runs. The
        // candidate is closed and the walk restarts from this bar as if a hold had been recorded.
        if (volume.at("eligible").truthy())
          holds.push_back(reaction_record(kFloorSide, c, time, list[i].at("close"),
                                          (b.close - c.extreme_price) / decline, Value(segment),
                                          std::move(volume)));
        candidate.reset();
        // After a confirmation the next decline is measured from the confirming bar's high, not
        // from the old base.
        base = i;
      }
    }

    previous = static_cast<std::ptrdiff_t>(i);
    recent.push_back(i);
    // Trims recent to the last ten bars. It feeds only the base choice after a timeout.
    if (recent.size() > 10) recent.pop_front();
  }
  return holds;
}

// The zones of `holds` over one day: the floor side's groups and tests, then this finder's bounds
// and record.
Value assemble(const Value& holds, const ZoneDay& day, double start, double end) {
  const TickFn& step = day.tick;
  Value zones = Value::list();
  for (const ReactionGroup& group : group_reactions(kFloorSide, holds, step)) {
    const std::optional<ZoneTests> found = zone_tests(kFloorSide, group, day);
    if (!found) continue;
    const Value& tests = found->tests;
    const Value& low = found->low;
    const Value& high = found->high;

    // The zone counts as qualified when its group's hold at index MIN_TESTS - 1 (the second, with
    // MIN_TESTS 2) confirmed. This time is used as both time and qualified_at.
    const Value qualified_at = group.record.at("holds").at(MIN_TESTS - 1).at("confirmed_at");
    // The padding is the larger of PADDING of the group's anchor and the tick at every test
    // trough. For example, anchor 98.80 gives 0.0988, which beats a 0.01 tick.
    double padding = PADDING * group.anchor;
    for (const Value& test : tests.as_list())
      padding = larger(padding, step(test.at("trough").as_number()));
    // Clamped so the drawn low never goes below one tick at the lowest trough. This matters near
    // zero, where subtracting the padding could reach zero or below.
    const double zone_low = larger(low.as_number() - padding, step(low.as_number()));
    const double zone_high = high.as_number() + padding;

    const long long count = static_cast<long long>(tests.size());
    zones.push_back(Value::object(
        {{"kind", "support_zone"},
         {"price", low},
         {"time", qualified_at},
         {"description", "Confirmed intraday support holds"},
         {"display_text", support_label(low.as_number(), high.as_number(), count)},
         {"zone", Value::object({{"low", zone_low}, {"high", zone_high}})},
         {"trough_bounds", Value::object({{"low", low}, {"high", high}})},
         {"retest_tests", found->retests},
         {"independent_tests", count},
         {"holds", tests},
         {"volume", zone_volume(tests)},
         {"qualified_at", qualified_at},
         {"display_start", start},
         {"last_hold", tests.as_list().back().at("confirmed_at")},
         {"end_time", zone_end_time(qualified_at, end)},
         {"method", "completed_minute_support_holds"},
         {"thresholds", support_thresholds()}}));
  }
  return zones;
}

}  // namespace

Value support_holds(const Value& bars, const ReactionVolume& participation, const TickFn& step) {
  // Builds its own typed minute view of bars for the walk. The result is the same list of holds
  // that support_zones produces internally.
  return walk_holds(bars, minute_view(bars), participation, step);
}

Value floor_retests(const Value& group, const Value& bars, const ReactionVolume& participation,
                    const TickFn& step) {
  const std::vector<MinuteBar> view = minute_view(bars);
  // The minute view lives in this frame for the whole of the retests call that uses it.
  return retests(kFloorSide, group, ZoneDay{bars, view, participation, step});
}

Value assemble_support_zones(const Value& holds, const Value& bars, double start, double end,
                             const ReactionVolume& participation, const TickFn& step) {
  const std::vector<MinuteBar> view = minute_view(bars);
  // `start` and `end` pass straight through to the record's display_start and the end-time
  // computation.
  return assemble(holds, ZoneDay{bars, view, participation, step}, start, end);
}

Value select_support_zones(const Value& zones, double quote) {
  return select_zones(kFloorSide, zones, quote);
}

Value support_zones(const Value& bars, double quote, std::optional<double> now,
                    const TickFn& tick) {
  // The quote is checked before the bars are read, so a bad quote on invalid bars reports the
  // quote.
  if (!std::isfinite(quote) || quote <= 0) throw ValueError("Invalid support-zone quote");
  const CompletedMinutes minutes = completed_minutes(bars, now);
  const ReactionVolume participation(minutes.bars);
  // The one checked tick is shared by the walk, grouping, retests and padding. A bad tick at any
  // stage fails the call with the same error.
  const TickFn step = checked_support_tick(tick);
  const Value holds = walk_holds(minutes.bars, minutes.view, participation, step);
  const Value zones =
      assemble(holds, ZoneDay{minutes.bars, minutes.view, participation, step}, minutes.start,
               minutes.end);
  return select_zones(kFloorSide, zones, quote);
}

}  // namespace qv
