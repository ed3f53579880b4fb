// The kind sets and constants that decide which reads and finders a Draw runs, gathered from the
// modules that own them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "worker/analysis/level_types.h"
#include "worker/trends/event_levels.h"

namespace qv::draw_kinds {

using qv::EVENT_TYPES;
using qv::LOOKBACK;
using qv::PREFIX;
using qv::STRUCTURE_TYPES;

inline const KindSet& daily_types() { return DAILY_TYPES(); }

// The prior daily source kinds (the keys of PRIOR_DAILY_NAMES).
const KindSet& prior_daily_kinds();

// The enabled set of a Draw: the given kinds (all 35 when none are given). ValueError "Select at
// least one valid level type" when the set is empty or names an unknown kind.
KindSet selected_types(const std::optional<std::vector<std::string>>& enabled_types);

}  // namespace qv::draw_kinds
