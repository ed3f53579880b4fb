// The paragraphs of the daily corridors of a level: daily range gaps and large red candle ranges,
// their fill state, width filters, fill history and the references that lie inside them.
#pragma once

#include <string>
#include <vector>

#include "worker/core/value.h"

namespace qv {

// Both original edge times present and not null (0 counts as present).
bool has_original_gap_edges(const Value& corridor);

// Appends the paragraphs of each corridor in the level's `corridors` list (even an empty one), else
// of its single `corridor` record. `quote` places the Draw quote inside or outside the interval;
// `context` (a DailyContext, or null) gives the obstructions. A missing key fails with KeyError.
void corridor_paragraphs(const Value& level, const Value& quote, const Value& context,
                         std::vector<std::string>& out);

}  // namespace qv
