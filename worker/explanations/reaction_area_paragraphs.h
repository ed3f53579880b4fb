// The paragraphs of the daily reaction areas of a level: band and test count, state, latest
// confirmed role, first retest and source volume.
#pragma once

#include <string>
#include <vector>

#include "worker/core/value.h"

namespace qv {

// Appends the paragraphs of each area in the level's `reaction_areas` list, or of the level itself
// when it is an unmerged area (it has `origin`); anything else appends nothing. A retest outcome
// without a sentence fails with KeyError naming it, as does a missing key.
void reaction_area_paragraphs(const Value& level, std::vector<std::string>& out);

}  // namespace qv
