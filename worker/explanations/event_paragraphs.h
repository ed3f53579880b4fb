// The paragraphs of a historical event level (high-volume day high or close, historical premarket
// peak): the source day, today's intraday context, the volume evidence and its baseline.
#pragma once

#include <string>
#include <vector>

#include "worker/core/value.h"

namespace qv {

// Appends, for each event of the level (its `events` list, else its single `event` record taken
// with the level's own kind, price and time), the title line, the source-day description, today's
// context, the volume line, the baseline when counted, the latest confirming candle when known and
// the quote side. A level without events appends nothing. An event kind or intraday state without
// a sentence fails with KeyError naming it, as does a missing key; `level` is not changed.
void event_paragraphs(const Value& level, std::vector<std::string>& out);

}  // namespace qv
