// The main worker module's shared constants: the label prefix of drawings made by older versions,
// the sets of level kinds that the Draw and the daily analysis work with, the titles of broken prior
// support and resistance, and the check that turns a requested selection of kinds into the set a
// Draw works with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "worker/core/value.h"
#include "worker/references/premarket_levels.h"  // PREMARKET_TYPES: premarket_high, premarket_low
#include "worker/references/reference_levels.h"  // KindSet

namespace qv {

// Drawings whose text starts with this (trailing blank included) are the system's own: older
// versions labelled every drawing with it.
inline constexpr std::string_view PREFIX = "[Quorvane] ";

// The seven daily structure kinds: resistance, support, gap, historical_gap, window,
// former_support, former_resistance.
extern const KindSet STRUCTURE_TYPES;

// The kinds that need the chart's daily bars: STRUCTURE_TYPES, REFERENCE_TYPES, AFTER_HOURS,
// EVENT_TYPES and "opening_gap" (19 kinds). Built from those modules' sets on first use, so the
// order in which the modules are loaded does not matter.
const KindSet& DAILY_TYPES();

// "former_support" -> the catalog title of that kind, then "former_resistance" -> its title
// ("Prior daily support", "Prior daily resistance"). Taken from the catalog, so renaming the
// catalog items renames the labels with them. Shared and constant; never modify it.
const Value& PRIOR_DAILY_NAMES();

// True when `kind` is one of the 35 catalog kinds.
bool is_level_type(std::string_view kind);

// The set a Draw works with. Without an argument: all 35 kinds. Otherwise the given kinds with
// duplicates collapsed and their order dropped. An empty selection, or one that holds anything
// that is not a catalog kind (an unknown text, or for a Value any non-text element), fails as a
// whole with ValueError "Select at least one valid level type"; nothing is dropped silently.
KindSet selected_types();
KindSet selected_types(const std::vector<std::string>& enabled_types);
KindSet selected_types(const KindSet& enabled_types);
// `enabled_types` null (all kinds) or a list of texts.
KindSet selected_types(const Value& enabled_types);

}  // namespace qv
