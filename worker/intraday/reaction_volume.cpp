/*
 * Measures how heavily shares traded while price turned at an intraday extreme, and how that pace
 * compares with the minutes before it. The constructor checks the bar length and caches each bar's
 * time and volume. `measure` binary-searches those times for the extreme and confirming bars and
 * has `activity` rate a reaction window and a reversal window of at most four bars. It then
 * divides their shares per minute by the median of a baseline walked backwards within the
 * extreme's session phase. A mutable phase cache carries phase spans across calls, and
 * `zone_volume` and `volume_priority` summarise and rank measures made earlier.
 */
#include "worker/intraday/reaction_volume.h"

#include <algorithm>
#include <cmath>

#include "worker/catalog/market_session.h"
#include "worker/core/errors.h"

namespace qv {

namespace intraday {

namespace {
constexpr std::string_view kPremarket = "premarket";
constexpr std::string_view kRegular = "regular";
constexpr std::string_view kAfterhours = "afterhours";
// 09:30 as minutes after midnight; only whole minutes are compared, so 09:29:59 (minute 569) is
// still premarket.
constexpr int kRegularOpenMinute = 9 * 60 + 30;
}  // namespace

SessionPhase phase(double timestamp) {
  const CivilDateTime local = ny_datetime(timestamp);
  const int minute = local.hour * 60 + local.minute;
  std::string_view name = kAfterhours;
  if (minute < kRegularOpenMinute)
    name = kPremarket;
  else if (minute < regular_close_hour(local.date) * 60)
    name = kRegular;
  return {local.date, name};
}

}  // namespace intraday

namespace {

using namespace intraday;

// The epoch span [from, to) of one phase, so that "same phase as the extreme" is two comparisons
// instead of a time-zone conversion per bar.
struct PhaseSpan {
  double from;
  double to;
  bool contains(double t) const { return from <= t && t < to; }
};

// The epoch form of the boundaries `phase` uses, so `contains(t)` answers whether `t` shares the
// phase. The afterhours span ends at the next date's midnight rather than 24 hours later, so a
// daylight-saving change day keeps its own length.
PhaseSpan phase_span(const SessionPhase& p) {
  const int close = regular_close_hour(p.date);
  if (p.name == kPremarket) return {ny_epoch(p.date, 0, 0, 0), ny_epoch(p.date, 9, 30, 0)};
  if (p.name == kRegular) return {ny_epoch(p.date, 9, 30, 0), ny_epoch(p.date, close, 0, 0)};
  return {ny_epoch(p.date, close, 0, 0), ny_epoch(add_days(p.date, 1), 0, 0, 0)};
}

Value unavailable_activity() {
  return Value::object({{"available", false},
                        {"shares_per_minute", nullptr},
                        {"dollars_per_minute", nullptr},
                        {"eligible", false}});
}

Value measure_thresholds() {
  return Value::object({{"minimum_shares_per_minute", MIN_SHARES_PER_MINUTE},
                        {"minimum_dollars_per_minute", MIN_DOLLARS_PER_MINUTE},
                        {"elevated_ratio", ELEVATED_RATIO},
                        {"baseline_bars", BASELINE_BARS},
                        {"minimum_baseline_bars", MIN_BASELINE_BARS}});
}

// Sorts its own copy and leaves the caller's vector unchanged; it needs at least one value. Six
// values 100 to 600 give (300 + 400) / 2 = 350.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

ReactionVolume::ReactionVolume(const Value& bars, int bar_seconds)
    : bar_seconds_(bar_seconds), minutes_(bar_seconds / 60.0), bars_(bars) {
  if (bar_seconds != 60 && bar_seconds != 300) throw ValueError("Unsupported reaction timeframe");
  const List& list = bars_.as_list();
  times_.reserve(list.size());
  volumes_.reserve(list.size());
  has_volume_.reserve(list.size());
  for (const Value& bar : list) times_.push_back(bar.at("time").as_number());
  for (const Value& bar : list) {
    const Value* volume = bar.find("volume");
    // Absent and null volumes both store 0 with the flag cleared, which keeps the three vectors
    // index-aligned with the bars; only the flag tells them apart from a real volume of 0.
    if (volume == nullptr || volume->is_null()) {
      volumes_.push_back(0);
      has_volume_.push_back(0);
      continue;
    }
    if (!volume->is_number()) throw ValueError("Invalid one-minute reaction volume");
    const double v = volume->as_number();
    // NaN is caught by `isfinite`, since `v < 0` is false for it.
    if (!std::isfinite(v) || v < 0) throw ValueError("Invalid one-minute reaction volume");
    volumes_.push_back(v);
    has_volume_.push_back(1);
  }
}

// The activity of the bars [from, to).
Value ReactionVolume::activity(std::size_t from, std::size_t to) const {
  // A single bar without volume makes the whole window unavailable; no average is taken over the
  // bars that do have volume.
  if (from >= to) return unavailable_activity();
  for (std::size_t i = from; i < to; ++i)
    if (!has_volume_[i]) return unavailable_activity();
  const List& list = bars_.as_list();
  // Rates divide by the window's minutes, not its bar count: two five-minute bars of 1000 and 2000
  // shares give 3000 / 10 = 300 per minute.
  const double total_minutes = static_cast<double>(to - from) * minutes_;
  double shares = 0;
  double dollars = 0;
  for (std::size_t i = from; i < to; ++i) {
    const Value& bar = list[i];
    // Typical price (high + low + close) / 3 per bar. Both thresholds are inclusive, so 100 shares
    // a minute at price 5 is exactly 500 dollars and still eligible.
    const double typical_sum =
        (bar.at("high").as_number() + bar.at("low").as_number()) + bar.at("close").as_number();
    shares += volumes_[i];
    dollars += volumes_[i] * typical_sum / 3;
  }
  const double shares_per_minute = shares / total_minutes;
  const double dollars_per_minute = dollars / total_minutes;
  const bool eligible =
      shares_per_minute >= MIN_SHARES_PER_MINUTE && dollars_per_minute >= MIN_DOLLARS_PER_MINUTE;
  return Value::object({{"available", true},
                        {"shares_per_minute", shares_per_minute},
                        {"dollars_per_minute", dollars_per_minute},
                        {"eligible", eligible}});
}

Value ReactionVolume::measure(const Value& extreme_time, const Value& confirmed_at) const {
  const double extreme = extreme_time.as_number();
  const double confirmed = confirmed_at.as_number();
  // `first` is the first bar at or after the extreme and `last` is one past the last bar at or
  // before the confirmation; both searches need `times_` to be ascending. An extreme after every
  // bar makes `first` equal to the bar count.
  const std::size_t first =
      std::lower_bound(times_.begin(), times_.end(), extreme) - times_.begin();
  const std::size_t last =
      std::upper_bound(times_.begin(), times_.end(), confirmed) - times_.begin();
  // The window runs from the extreme's bar through the confirming bar, at most four bars. An
  // extreme at minute 40 confirmed at 46 gives bars 40 to 43, and a confirmation before the
  // extreme gives an empty window.
  const std::size_t window_end = last <= first ? first : std::min(last, first + 4);

  const Value reaction = activity(first, window_end);
  // Drops the extreme's bar. When the confirmation falls on that same bar, the reversal is empty
  // and unavailable, so the measure cannot be eligible.
  const Value reversal = activity(std::min(first + 1, window_end), window_end);

  // A hit needs the extreme inside the cached epoch span, which is the same test as an equal
  // phase, so results never depend on earlier calls.
  if (!phase_cache_ || !(phase_cache_->from <= extreme && extreme < phase_cache_->to)) {
    const SessionPhase p = phase(extreme);
    const PhaseSpan s = phase_span(p);
    phase_cache_ = PhaseCache{p, s.from, s.to};
  }
  const SessionPhase extreme_phase = phase_cache_->phase;
  const PhaseSpan span{phase_cache_->from, phase_cache_->to};

  // The baseline: newest first, stopping at a gap, a phase change or a bar without volume.
  std::vector<double> baseline;
  baseline.reserve(BASELINE_BARS);
  const std::size_t oldest = first >= static_cast<std::size_t>(BASELINE_BARS) ? first - BASELINE_BARS : 0;
  // The first step measures from the extreme itself, so an extreme that is not on a bar time (say
  // 30 seconds past one) ends the walk with no baseline.
  double next_time = extreme;
  for (std::size_t i = first; i > oldest; --i) {
    const std::size_t k = i - 1;
    // A missing minute just before the extreme makes this difference 120 instead of 60 and leaves
    // the baseline empty.
    if (next_time - times_[k] != bar_seconds_) break;
    if (!span.contains(times_[k])) break;
    if (!has_volume_[k]) break;
    baseline.push_back(volumes_[k] / minutes_);
    next_time = times_[k];
  }

  Value baseline_median;
  if (baseline.size() >= static_cast<std::size_t>(MIN_BASELINE_BARS))
    baseline_median = median(baseline);

  Value relative_volume;
  Value reversal_relative_volume;
  // A zero median is handled like no median at all, so the division never meets zero.
  if (!baseline_median.is_null() && baseline_median.as_float() != 0) {
    const double m = baseline_median.as_float();
    if (reaction.at("available").as_bool())
      relative_volume = reaction.at("shares_per_minute").as_float() / m;
    if (reversal.at("available").as_bool())
      reversal_relative_volume = reversal.at("shares_per_minute").as_float() / m;
  }
  // A window that crosses the phase boundary, such as a 09:29 extreme confirmed at 09:31, keeps
  // its activity and eligibility but loses both relative volumes.
  for (std::size_t i = first; i < window_end; ++i) {
    if (!span.contains(times_[i])) {
      relative_volume = Value();
      reversal_relative_volume = Value();
      break;
    }
  }

  bool complete_volume = true;
  // Runs through the confirming bar, past the four-bar window: a null volume at minute 45 spoils a
  // measure from 40 confirmed at 46, even though the window ends at 43.
  for (std::size_t i = first; i < last; ++i) {
    if (!has_volume_[i]) {
      complete_volume = false;
      break;
    }
  }

  const bool eligible = complete_volume && reaction.at("eligible").as_bool() &&
                        reversal.at("eligible").as_bool();
  const bool elevated = !relative_volume.is_null() && relative_volume.as_float() >= ELEVATED_RATIO;
  Value through_time;
  if (window_end > first) through_time = bars_.as_list()[window_end - 1].at("time");

  return Value::object({{"eligible", eligible},
                        {"reaction", reaction},
                        {"reversal", reversal},
                        {"baseline_bars", static_cast<int>(baseline.size())},
                        {"baseline_median", baseline_median},
                        {"relative_volume", relative_volume},
                        {"reversal_relative_volume", reversal_relative_volume},
                        {"elevated", elevated},
                        {"from_time", extreme_time},
                        {"through_time", through_time},
                        {"phase", std::string(extreme_phase.name)},
                        {"baseline_method", "preceding_same_phase_minutes"},
                        {"bar_seconds", bar_seconds_},
                        {"thresholds", measure_thresholds()}});
}

Value zone_volume(const Value& evidence) {
  int elevated_tests = 0;
  int measured_tests = 0;
  Value maximum;
  for (const Value& item : evidence.as_list()) {
    const Value& measure = item.at("volume");
    const Value& relative = measure.at("relative_volume");
    if (!relative.is_null()) {
      ++measured_tests;
      if (maximum.is_null() || relative.as_number() > maximum.as_number()) maximum = relative;
    }
    if (measure.at("elevated").truthy()) ++elevated_tests;
  }
  return Value::object({{"elevated_tests", elevated_tests},
                        {"measured_tests", measured_tests},
                        {"maximum_relative_volume", maximum}});
}

std::pair<bool, int> volume_priority(const Value& zone) {
  const std::int64_t n = zone.at("volume").at("elevated_tests").as_int();
  // More than two elevated tests rank the same as two, so 5 gives (true, 2).
  return {n > 0, static_cast<int>(std::min<std::int64_t>(n, 2))};
}

}  // namespace qv
