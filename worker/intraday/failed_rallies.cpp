#include "worker/intraday/failed_rallies.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <tuple>

#include "worker/core/errors.h"
#include "worker/core/numbers.h"
#include "worker/core/ny_time.h"

namespace qv {

namespace intraday {

double default_tick(double) { return 0.01; }

std::vector<MinuteBar> minute_view(const Value& bars) {
  const List& list = bars.as_list();
  std::vector<MinuteBar> view;
  view.reserve(list.size());
  for (const Value& b : list)
    view.push_back({b.at("time").as_number(), b.at("high").as_number(), b.at("low").as_number(),
                    b.at("close").as_number()});
  return view;
}

Value later_by(const Value& time, int seconds) {
  if (time.is_int()) return Value(time.as_int() + seconds);
  return Value(time.as_number() + seconds);
}

}  // namespace intraday

using namespace intraday;

namespace {

constexpr double kEps = 1e-12;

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

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Python's max(a, b): the first unless the second is greater.
double larger(double a, double b) { return b > a ? b : a; }

}  // namespace

CompletedMinutes completed_minutes(const Value& bars, std::optional<double> now) {
  const double moment = now ? *now : now_seconds();
  const CivilDate date = ny_date(moment);
  const double start = ny_epoch(date, 4, 0, 0);
  const double evening = ny_epoch(date, 20, 0, 0);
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
    if (std::fmod(time, 60.0) != 0 || low <= 0 || low > std::min(open, close) ||
        high < std::max(open, close))
      throw ValueError("Invalid one-minute OHLC candle");
    if (previous && time <= *previous)
      throw ValueError("One-minute candles must be strictly chronological");
    previous = time;
    if (start <= time && time < end && (f.complete == nullptr || f.complete->truthy())) {
      result.push_back(bar);
      view.push_back({time, high, low, close});
    }
  }
  return {result, start, end, std::move(view)};
}

std::string rounded_reference(double price, double other) {
  int decimals = price >= 1 ? 2 : 3;
  while (decimals < 6 &&
         (py_round(price, decimals) == 0 ||
          (price < 1 && other != price && py_round(other, decimals) == py_round(price, decimals))))
    ++decimals;
  return "~$" + format_fixed(price, decimals);
}

std::string band_label(double low, double high, long long tests, std::string_view state) {
  const std::string title = state == "reclaimed" ? "Reclaimed resistance" : "Resistance rejections";
  return title + " · " + format_int(tests) + " tests · " + rounded_reference(high, low);
}

// ---- failure detection --------------------------------------------------------------------------

namespace {

struct RallyCandidate {
  Value base;
  Value base_time;
  Value peak;
  Value peak_time;
  double base_price;
  double peak_price;
  double peak_at;
};

Value failure_record(const RallyCandidate& c, const Value& failed_at, const Value& close,
                     double retracement, Value segment, Value volume) {
  return Value::object({{"base", c.base},
                        {"base_time", c.base_time},
                        {"peak", c.peak},
                        {"peak_time", c.peak_time},
                        {"failed_at", failed_at},
                        {"failure_close", close},
                        {"retracement", retracement},
                        {"segment", std::move(segment)},
                        {"volume", std::move(volume)}});
}

}  // namespace

Value rally_failures(const Value& bars, const ReactionVolume& participation, const TickFn& tick) {
  return walk_failures(bars, minute_view(bars), participation, tick);
}

Value intraday::walk_failures(const Value& bars, const std::vector<MinuteBar>& view,
                              const ReactionVolume& participation, const TickFn& tick) {
  const List& list = bars.as_list();
  Value failures = Value::list();
  long long segment = 0;
  std::ptrdiff_t previous = -1;
  std::size_t base = 0;
  std::optional<RallyCandidate> candidate;
  std::deque<std::size_t> recent;

  for (std::size_t i = 0; i < view.size(); ++i) {
    const MinuteBar& b = view[i];
    const double bar_tick = tick(b.high);
    if (!std::isfinite(bar_tick) || bar_tick <= 0)
      throw ValueError("Invalid failed-rally price tick");

    if (previous < 0 || b.time - view[previous].time != 60) {
      ++segment;
      candidate.reset();
      recent.assign(1, i);
      base = i;
      previous = static_cast<std::ptrdiff_t>(i);
      continue;
    }

    if (candidate && b.time - candidate->peak_at >= PEAK_TIMEOUT) {
      // The new base is the lowest low after the peak among the recent bars (all of them when none
      // is later), the earliest on equal lows.
      std::vector<std::size_t> after;
      for (std::size_t k : recent)
        if (view[k].time > candidate->peak_at) after.push_back(k);
      const std::vector<std::size_t>& pool = after.empty()
                                                 ? std::vector<std::size_t>(recent.begin(), recent.end())
                                                 : after;
      std::size_t lowest = pool.front();
      for (std::size_t k : pool)
        if (view[k].low < view[lowest].low) lowest = k;
      base = lowest;
      candidate.reset();
    }

    if (!candidate) {
      const double base_low = view[base].low;
      const double minimum_rise = larger(MIN_RISE * base_low, 2 * larger(bar_tick, tick(base_low)));
      if (b.close > view[previous].close && b.close - base_low >= minimum_rise - kEps) {
        candidate = RallyCandidate{list[base].at("low"), list[base].at("time"), list[i].at("high"),
                                   list[i].at("time"), base_low, b.high, b.time};
      } else if (b.low < base_low) {
        base = i;
      }
    } else {
      RallyCandidate& c = *candidate;
      if (b.high > c.peak_price + kEps) {
        c.peak = list[i].at("high");
        c.peak_time = list[i].at("time");
        c.peak_price = b.high;
        c.peak_at = b.time;
      }
      const double rise = c.peak_price - c.base_price;
      const double required = larger(FADE_FRACTION * rise, 2 * larger(bar_tick, tick(c.peak_price)));
      if (b.time > c.peak_at && c.peak_price - b.close >= required - kEps) {
        const Value& time = list[i].at("time");
        Value volume = participation.measure(c.peak_time, time);
        if (volume.at("eligible").truthy())
          failures.push_back(failure_record(c, time, list[i].at("close"),
                                            (c.peak_price - b.close) / rise, Value(segment),
                                            std::move(volume)));
        candidate.reset();
        base = i;
      }
    }

    previous = static_cast<std::ptrdiff_t>(i);
    recent.push_back(i);
    if (recent.size() > 10) recent.pop_front();
  }
  return failures;
}

// ---- ceiling retests ---------------------------------------------------------------------------

namespace {

// ceiling_retests over a typed view of `bars` built once per finder call.
Value scan_ceiling_retests(const Value& group, const Value& bars, const std::vector<MinuteBar>& view,
                           const ReactionVolume& participation, const TickFn& tick) {
  const List& list = bars.as_list();
  const List& members = group.at("failures").as_list();
  const Value segment = group.at("segment");
  struct Member {
    double failed_at;
    double peak;
    const Value* peak_value;
  };
  std::vector<Member> failures;
  for (const Value& f : members)
    failures.push_back({f.at("failed_at").as_number(), f.at("peak").as_number(), &f.at("peak")});
  const double qualified = failures.at(1).failed_at;

  Value result = Value::list();
  std::ptrdiff_t previous = -1;
  std::ptrdiff_t pullback = -1;
  std::optional<RallyCandidate> candidate;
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

    // The ceiling of this bar: the highest peak of the failures confirmed by now.
    const Member* top = nullptr;
    bool failure_bar = false;
    for (const Member& m : failures) {
      if (m.failed_at > time) continue;
      if (top == nullptr || m.peak > top->peak) top = &m;
      if (m.failed_at == time) failure_bar = true;
    }
    const double ceiling = top->peak;
    const double tolerance = larger(RETEST_TOLERANCE * ceiling, tick(ceiling));
    const double move = larger(RETEST_MOVE * ceiling, 2 * tick(ceiling));
    const double lower_edge = ceiling - tolerance;
    const double upper_edge = ceiling + tolerance;

    if (failure_bar || high > upper_edge + kEps) {
      candidate.reset();
      pullback = -1;
    } else if (candidate) {
      RallyCandidate& c = *candidate;
      if (high > c.peak_price + kEps) {
        c.peak = bar.at("high");
        c.peak_time = bar.at("time");
        c.peak_price = high;
        c.peak_at = time;
      }
      const double minimum_rejection =
          larger(RETEST_MOVE * c.peak_price, 2 * larger(tick(c.peak_price), tick(close)));
      if (time - c.peak_at >= PEAK_TIMEOUT) {
        candidate.reset();
        pullback = -1;
      } else if (time > c.peak_at && c.peak_price - close >= minimum_rejection - kEps) {
        Value volume = participation.measure(c.peak_time, bar.at("time"));
        if (volume.at("eligible").truthy()) {
          Value record = failure_record(c, bar.at("time"), bar.at("close"),
                                        (c.peak_price - close) / (c.peak_price - c.base_price),
                                        segment, std::move(volume));
          record.set("evidence_type", "ceiling_retest");
          record.set("retest_ceiling", *top->peak_value);
          record.set("minimum_rejection", minimum_rejection);
          result.push_back(std::move(record));
        }
        candidate.reset();
        pullback = -1;
      }
    } else if (pullback >= 0 && previous >= 0 && view[previous].close < lower_edge - kEps &&
               high >= lower_edge - kEps) {
      const Value& p = list[pullback];
      candidate = RallyCandidate{p.at("low"), p.at("time"), bar.at("high"), bar.at("time"),
                                 view[pullback].low, high, time};
    } else if (high < lower_edge - kEps && close <= ceiling - move + kEps) {
      if (pullback < 0 || low < view[pullback].low) pullback = static_cast<std::ptrdiff_t>(i);
    }
    previous = static_cast<std::ptrdiff_t>(i);
  }
  return result;
}

}  // namespace

Value ceiling_retests(const Value& group, const Value& bars, const ReactionVolume& participation,
                      const TickFn& tick) {
  return scan_ceiling_retests(group, bars, minute_view(bars), participation, tick);
}

// ---- zones and states ----------------------------------------------------------------------------

namespace {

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

// The first of the equal lowest (or highest) `key` values of `items`.
const Value& first_extreme(const List& items, const char* key, bool highest) {
  const Value* best = &items.front().at(key);
  for (const Value& item : items) {
    const Value& v = item.at(key);
    if (highest ? v.as_number() > best->as_number() : v.as_number() < best->as_number()) best = &v;
  }
  return *best;
}

struct ReplayOutcome {
  bool ok = true;  // false when a replayed minute has no failed member yet
  std::string state = "active";
  Value history = Value::list();
};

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
  int run = 0;
  std::optional<double> previous;
  for (std::size_t i = 0; i < view.size(); ++i) {
    const MinuteBar& b = view[i];
    if (b.time < qualified) continue;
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
    if (!lowest) {
      out.ok = false;
      return out;
    }
    const double band_low = *lowest - pad;
    const double band_high = *highest + pad;

    if (std::find(failed_at.begin() + 1, failed_at.end(), b.time) != failed_at.end()) {
      out.state = "active";
      run = 0;
      continue;
    }
    if (b.close > band_high + tick(band_high) + kEps) {
      ++run;
      if (run >= 2 && out.state != "reclaimed") {
        out.state = "reclaimed";
        out.history.push_back(Value::object(
            {{"time", bars[i].at("time")}, {"state", "reclaimed"}, {"close", bars[i].at("close")}}));
      }
      continue;
    }
    run = 0;
    if (out.state == "reclaimed" && b.close < band_low - kEps) {
      out.state = "returned_below";
      out.history.push_back(Value::object({{"time", bars[i].at("time")},
                                           {"state", "returned_below"},
                                           {"close", bars[i].at("close")}}));
    }
  }
  return out;
}

}  // namespace

Value failed_rally_zone_records(const Value& failures, const Value& bars, double start, double end,
                                const ReactionVolume& participation, const TickFn& tick) {
  return failure_zone_records(failures, bars, minute_view(bars), start, end, participation, tick);
}

Value intraday::failure_zone_records(const Value& failures, const Value& bars,
                                     const std::vector<MinuteBar>& view, double start, double end,
                                     const ReactionVolume& participation, const TickFn& tick) {
  // Clustering, one segment at a time.
  struct Cluster {
    double anchor;
    double low;
    double high;
    Value record;  // {anchor, low, high, segment, failures}
  };
  std::vector<Cluster> clusters;
  for (const Value& failure : failures.as_list()) {
    const double price = failure.at("peak").as_number();
    const Value& segment = failure.at("segment");
    Cluster* nearest = nullptr;
    for (Cluster& c : clusters) {
      if (c.record.at("segment") != segment) continue;
      const double tolerance =
          larger(CLUSTER_WIDTH * c.anchor, 2 * larger(tick(c.anchor), tick(price)));
      if (std::max(c.high, price) - std::min(c.low, price) > tolerance + kEps) continue;
      if (nearest == nullptr || std::abs(c.anchor - price) < std::abs(nearest->anchor - price))
        nearest = &c;
    }
    if (nearest == nullptr) {
      const Value& peak = failure.at("peak");
      clusters.push_back({price, price, price,
                          Value::object({{"anchor", peak},
                                         {"low", peak},
                                         {"high", peak},
                                         {"segment", segment},
                                         {"failures", Value::list({failure})}})});
      continue;
    }
    if (price > nearest->high) {
      nearest->high = price;
      nearest->record.set("high", failure.at("peak"));
    }
    if (price < nearest->low) {
      nearest->low = price;
      nearest->record.set("low", failure.at("peak"));
    }
    nearest->record.at("failures").push_back(failure);
  }

  const List& bar_list = bars.as_list();
  Value zones = Value::list();
  for (const Cluster& cluster : clusters) {
    const Value& cluster_failures = cluster.record.at("failures");
    if (cluster_failures.size() < 2) continue;

    List evidence = cluster_failures.as_list();
    const Value retests = scan_ceiling_retests(cluster.record, bars, view, participation, tick);
    for (const Value& r : retests.as_list()) evidence.push_back(r);
    std::stable_sort(evidence.begin(), evidence.end(), [](const Value& a, const Value& b) {
      return a.at("failed_at").as_number() < b.at("failed_at").as_number();
    });

    List accepted;
    for (const Value& item : evidence) {
      const double from = item.at("peak_time").as_number();
      const double to = item.at("failed_at").as_number();
      bool overlaps = false;
      for (const Value& old : accepted) {
        if (from <= old.at("failed_at").as_number() && old.at("peak_time").as_number() <= to) {
          overlaps = true;
          break;
        }
      }
      if (!overlaps) accepted.push_back(item);
    }

    double top = accepted.front().at("peak").as_number();
    double bottom = top;
    for (const Value& item : accepted) {
      top = larger(top, item.at("peak").as_number());
      const double p = item.at("peak").as_number();
      if (p < bottom) bottom = p;
    }
    const double width = larger(
        CLUSTER_WIDTH * cluster.anchor,
        2 * larger(larger(tick(cluster.anchor), tick(top)), tick(bottom)));
    Value members = Value::list();
    for (const Value& item : accepted) {
      const double p = item.at("peak").as_number();
      if (std::max(cluster.high, p) - std::min(cluster.low, p) <= width + kEps)
        members.push_back(item);
    }
    // A cluster whose every member was filtered out has no bounds: it yields no zone.
    if (members.empty()) continue;

    const List& member_list = members.as_list();
    const Value& low = first_extreme(member_list, "peak", false);
    const Value& high = first_extreme(member_list, "peak", true);
    const double padding =
        larger(larger(PADDING * cluster.anchor, tick(cluster.low)), tick(cluster.high));
    const double zone_low = larger(tick(low.as_number()), low.as_number() - padding);
    const double zone_high = high.as_number() + padding;
    const Value qualified_at = cluster_failures.at(1).at("failed_at");

    const ReplayOutcome replay = replay_state(member_list, cluster.anchor,
                                              qualified_at.as_number(), view, bar_list, tick);
    // A replayed minute with no member failed yet has no band: the zone is left out.
    if (!replay.ok) continue;

    long long retest_tests = 0;
    for (const Value& m : member_list)
      if (m.contains("evidence_type") && m.at("evidence_type") == Value("ceiling_retest"))
        ++retest_tests;
    const long long tests = static_cast<long long>(member_list.size());
    const Value later = later_by(qualified_at, 60);
    zones.push_back(Value::object(
        {{"kind", "failed_rally"},
         {"price", high},
         {"time", qualified_at},
         {"description", "Repeated intraday rally failures"},
         {"display_text", band_label(low.as_number(), high.as_number(), tests, replay.state)},
         {"zone", Value::object({{"low", zone_low}, {"high", zone_high}})},
         {"peak_bounds", Value::object({{"low", low}, {"high", high}})},
         {"retest_tests", retest_tests},
         {"independent_tests", tests},
         {"failures", members},
         {"volume", zone_volume(members)},
         {"state", replay.state},
         {"history", replay.history},
         {"qualified_at", qualified_at},
         {"display_start", start},
         {"last_failure", member_list.back().at("failed_at")},
         {"end_time", end > later.as_number() ? Value(end) : later},
         {"method", "completed_minute_rally_failures"},
         {"thresholds", rally_thresholds()}}));
  }
  return zones;
}

// ---- ranking and selection -----------------------------------------------------------------------

FailedRallyRank failed_rally_rank(const Value& zone, double quote) {
  const double low = zone.at("zone").at("low").as_number();
  const double high = zone.at("zone").at("high").as_number();
  const int side = (low <= quote && quote <= high) ? 0 : (low > quote ? 1 : 2);
  const double distance = larger(larger(low - quote, quote - high), 0.0) / quote;
  const auto priority = volume_priority(zone);
  return FailedRallyRank{zone.at("state") == Value("reclaimed") ? 1 : 0,
                         side,
                         static_cast<long long>((distance + 1e-12) / 0.01),
                         -static_cast<int>(priority.first),
                         -priority.second,
                         -zone.at("independent_tests").as_int(),
                         distance,
                         -zone.at("last_failure").as_number()};
}

Value select_failed_rally_zones(const Value& zones, double quote) {
  List candidates;
  for (const Value& z : zones.as_list())
    if (std::abs(z.at("price").as_number() - quote) / quote <= 0.25) candidates.push_back(z);

  std::vector<std::pair<FailedRallyRank, Value>> ranked;
  for (const Value& z : candidates) ranked.emplace_back(failed_rally_rank(z, quote), z);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  List chosen;
  for (std::size_t i = 0; i < ranked.size() && i < static_cast<std::size_t>(NEARBY_ZONES); ++i) {
    ranked[i].second.set("selection_reason", "nearby");
    chosen.push_back(ranked[i].second);
  }
  const std::size_t nearby_count = chosen.size();

  using ExtraKey = std::tuple<long long, int, int, double, double>;
  std::vector<std::pair<ExtraKey, Value>> strong;
  for (const Value& z : candidates) {
    bool nearby = false;
    for (std::size_t i = 0; i < nearby_count; ++i) nearby = nearby || chosen[i].same_container(z);
    if (nearby) continue;
    if (z.at("state") == Value("reclaimed")) continue;
    if (!(z.at("zone").at("high").as_number() >= quote)) continue;
    if (z.at("independent_tests").as_int() < STRONG_TESTS) continue;
    const auto priority = volume_priority(z);
    strong.emplace_back(
        ExtraKey{-z.at("independent_tests").as_int(), -static_cast<int>(priority.first),
                 -priority.second, -z.at("last_failure").as_number(),
                 larger(z.at("zone").at("low").as_number() - quote, 0.0) / quote},
        z);
  }
  std::stable_sort(strong.begin(), strong.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < strong.size() && i < static_cast<std::size_t>(ADDITIONAL_STRONG_ZONES);
       ++i) {
    strong[i].second.set("selection_reason", "repeated_tests");
    chosen.push_back(strong[i].second);
  }

  std::stable_sort(chosen.begin(), chosen.end(), [](const Value& a, const Value& b) {
    return a.at("price").as_number() < b.at("price").as_number();
  });
  return Value(std::move(chosen));
}

Value failed_rally_zones(const Value& bars, double quote, std::optional<double> now,
                         const TickFn& tick) {
  if (!std::isfinite(quote) || quote <= 0) throw ValueError("Invalid failed-rally quote");
  const CompletedMinutes minutes = completed_minutes(bars, now);
  const ReactionVolume participation(minutes.bars);
  const Value failures = walk_failures(minutes.bars, minutes.view, participation, tick);
  const Value zones = failure_zone_records(failures, minutes.bars, minutes.view, minutes.start,
                                           minutes.end, participation, tick);
  return select_failed_rally_zones(zones, quote);
}

}  // namespace qv
