/*
 * Builds the steps shared by the support and failed-rally finders, written once over a ZoneSide
 * that supplies direction and record keys. completed_minutes validates a day's one-minute bars and
 * keeps the completed ones inside the 04:00–20:00 New York window, returning both the records and
 * an index-aligned MinuteBar view. group_reactions clusters reactions per segment around fixed
 * anchors. For a group, zone_tests merges its reactions with what retests finds by scanning that
 * view after the group's second reaction, then drops overlapping and out-of-width tests. zone_rank
 * and select_zones order the resulting zones against a quote and pick the nearby and strongly
 * tested ones.
 */
#include "worker/intraday/reaction_zones.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "worker/core/errors.h"
#include "worker/core/numbers.h"
#include "worker/core/ny_time.h"
#include "worker/core/stopping.h"

namespace qv {

namespace intraday {

// The price argument is ignored, so ticks taken at different prices are always equal.
double default_tick(double) { return 0.01; }

// Element i of the result is built from element i of the list, which lets retests read list[i] and
// view[i] side by side.
std::vector<MinuteBar> minute_view(const Value& bars) {
  const List& list = bars.as_list();
  std::vector<MinuteBar> view;
  view.reserve(list.size());
  for (const Value& b : list)
    view.push_back({b.at("time").as_number(), b.at("high").as_number(), b.at("low").as_number(),
                    b.at("close").as_number()});
  return view;
}

// An integer time stays an integer, so 1700000000 + 60 yields the integer 1700000060 and not a
// double.
Value later_by(const Value& time, int seconds) {
  if (time.is_int()) return Value(time.as_int() + seconds);
  return Value(time.as_number() + seconds);
}

}  // namespace intraday

using namespace intraday;

namespace {

// Slack added to the band and width comparisons so that a value computed to lie exactly on an edge
// still counts as on it.
constexpr double kEps = 1e-12;

// Python's max(a, b): the first unless the second is greater.
double larger(double a, double b) { return b > a ? b : a; }

// The fields that the window reads, found in one pass over the bar's keys; a missing one raises
// the record's own KeyError.
struct BarFields {
  const Value* time = nullptr;
  const Value* open = nullptr;
  const Value* high = nullptr;
  const Value* low = nullptr;
  const Value* close = nullptr;
  const Value* complete = nullptr;
};

// Collects pointers in one pass over the keys; a key absent from the pass falls back to bar.at,
// which is what raises for a missing field. `complete` has no fallback and stays null when absent.
BarFields bar_fields(const Value& bar) {
  BarFields f;
  for (auto& [key, value] : bar.as_object()) {
    const std::string_view k(key);
    if (k == "time") f.time = &value;
    else if (k == "open") f.open = &value;
    else if (k == "high") f.high = &value;
    else if (k == "low") f.low = &value;
    else if (k == "close") f.close = &value;
    else if (k == "complete") f.complete = &value;
  }
  if (!f.time) f.time = &bar.at("time");
  if (!f.open) f.open = &bar.at("open");
  if (!f.high) f.high = &bar.at("high");
  if (!f.low) f.low = &bar.at("low");
  if (!f.close) f.close = &bar.at("close");
  return f;
}

}  // namespace

CompletedMinutes completed_minutes(const Value& bars, std::optional<double> now) {
  // Every later boundary derives from this one moment, so a fixed `now` makes the window
  // reproducible.
  const double moment = now ? *now : system_clock().wall();
  const CivilDate date = ny_date(moment);
  const double start = ny_epoch(date, 4, 0, 0);
  const double evening = ny_epoch(date, 20, 0, 0);
  // Rounds down to the start of the current minute: with moment 125, floor(125/60)*60 = 120, and
  // because the window excludes `end`, the bar at 120, which is still forming, is left out.
  const double minute_start = std::floor(moment / 60) * 60;
  const double end = minute_start < evening ? minute_start : evening;

  Value result = Value::list();
  std::vector<MinuteBar> view;
  std::optional<double> previous;
  for (const Value& bar : bars.as_list()) {
    const BarFields f = bar_fields(bar);
    const double time = f.time->as_number();
    const double open = f.open->as_number();
    const double high = f.high->as_number();
    const double low = f.low->as_number();
    const double close = f.close->as_number();
    if (!std::isfinite(time) || !std::isfinite(open) || !std::isfinite(high) ||
        !std::isfinite(low) || !std::isfinite(close))
      throw ValueError("Nonfinite one-minute candle");
    // fmod rejects off-minute times, for example 90 gives 30; the OHLC checks require 0 < low <=
    // min(open, close) and high >= max(open, close).
    if (std::fmod(time, 60.0) != 0 || low <= 0 || low > std::min(open, close) ||
        high < std::max(open, close))
      throw ValueError("Invalid one-minute OHLC candle");
    // `previous` advances on every bar, including bars outside the window and incomplete ones, so
    // ordering is checked across the whole input.
    if (previous && time <= *previous)
      throw ValueError("One-minute candles must be strictly chronological");
    previous = time;
    // A bar is kept only when it is inside [start, end) and its `complete` field is absent or
    // truthy.
    if (start <= time && time < end && (f.complete == nullptr || f.complete->truthy())) {
      result.push_back(bar);
      view.push_back({time, high, low, close});
    }
  }
  return {result, start, end, std::move(view)};
}

// Example: price 0.1234 with other 0.1239 rounds to 0.123 for both at three decimals, so it moves
// to four and returns "~$0.1234". A price of 1 or more stays at two decimals, because its rounding
// is never 0 and the `other` test applies only below 1.
std::string rounded_reference(double price, double other) {
  int decimals = price >= 1 ? 2 : 3;
  while (decimals < 6 &&
         (py_round(price, decimals) == 0 ||
          (price < 1 && other != price && py_round(other, decimals) == py_round(price, decimals))))
    ++decimals;
  return "~$" + format_fixed(price, decimals);
}

// ---- reactions and groups -------------------------------------------------------------------------

Value intraday::reaction_record(const ZoneSide& side, const ReactionCandidate& c,
                                const Value& confirmed_at, const Value& close, double ratio,
                                Value segment, Value volume) {
  // Keys are inserted in the side's documented order, and the record copies the bars' own Values.
  return Value::object({{"base", c.base},
                        {"base_time", c.base_time},
                        {side.extreme, c.extreme},
                        {side.extreme_time, c.extreme_time},
                        {side.confirmed_at, confirmed_at},
                        {side.close, close},
                        {side.ratio, ratio},
                        {"segment", std::move(segment)},
                        {"volume", std::move(volume)}});
}

// `nearest` points into `groups` but is dereferenced only in iterations that do not push_back, so
// growth of the vector never reaches a live pointer.
std::vector<ReactionGroup> intraday::group_reactions(const ZoneSide& side, const Value& reactions,
                                                     const TickFn& tick) {
  std::vector<ReactionGroup> groups;
  for (const Value& reaction : reactions.as_list()) {
    const double price = reaction.at(side.extreme).as_number();
    const Value& segment = reaction.at("segment");
    ReactionGroup* nearest = nullptr;
    for (ReactionGroup& g : groups) {
      // Only groups of the same segment are considered; reactions from different segments never
      // cluster.
      if (g.record.at("segment") != segment) continue;
      // Anchor 100 with 0.01 ticks gives max(0.5, 0.02) = 0.5; anchor 1 gives max(0.005, 0.02) =
      // 0.02, so the tick floor governs low prices.
      const double tolerance =
          larger(CLUSTER_WIDTH * g.anchor, 2 * larger(tick(g.anchor), tick(price)));
      // The test uses the group's whole span including the new price. For example, low 99.8, high
      // 100.1 and price 100.3 give a span of 0.5, which still joins at tolerance 0.5.
      if (std::max(g.high, price) - std::min(g.low, price) > tolerance + kEps) continue;
      // The strict comparison keeps the earlier group when two anchors are equally near.
      if (nearest == nullptr || std::abs(g.anchor - price) < std::abs(nearest->anchor - price))
        nearest = &g;
    }
    const Value& extreme = reaction.at(side.extreme);
    if (nearest == nullptr) {
      // The anchor is set once here from the founding reaction and is never updated.
      groups.push_back({price, price, price,
                        Value::object({{"anchor", extreme},
                                       {"low", extreme},
                                       {"high", extreme},
                                       {"segment", segment},
                                       {side.members, Value::list({reaction})}})});
      continue;
    }
    if (price > nearest->high) {
      nearest->high = price;
      nearest->record.set("high", extreme);
    }
    if (price < nearest->low) {
      nearest->low = price;
      nearest->record.set("low", extreme);
    }
    nearest->record.at(side.members).push_back(reaction);
  }
  return groups;
}

// ---- retests ------------------------------------------------------------------------------------

Value intraday::retests(const ZoneSide& side, const Value& group, const ZoneDay& day) {
  const List& list = day.bars.as_list();
  const std::vector<MinuteBar>& view = day.view;
  const TickFn& tick = day.tick;
  const Value segment = group.at("segment");
  struct Member {
    double confirmed_at;
    double extreme;
    const Value* extreme_value;
  };
  std::vector<Member> members;
  for (const Value& m : group.at(side.members).as_list())
    members.push_back(
        {m.at(side.confirmed_at).as_number(), m.at(side.extreme).as_number(), &m.at(side.extreme)});
  // Read before sorting, so this is the confirmation of the member at index 1 in the group's own
  // order.
  const double qualified = members.at(MIN_TESTS - 1).confirmed_at;
  // Reactions join a group in the order of their confirmation; sorting keeps the running level
  // below right for any caller.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    return a.confirmed_at < b.confirmed_at;
  });

  Value result = Value::list();
  std::ptrdiff_t previous = -1;
  // `previous` and `base` are view indices, and -1 means none.
  std::ptrdiff_t base = -1;  // the bar furthest away of the current move away from the level
  std::optional<ReactionCandidate> candidate;
  std::size_t confirmed = 0;
  const Member* level_member = nullptr;
  // The scan starts at the first bar strictly after `qualified`.
  const auto first = std::upper_bound(view.begin(), view.end(), qualified,
                                      [](double t, const MinuteBar& b) { return t < b.time; });
  for (std::size_t i = static_cast<std::size_t>(first - view.begin()); i < view.size(); ++i) {
    const Value& bar = list[i];
    const MinuteBar& b = view[i];
    // The first bar must be exactly qualified + 60 and each later bar must follow the previous by
    // exactly 60 seconds. For example, with qualified 600 a first bar at 720 ends the scan with no
    // retests.
    const double expected = previous < 0 ? qualified + 60 : view[previous].time + 60;
    if (b.time != expected) break;

    // The level at this bar: the furthest extreme of the reactions confirmed by now.
    while (confirmed < members.size() && members[confirmed].confirmed_at <= b.time) {
      if (level_member == nullptr || side.past(members[confirmed].extreme, level_member->extreme))
        level_member = &members[confirmed];
      ++confirmed;
    }
    bool member_bar = false;
    // A bar that confirms one of the group's own reactions is not retest evidence and resets the
    // state.
    for (std::size_t k = 0; k < confirmed && !member_bar; ++k)
      member_bar = members[k].confirmed_at == b.time;
    const double level = level_member->extreme;
    // For a floor at level 50 with 0.01 ticks, tolerance = 0.05 and move = 0.5, giving break_edge
    // 49.95 and clear_of_band 50.05 + eps.
    const double tolerance = larger(RETEST_TOLERANCE * level, tick(level));
    const double move = larger(RETEST_MOVE * level, 2 * tick(level));
    // The band's edge past the level (a floor's lower edge), and the line a bar must clear to lie
    // wholly away from the band (above a floor's upper edge).
    const double break_edge = side.toward_turn(level, tolerance);
    const double clear_of_band = side.toward_away(side.toward_away(level, tolerance), kEps);

    // A floor bar whose low goes below 49.95 - eps breaks the band, which drops any candidate and
    // any base.
    if (member_bar || side.past(side.turn_of(b), side.toward_turn(break_edge, kEps))) {
      // A bar that confirms a reaction of the group, or one that breaks through the band.
      candidate.reset();
      base = -1;
    } else if (candidate) {
      ReactionCandidate& c = *candidate;
      // While a candidate is open, a bar reaching further past its extreme replaces the extreme,
      // and this also restarts the timeout.
      if (side.past(side.turn_of(b), side.toward_turn(c.extreme_price, kEps))) {
        c.extreme = bar.at(side.turn_key());
        c.extreme_time = bar.at("time");
        c.extreme_price = side.turn_of(b);
        c.extreme_at = b.time;
      }
      const double minimum =
          larger(RETEST_MOVE * c.extreme_price, 2 * larger(tick(c.extreme_price), tick(b.close)));
      // The candidate expires 600 seconds after its extreme. For example, an extreme at 1200
      // lapses at the bar of 1800.
      if (b.time - c.extreme_at >= PEAK_TIMEOUT) {
        candidate.reset();
        base = -1;
      } else if (b.time > c.extreme_at &&
                 side.reaction(b.close, c.extreme_price) >= minimum - kEps) {
        Value volume = day.participation.measure(c.extreme_time, bar.at("time"));
        // When volume is not eligible no record is produced, but the candidate is still reset just
        // below.
        if (volume.at("eligible").truthy()) {
          Value record = reaction_record(
              side, c, bar.at("time"), bar.at("close"),
              side.reaction(b.close, c.extreme_price) / side.reaction(c.base_price, c.extreme_price),
              segment, std::move(volume));
          record.set("evidence_type", side.retest);
          record.set(side.retest_level, *level_member->extreme_value);
          record.set(side.retest_minimum, minimum);
          result.push_back(std::move(record));
        }
        candidate.reset();
        base = -1;
      }
    } else if (base >= 0 && previous >= 0 && side.past(clear_of_band, view[previous].close) &&
               side.at_or_past(side.turn_of(b), clear_of_band)) {
      // Back into the band after a bar that closed clear of it: a retest begins.
      const Value& from = list[base];
      candidate = ReactionCandidate{from.at(side.away_key()), from.at("time"),
                                    bar.at(side.turn_key()), bar.at("time"),
                                    side.away_of(view[base]), side.turn_of(b), b.time};
    } else if (side.past(clear_of_band, side.turn_of(b)) &&
               side.at_or_past(side.toward_turn(side.toward_away(level, move), kEps), b.close)) {
      // Wholly clear of the band and closed at least `move` away from the level: the move away,
      // whose furthest bar is the base of the next retest.
      if (base < 0 || side.past(side.away_of(view[base]), side.away_of(b)))
        base = static_cast<std::ptrdiff_t>(i);
    }
    // Updated on every scanned bar, so the contiguity check and the "closed clear" test always
    // refer to the bar just before.
    previous = static_cast<std::ptrdiff_t>(i);
  }
  return result;
}

// ---- the tests of a zone ----------------------------------------------------------------------------

namespace {

// The first of the equal lowest (or highest) `key` values of `items`.
const Value& first_extreme(const List& items, std::string_view key, bool highest) {
  // `items` must be non-empty; the strict comparison keeps the first of equal values.
  const Value* best = &items.front().at(key);
  for (const Value& item : items) {
    const Value& v = item.at(key);
    if (highest ? v.as_number() > best->as_number() : v.as_number() < best->as_number()) best = &v;
  }
  return *best;
}

}  // namespace

std::optional<ZoneTests> intraday::zone_tests(const ZoneSide& side, const ReactionGroup& group,
                                              const ZoneDay& day) {
  const Value& reactions = group.record.at(side.members);
  // Fewer than MIN_TESTS reactions means the group never qualified, and retests would have no
  // qualifying confirmation to start from.
  if (reactions.size() < static_cast<std::size_t>(MIN_TESTS)) return std::nullopt;

  List candidates = reactions.as_list();
  const Value found = retests(side, group.record, day);
  for (const Value& r : found.as_list()) candidates.push_back(r);
  // The reactions are appended before the retests, and the stable sort keeps them ahead of retests
  // on equal confirmation times.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Value& a, const Value& b) {
    return a.at(side.confirmed_at).as_number() < b.at(side.confirmed_at).as_number();
  });

  // Intervals from extreme to confirmation are closed: touching ends overlap.
  List kept;
  // Example: with a kept test spanning [600, 900], a test spanning [900, 1200] touches it at 900
  // and is dropped, while one spanning [960, 1200] is kept.
  for (const Value& test : candidates) {
    const double from = test.at(side.extreme_time).as_number();
    const double to = test.at(side.confirmed_at).as_number();
    bool overlaps = false;
    for (const Value& old : kept) {
      if (from <= old.at(side.confirmed_at).as_number() &&
          old.at(side.extreme_time).as_number() <= to) {
        overlaps = true;
        break;
      }
    }
    if (!overlaps) kept.push_back(test);
  }

  // The width allows two ticks at the anchor and at the kept tests' furthest and nearest extremes.
  const double furthest = first_extreme(kept, side.extreme, !side.floor).as_number();
  const double nearest = first_extreme(kept, side.extreme, side.floor).as_number();
  const TickFn& tick = day.tick;
  const double width = larger(CLUSTER_WIDTH * group.anchor,
                              2 * larger(larger(tick(group.anchor), tick(furthest)), tick(nearest)));
  Value tests = Value::list();
  long long retest_count = 0;
  for (const Value& test : kept) {
    const double t = test.at(side.extreme).as_number();
    // The negated form also rejects a NaN extreme, because any comparison with NaN is false.
    if (!(std::max(group.high, t) - std::min(group.low, t) <= width + kEps)) continue;
    tests.push_back(test);
    // Reactions carry no evidence_type, so only retests are counted.
    if (test.contains("evidence_type") && test.at("evidence_type") == Value(side.retest))
      ++retest_count;
  }
  if (tests.empty()) return std::nullopt;
  const List& list = tests.as_list();
  return ZoneTests{tests, first_extreme(list, side.extreme, false),
                   first_extreme(list, side.extreme, true), retest_count};
}

// Example: qualified_at 1000 (an integer) with end 1030 returns the integer 1060; with end 2000 it
// returns the double 2000.
Value intraday::zone_end_time(const Value& qualified_at, double end) {
  const Value later = later_by(qualified_at, 60);
  return end > later.as_number() ? Value(end) : later;
}

// ---- ranking and selection ---------------------------------------------------------------------------

ZoneRank intraday::zone_rank(const ZoneSide& side, const Value& zone, double quote) {
  const Value& range = zone.at("zone");
  const double low = range.at("low").as_number();
  const double high = range.at("high").as_number();
  // For a floor, `where` is 1 when the zone's high lies below the quote, that is when the zone
  // sits under the price it supports.
  const int where = (low <= quote && quote <= high)                        ? 0
                    : side.past(range.at(side.away_key()).as_number(), quote) ? 1
                                                                           : 2;
  // Each side takes the larger of its gaps in its own rule's order, max(0, quote - high,
  // low - quote) for a floor and max(low - quote, quote - high, 0) for a ceiling: a NaN bound
  // counts as no gap when it is not the first (a floor's distance is then never NaN), and makes
  // the distance NaN when it is.
  const double distance = (side.floor ? larger(larger(0.0, quote - high), low - quote)
                                      : larger(larger(low - quote, quote - high), 0.0)) /
                          quote;
  // A distance of 0.0234 gives 2.34, which truncates to 2. The 1e-12 lifts a ratio computed just
  // under a whole percent, such as 0.0299999…, to 3.
  const double percent = (distance + 1e-12) / 0.01;
  // The whole percent, cut toward zero, as Python's int() cuts it: refused for a value that has
  // none, and kept as a double so that no distance is too large for it.
  if (std::isnan(percent)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(percent)) throw Error("OverflowError", "cannot convert float infinity to integer");
  const auto priority = volume_priority(zone);
  return ZoneRank{side.reclaimed_ranks_last && zone.at("state") == Value("reclaimed") ? 1 : 0,
                  where,
                  std::trunc(percent),
                  -static_cast<int>(priority.first),
                  -priority.second,
                  -zone.at("independent_tests").as_int(),
                  distance,
                  -zone.at(side.last_test).as_number()};
}

Value intraday::select_zones(const ZoneSide& side, const Value& zones, double quote) {
  List candidates;
  for (const Value& z : zones.as_list())
    if (std::abs(z.at("price").as_number() - quote) / quote <= 0.25) candidates.push_back(z);

  std::vector<std::pair<ZoneRank, Value>> ranked;
  for (const Value& z : candidates) ranked.emplace_back(zone_rank(side, z, quote), z);
  // The stable sort leaves zones with equal keys in their input order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  List chosen;
  for (std::size_t i = 0; i < ranked.size() && i < static_cast<std::size_t>(NEARBY_ZONES); ++i) {
    ranked[i].second.set("selection_reason", "nearby");
    chosen.push_back(ranked[i].second);
  }
  const std::size_t nearby_count = chosen.size();

  using ExtraKey = std::tuple<long long, int, int, double, double>;
  std::vector<std::pair<ExtraKey, Value>> extras;
  for (const Value& z : candidates) {
    bool nearby = false;
    // The nearby zones are recognised by same_container against the candidates rather than by
    // comparing values.
    for (std::size_t i = 0; i < nearby_count; ++i) nearby = nearby || chosen[i].same_container(z);
    if (nearby) continue;
    if (side.reclaimed_ranks_last && z.at("state") == Value("reclaimed")) continue;
    const Value& range = z.at("zone");
    // A floor qualifies only when its low is at or below the quote, and a ceiling only when its
    // high is at or above it.
    if (!side.at_or_past(range.at(side.turn_key()).as_number(), quote)) continue;
    if (z.at("independent_tests").as_int() < STRONG_TESTS) continue;
    const auto priority = volume_priority(z);
    // The last element is the gap between the quote and the zone's near edge (0 when it holds it).
    extras.emplace_back(
        ExtraKey{-z.at("independent_tests").as_int(), -static_cast<int>(priority.first),
                 -priority.second, -z.at(side.last_test).as_number(),
                 larger(side.reaction(quote, range.at(side.away_key()).as_number()), 0.0) / quote},
        z);
  }
  std::stable_sort(extras.begin(), extras.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < extras.size() && i < static_cast<std::size_t>(ADDITIONAL_STRONG_ZONES);
       ++i) {
    extras[i].second.set("selection_reason", "repeated_tests");
    chosen.push_back(extras[i].second);
  }

  // The nearby and extra zones are merged and returned ascending by price, with ties kept in the
  // order they were chosen.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Value& a, const Value& b) {
    return a.at("price").as_number() < b.at("price").as_number();
  });
  return Value(std::move(chosen));
}

}  // namespace qv
