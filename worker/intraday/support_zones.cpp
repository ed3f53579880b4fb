#include "worker/intraday/support_zones.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/numbers.h"

namespace qv {

using namespace intraday;

namespace {

constexpr double kEps = 1e-12;

// Python's max(a, b): the first unless the second is greater.
double larger(double a, double b) { return b > a ? b : a; }

// An open candidate: a decline from `base` to `trough` waiting for its rebound. The Values keep the
// bars' own numbers for the records; the doubles serve the comparisons.
struct HoldCandidate {
  Value base;
  Value base_time;
  Value trough;
  Value trough_time;
  double base_price;
  double trough_price;
  double trough_at;
};

Value hold_record(const HoldCandidate& c, const Value& confirmed_at, const Value& close,
                  double recovery, Value segment, Value volume) {
  return Value::object({{"base", c.base},
                        {"base_time", c.base_time},
                        {"trough", c.trough},
                        {"trough_time", c.trough_time},
                        {"confirmed_at", confirmed_at},
                        {"confirmation_close", close},
                        {"recovery", recovery},
                        {"segment", std::move(segment)},
                        {"volume", std::move(volume)}});
}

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

// The first of the equal lowest (or highest) `key` values of `items`.
const Value& first_extreme(const List& items, const char* key, bool highest) {
  const Value* best = &items.front().at(key);
  for (const Value& item : items) {
    const Value& v = item.at(key);
    if (highest ? v.as_number() > best->as_number() : v.as_number() < best->as_number()) best = &v;
  }
  return *best;
}

}  // namespace

std::string support_label(double low, double high, long long tests) {
  const std::string title = tests == 1 ? "Support hold" : "Support holds";
  const std::string count = tests == 1 ? "1 test" : format_int(tests) + " tests";
  return title + " · " + count + " · " + rounded_reference(low, high);
}

TickFn checked_support_tick(TickFn tick) {
  return [tick = std::move(tick)](double price) {
    const double t = tick(price);
    if (!std::isfinite(t) || t <= 0) throw ValueError("Invalid support-zone price tick");
    return t;
  };
}

// ---- the walk -------------------------------------------------------------------------------------

namespace {

Value walk_holds(const Value& bars, const std::vector<MinuteBar>& view,
                 const ReactionVolume& participation, const TickFn& step) {
  const List& list = bars.as_list();
  Value holds = Value::list();
  long long segment = 0;
  std::ptrdiff_t previous = -1;
  std::size_t base = 0;
  std::optional<HoldCandidate> candidate;
  std::deque<std::size_t> recent;

  for (std::size_t i = 0; i < view.size(); ++i) {
    const MinuteBar& b = view[i];
    step(b.low);

    if (previous < 0 || b.time - view[previous].time != 60) {
      ++segment;
      base = i;
      candidate.reset();
      recent.assign(1, i);
      previous = static_cast<std::ptrdiff_t>(i);
      continue;
    }

    if (candidate && b.time - candidate->trough_at >= PEAK_TIMEOUT) {
      // The new base is the highest high after the trough among the recent bars (all of them when
      // none is later), the earliest on equal highs.
      std::vector<std::size_t> pool;
      for (std::size_t k : recent)
        if (view[k].time > candidate->trough_at) pool.push_back(k);
      if (pool.empty()) pool.assign(recent.begin(), recent.end());
      std::size_t highest = pool.front();
      for (std::size_t k : pool)
        if (view[k].high > view[highest].high) highest = k;
      base = highest;
      candidate.reset();
    }

    if (!candidate) {
      const double base_high = view[base].high;
      const double minimum_decline =
          larger(MIN_RISE * base_high, 2 * larger(step(b.low), step(base_high)));
      if (b.close < view[previous].close && base_high - b.close >= minimum_decline - kEps) {
        candidate = HoldCandidate{list[base].at("high"), list[base].at("time"), list[i].at("low"),
                                  list[i].at("time"), base_high, b.low, b.time};
      } else if (b.high > base_high) {
        base = i;
      }
    } else {
      HoldCandidate& c = *candidate;
      if (b.low < c.trough_price - kEps) {
        c.trough = list[i].at("low");
        c.trough_time = list[i].at("time");
        c.trough_price = b.low;
        c.trough_at = b.time;
      }
      const double decline = c.base_price - c.trough_price;
      const double required =
          larger(FADE_FRACTION * decline, 2 * larger(step(b.low), step(c.trough_price)));
      if (b.time > c.trough_at && b.close - c.trough_price >= required - kEps) {
        const Value& time = list[i].at("time");
        Value volume = participation.measure(c.trough_time, time);
        if (volume.at("eligible").truthy())
          holds.push_back(hold_record(c, time, list[i].at("close"),
                                      (b.close - c.trough_price) / decline, Value(segment),
                                      std::move(volume)));
        candidate.reset();
        base = i;
      }
    }

    previous = static_cast<std::ptrdiff_t>(i);
    recent.push_back(i);
    if (recent.size() > 10) recent.pop_front();
  }
  return holds;
}

}  // namespace

Value support_holds(const Value& bars, const ReactionVolume& participation, const TickFn& step) {
  return walk_holds(bars, minute_view(bars), participation, step);
}

// ---- floor retests --------------------------------------------------------------------------------

namespace {

// floor_retests over a typed view of `bars` built once per finder call.
Value scan_floor_retests(const Value& group, const Value& bars, const std::vector<MinuteBar>& view,
                         const ReactionVolume& participation, const TickFn& step) {
  const List& list = bars.as_list();
  const Value segment = group.at("segment");
  struct Member {
    double confirmed_at;
    double trough;
    const Value* trough_value;
  };
  std::vector<Member> holds;
  for (const Value& h : group.at("holds").as_list())
    holds.push_back({h.at("confirmed_at").as_number(), h.at("trough").as_number(), &h.at("trough")});
  const double qualified = holds.at(MIN_TESTS - 1).confirmed_at;
  // Holds join a group in the order of their confirmation; sorting keeps the floor walk below
  // right for any caller.
  std::stable_sort(holds.begin(), holds.end(),
                   [](const Member& a, const Member& b) { return a.confirmed_at < b.confirmed_at; });

  Value result = Value::list();
  std::ptrdiff_t previous = -1;
  std::ptrdiff_t base = -1;
  std::optional<HoldCandidate> candidate;
  std::size_t confirmed = 0;
  const Member* bottom = nullptr;
  const auto first = std::upper_bound(view.begin(), view.end(), qualified,
                                      [](double t, const MinuteBar& b) { return t < b.time; });
  for (std::size_t i = static_cast<std::size_t>(first - view.begin()); i < view.size(); ++i) {
    const Value& bar = list[i];
    const double time = view[i].time;
    const double expected = previous < 0 ? qualified + 60 : view[previous].time + 60;
    if (time != expected) break;
    const double high = view[i].high;
    const double low = view[i].low;
    const double close = view[i].close;

    // The floor of this bar: the lowest trough of the holds confirmed by now (the holds are in
    // the order of their confirmation).
    while (confirmed < holds.size() && holds[confirmed].confirmed_at <= time) {
      if (bottom == nullptr || holds[confirmed].trough < bottom->trough) bottom = &holds[confirmed];
      ++confirmed;
    }
    bool hold_bar = false;
    for (std::size_t k = 0; k < confirmed && !hold_bar; ++k) hold_bar = holds[k].confirmed_at == time;
    const double floor = bottom->trough;
    const double tolerance = larger(RETEST_TOLERANCE * floor, step(floor));
    const double move = larger(RETEST_MOVE * floor, 2 * step(floor));
    const double lower_edge = floor - tolerance;
    const double upper_edge = floor + tolerance;

    if (hold_bar || low < lower_edge - kEps) {
      candidate.reset();
      base = -1;
    } else if (candidate) {
      HoldCandidate& c = *candidate;
      if (low < c.trough_price - kEps) {
        c.trough = bar.at("low");
        c.trough_time = bar.at("time");
        c.trough_price = low;
        c.trough_at = time;
      }
      const double minimum_rebound =
          larger(RETEST_MOVE * c.trough_price, 2 * larger(step(c.trough_price), step(close)));
      if (time - c.trough_at >= PEAK_TIMEOUT) {
        candidate.reset();
        base = -1;
      } else if (time > c.trough_at && close - c.trough_price >= minimum_rebound - kEps) {
        Value volume = participation.measure(c.trough_time, bar.at("time"));
        if (volume.at("eligible").truthy()) {
          Value record = hold_record(c, bar.at("time"), bar.at("close"),
                                     (close - c.trough_price) / (c.base_price - c.trough_price),
                                     segment, std::move(volume));
          record.set("evidence_type", "floor_retest");
          record.set("retest_floor", *bottom->trough_value);
          record.set("minimum_rebound", minimum_rebound);
          result.push_back(std::move(record));
        }
        candidate.reset();
        base = -1;
      }
    } else if (base >= 0 && previous >= 0 && view[previous].close > upper_edge + kEps &&
               low <= upper_edge + kEps) {
      const Value& b = list[base];
      candidate = HoldCandidate{b.at("high"), b.at("time"), bar.at("low"), bar.at("time"),
                                view[base].high, low, time};
    } else if (low > upper_edge + kEps && close >= floor + move - kEps) {
      if (base < 0 || high > view[base].high) base = static_cast<std::ptrdiff_t>(i);
    }
    previous = static_cast<std::ptrdiff_t>(i);
  }
  return result;
}

// The zones of `holds`, with the bars' typed view built once.
Value assemble(const Value& holds, const Value& bars, const std::vector<MinuteBar>& view,
               double start, double end, const ReactionVolume& participation, const TickFn& step);

}  // namespace

Value floor_retests(const Value& group, const Value& bars, const ReactionVolume& participation,
                    const TickFn& step) {
  return scan_floor_retests(group, bars, minute_view(bars), participation, step);
}

// ---- assembly ---------------------------------------------------------------------------------------

Value assemble_support_zones(const Value& holds, const Value& bars, double start, double end,
                             const ReactionVolume& participation, const TickFn& step) {
  return assemble(holds, bars, minute_view(bars), start, end, participation, step);
}

namespace {

Value assemble(const Value& holds, const Value& bars, const std::vector<MinuteBar>& view,
               double start, double end, const ReactionVolume& participation, const TickFn& step) {
  struct Group {
    double anchor;
    double low;
    double high;
    Value record;  // the HoldGroup
  };
  std::vector<Group> groups;
  for (const Value& hold : holds.as_list()) {
    const double t = hold.at("trough").as_number();
    const Value& segment = hold.at("segment");
    Group* nearest = nullptr;
    for (Group& g : groups) {
      if (g.record.at("segment") != segment) continue;
      const double tolerance =
          larger(CLUSTER_WIDTH * g.anchor, 2 * larger(step(g.anchor), step(t)));
      if (std::max(g.high, t) - std::min(g.low, t) > tolerance + kEps) continue;
      if (nearest == nullptr || std::abs(g.anchor - t) < std::abs(nearest->anchor - t)) nearest = &g;
    }
    if (nearest == nullptr) {
      const Value& trough = hold.at("trough");
      groups.push_back({t, t, t,
                        Value::object({{"anchor", trough},
                                       {"low", trough},
                                       {"high", trough},
                                       {"segment", segment},
                                       {"holds", Value::list({hold})}})});
      continue;
    }
    if (t > nearest->high) {
      nearest->high = t;
      nearest->record.set("high", hold.at("trough"));
    }
    if (t < nearest->low) {
      nearest->low = t;
      nearest->record.set("low", hold.at("trough"));
    }
    nearest->record.at("holds").push_back(hold);
  }

  Value zones = Value::list();
  for (const Group& group : groups) {
    const Value& group_holds = group.record.at("holds");
    if (group_holds.size() < static_cast<std::size_t>(MIN_TESTS)) continue;

    List candidates = group_holds.as_list();
    const Value retests = scan_floor_retests(group.record, bars, view, participation, step);
    for (const Value& r : retests.as_list()) candidates.push_back(r);
    std::stable_sort(candidates.begin(), candidates.end(), [](const Value& a, const Value& b) {
      return a.at("confirmed_at").as_number() < b.at("confirmed_at").as_number();
    });

    List kept;
    for (const Value& test : candidates) {
      const double from = test.at("trough_time").as_number();
      const double to = test.at("confirmed_at").as_number();
      bool overlaps = false;
      for (const Value& old : kept) {
        if (from <= old.at("confirmed_at").as_number() && old.at("trough_time").as_number() <= to) {
          overlaps = true;
          break;
        }
      }
      if (!overlaps) kept.push_back(test);
    }

    const double low1 = first_extreme(kept, "trough", false).as_number();
    const double high1 = first_extreme(kept, "trough", true).as_number();
    const double tolerance =
        larger(CLUSTER_WIDTH * group.anchor,
               2 * larger(larger(step(group.anchor), step(low1)), step(high1)));
    Value tests = Value::list();
    for (const Value& test : kept) {
      const double t = test.at("trough").as_number();
      if (std::max(group.high, t) - std::min(group.low, t) <= tolerance + kEps) tests.push_back(test);
    }
    // A group whose every test was filtered out (possible with a tick ladder) has no bounds: it
    // yields no zone.
    if (tests.empty()) continue;

    const List& test_list = tests.as_list();
    const Value& low = first_extreme(test_list, "trough", false);
    const Value& high = first_extreme(test_list, "trough", true);
    const Value qualified_at = group_holds.at(MIN_TESTS - 1).at("confirmed_at");
    double padding = PADDING * group.anchor;
    for (const Value& test : test_list) padding = larger(padding, step(test.at("trough").as_number()));
    const double zone_low = larger(low.as_number() - padding, step(low.as_number()));
    const double zone_high = high.as_number() + padding;

    long long retest_tests = 0;
    for (const Value& test : test_list)
      if (test.contains("evidence_type") && test.at("evidence_type") == Value("floor_retest"))
        ++retest_tests;
    const long long count = static_cast<long long>(test_list.size());
    const Value later = later_by(qualified_at, 60);
    zones.push_back(Value::object(
        {{"kind", "support_zone"},
         {"price", low},
         {"time", qualified_at},
         {"description", "Confirmed intraday support holds"},
         {"display_text", support_label(low.as_number(), high.as_number(), count)},
         {"zone", Value::object({{"low", zone_low}, {"high", zone_high}})},
         {"trough_bounds", Value::object({{"low", low}, {"high", high}})},
         {"retest_tests", retest_tests},
         {"independent_tests", count},
         {"holds", tests},
         {"volume", zone_volume(tests)},
         {"qualified_at", qualified_at},
         {"display_start", start},
         {"last_hold", test_list.back().at("confirmed_at")},
         {"end_time", end > later.as_number() ? Value(end) : later},
         {"method", "completed_minute_support_holds"},
         {"thresholds", support_thresholds()}}));
  }
  return zones;
}

}  // namespace

// ---- ranking and selection ---------------------------------------------------------------------------

SupportZoneRank support_zone_rank(const Value& zone, double quote) {
  const double low = zone.at("zone").at("low").as_number();
  const double high = zone.at("zone").at("high").as_number();
  const int side = (low <= quote && quote <= high) ? 0 : (high < quote ? 1 : 2);
  const double distance = larger(larger(0.0, quote - high), low - quote) / quote;
  const auto priority = volume_priority(zone);
  return SupportZoneRank{side,
                         static_cast<long long>((distance + 1e-12) / 0.01),
                         -static_cast<int>(priority.first),
                         -priority.second,
                         -zone.at("independent_tests").as_int(),
                         distance,
                         -zone.at("last_hold").as_number()};
}

Value select_support_zones(const Value& zones, double quote) {
  List candidates;
  for (const Value& z : zones.as_list())
    if (std::abs(z.at("price").as_number() - quote) / quote <= 0.25) candidates.push_back(z);

  std::vector<std::pair<SupportZoneRank, Value>> ranked;
  for (const Value& z : candidates) ranked.emplace_back(support_zone_rank(z, quote), z);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  List chosen;
  for (std::size_t i = 0; i < ranked.size() && i < static_cast<std::size_t>(NEARBY_ZONES); ++i) {
    ranked[i].second.set("selection_reason", "nearby");
    chosen.push_back(ranked[i].second);
  }
  const std::size_t nearby_count = chosen.size();

  using ExtraKey = std::tuple<long long, int, int, double, double>;
  std::vector<std::pair<ExtraKey, Value>> repeated;
  for (const Value& z : candidates) {
    bool nearby = false;
    for (std::size_t i = 0; i < nearby_count; ++i) nearby = nearby || chosen[i].same_container(z);
    if (nearby) continue;
    if (!(z.at("zone").at("low").as_number() <= quote)) continue;
    if (z.at("independent_tests").as_int() < STRONG_TESTS) continue;
    const auto priority = volume_priority(z);
    repeated.emplace_back(
        ExtraKey{-z.at("independent_tests").as_int(), -static_cast<int>(priority.first),
                 -priority.second, -z.at("last_hold").as_number(),
                 larger(quote - z.at("zone").at("high").as_number(), 0.0) / quote},
        z);
  }
  std::stable_sort(repeated.begin(), repeated.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0;
       i < repeated.size() && i < static_cast<std::size_t>(ADDITIONAL_STRONG_ZONES); ++i) {
    repeated[i].second.set("selection_reason", "repeated_tests");
    chosen.push_back(repeated[i].second);
  }

  std::stable_sort(chosen.begin(), chosen.end(), [](const Value& a, const Value& b) {
    return a.at("price").as_number() < b.at("price").as_number();
  });
  return Value(std::move(chosen));
}

Value support_zones(const Value& bars, double quote, std::optional<double> now,
                    const TickFn& tick) {
  if (!std::isfinite(quote) || quote <= 0) throw ValueError("Invalid support-zone quote");
  const CompletedMinutes minutes = completed_minutes(bars, now);
  const ReactionVolume participation(minutes.bars);
  const TickFn step = checked_support_tick(tick);
  const Value holds = walk_holds(minutes.bars, minutes.view, participation, step);
  const Value zones =
      assemble(holds, minutes.bars, minutes.view, minutes.start, minutes.end, participation, step);
  return select_support_zones(zones, quote);
}

}  // namespace qv
