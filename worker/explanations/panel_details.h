// The panel's texts for a Draw: the reason sentence of every chosen category that yielded no level,
// the evidence summary of a daily reaction area, and the panel form of a drawn level (summary lines,
// then "Calculation and evidence", then the level's explanation).
//
// All three are pure: they read their argument, never change it and keep nothing between calls.
#pragma once

#include <string>

#include "worker/core/value.h"

namespace qv {

// Kind -> reason sentence for the chosen categories without a drawn level. The Draw's own reasons
// (`availability`) come first in their order and always win; then a fixed sentence for every other
// chosen catalog kind (except "broken_trendlines") in LEVEL_TYPES order. Kinds that were drawn, as a
// level's kind or one of its label sources' kinds, are left out. Missing keys count as empty.
Value omission_reasons(const Value& details);

// The summary lines of one reaction area (a ReactionArea record or a reaction-area level), joined
// with "\n": title, Source, Break, retest note and Retest lines as the area has them.
std::string area_summary(const Value& area);

// The panel form of a drawn level: the level itself when no summary line arises, otherwise a new
// record with the same keys in the same order whose `explanation` opens with the summary lines.
Value panel_level(const Value& level);

}  // namespace qv
