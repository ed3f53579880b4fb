// The kind sets and constants that decide which reads and finders a Draw runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/references/reference_levels.h"

namespace qv::draw_kinds {

// The label prefix of drawings made by older versions.
inline constexpr std::string_view PREFIX = "[Quorvane] ";
// The seven structural kinds of the daily analysis.
extern const KindSet STRUCTURE_TYPES;
// The historical event kinds and how many completed sessions they examine.
extern const KindSet EVENT_TYPES;
inline constexpr int LOOKBACK = 120;
// Kinds that need daily bars (built on first use from the reference kind sets).
const KindSet& daily_types();
// The prior daily source kinds.
extern const KindSet PRIOR_DAILY_KINDS;

// The enabled set of a Draw: the given kinds (all 35 when none are given). ValueError "Select at
// least one valid level type" when the set is empty or names an unknown kind.
KindSet selected_types(const std::optional<std::vector<std::string>>& enabled_types);

}  // namespace qv::draw_kinds
