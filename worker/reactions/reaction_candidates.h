// The first stages of the daily reaction areas: candle sides that turned strongly enough
// (candidates), candidates of one role gathered into areas by the same-level test, the independent
// tests of each area, and the sources, anchor and band of the areas that have enough evidence.
#pragma once

#include <cstddef>
#include <vector>

#include "worker/catalog/price_ticks.h"
#include "worker/reactions/daily_bars.h"

namespace qv {

enum class Role { Support, Resistance };
const char* role_name(Role role);

// One kept candle side.
struct ReactionCandidate {
  double price = 0;        // the candle's low (support) or high (resistance)
  double time = 0;
  std::size_t index = 0;   // position of the candle in the bar list
  Role origin = Role::Support;
  double reaction = 0;     // how far the next closes moved away from `price`
  double typical = 0;      // larger of the typical move and the tolerance
  bool prominent = false;
  double volume_ratio = 1.0;
};

// Every candle but the last, low side before high side, in bar order. Calls `tick` once for each
// side whose price is positive.
std::vector<ReactionCandidate> scan_reaction_candidates(const std::vector<DailyBar>& bars,
                                                        const TickFn& tick);

// An area that survived the evidence rules.
struct ReactionGroup {
  Role origin = Role::Support;
  std::vector<ReactionCandidate> sources;  // tests (two or more) or else the prominent candidates
  std::size_t independent_tests = 0;
  std::size_t anchor = 0;  // position of the anchor in `sources`
  double zone_low = 0;
  double zone_high = 0;
  std::size_t start = 0;  // earliest source candle
};

// Gathers candidates of one role whose prices `near` calls the same level: support before
// resistance, each role from the highest opening price down; a group's first candidate is its
// reference and never moves.
std::vector<std::vector<ReactionCandidate>> group_by_level(std::vector<ReactionCandidate> candidates,
                                                           const NearFn& near);

// Groups the candidates, chooses each group's independent tests and keeps the groups with enough
// evidence, support groups first, each role from the highest opening price down. `near` is called
// with a group's first price first; `tick` once per candidate after the first of each group.
std::vector<ReactionGroup> group_reaction_candidates(const std::vector<DailyBar>& bars,
                                                     std::vector<ReactionCandidate> candidates,
                                                     const NearFn& near, const TickFn& tick);

// The ordinary median (mean of the two middle values for an even count); `values` is reordered.
// Requires a non-empty list.
double median_of(std::vector<double>& values);

}  // namespace qv
