// Volume participation of intraday reactions: how many shares and dollars changed hands per minute
// while price turned at an extreme (a trough or a peak) and moved away from it, and how that pace
// compares with the minutes just before the extreme. The support-zone and failed-rally finders
// measure one-minute reactions with it, the trendline finder five-minute ones; the explanations
// quote the record keys and the thresholds, so both are part of the interface.
//
// Records built here (keys in this order):
//   VolumeActivity  {available, shares_per_minute, dollars_per_minute, eligible}
//   VolumeMeasure   {eligible, reaction, reversal, baseline_bars, baseline_median,
//                    relative_volume, reversal_relative_volume, elevated, from_time, through_time,
//                    phase, baseline_method, bar_seconds, thresholds}
//   ZoneVolume      {elevated_tests, measured_tests, maximum_relative_volume}
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/core/ny_time.h"
#include "worker/core/value.h"

namespace qv {

namespace intraday {

// A window is eligible only with at least this many shares and dollars per minute.
inline constexpr int MIN_SHARES_PER_MINUTE = 100;
inline constexpr int MIN_DOLLARS_PER_MINUTE = 500;
// At most this many bars directly before the extreme form the baseline ...
inline constexpr int BASELINE_BARS = 20;
// ... and fewer than this many give no median.
inline constexpr int MIN_BASELINE_BARS = 5;
// A relative volume of at least this much counts as elevated.
inline constexpr double ELEVATED_RATIO = 1.5;

// The part of a New York trading day a moment lies in: "premarket" before 09:30 (from midnight),
// "regular" up to the day's regular close, "afterhours" from then to midnight. Two moments share a
// phase only when both the New York date and the name agree. Seconds are ignored (09:29:59 is
// premarket).
struct SessionPhase {
  CivilDate date;
  std::string_view name;  // "premarket", "regular" or "afterhours" (static text)
  bool operator==(const SessionPhase&) const = default;
};
SessionPhase phase(double timestamp);

}  // namespace intraday

// Volume participation over one chronological bar list. Built once per list and read-only after;
// one object serves any number of `measure` calls. The bar list is shared, never copied or changed.
class ReactionVolume {
 public:
  // `bars`: a list of BarRecords (`time`, `high`, `low`, `close`, optional or null `volume`).
  // `bar_seconds`: 60 (one-minute bars) or 300 (five-minute bars).
  // Raises ValueError "Unsupported reaction timeframe" for any other bar length, and
  // "Invalid one-minute reaction volume" (for either bar length) for a volume that is present and
  // not null but not a number, not finite or negative. A volume of 0 is valid.
  explicit ReactionVolume(const Value& bars, int bar_seconds = 60);

  // The VolumeMeasure of a reaction whose extreme formed on the bar at `extreme_time` and that was
  // confirmed on the bar at `confirmed_at` (epoch seconds on the clock of the bar list; stored as
  // passed, so integer times stay integers). The reaction window is the extreme's bar and up to
  // three following bars, never past the confirming bar; the reversal window is the same without
  // its first bar; the baseline is the unbroken run of at most 20 bars right before the extreme,
  // spaced one bar length apart, in the extreme's phase and with volume. `eligible` needs volume on
  // every bar from the extreme through the confirming bar and both windows eligible; `elevated`
  // needs a relative volume of at least ELEVATED_RATIO. Never fails on thin or missing data.
  Value measure(const Value& extreme_time, const Value& confirmed_at) const;

  int bar_seconds() const noexcept { return bar_seconds_; }
  double minutes() const noexcept { return minutes_; }
  const Value& bars() const noexcept { return bars_; }
  const std::vector<double>& times() const noexcept { return times_; }

 private:
  Value activity(std::size_t from, std::size_t to) const;

  // The phase of the last extreme and its epoch span: most reactions of one list fall in a few
  // phases, so later measures in the same span need no time-zone conversion. Only a cache; it
  // does not change what `measure` returns.
  struct PhaseCache {
    intraday::SessionPhase phase;
    double from;
    double to;
  };
  mutable std::optional<PhaseCache> phase_cache_;

  int bar_seconds_;
  double minutes_;
  Value bars_;
  std::vector<double> times_;
  // Each bar's volume, and whether it has one (absent or null volume: false).
  std::vector<double> volumes_;
  std::vector<char> has_volume_;
};

// The volume summary of a zone's tests: how many tests had elevated volume, how many had a relative
// volume at all, and the largest relative volume (null when none had one). `evidence` is a list of
// records that each carry a VolumeMeasure under `volume`; nothing is changed.
Value zone_volume(const Value& evidence);

// The ranking element that prefers zones with elevated-volume tests: (elevated_tests > 0,
// min(elevated_tests, 2)) of the zone's `volume`. Pairs compare element by element, false first.
std::pair<bool, int> volume_priority(const Value& zone);

}  // namespace qv
