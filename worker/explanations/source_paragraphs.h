// The opening paragraphs of an explanation: what the catalog says about each source kind, and one
// line per label source with its price and date.
//
// Pure functions of their arguments. A source without `kind` or `time`, or (other than a broken
// prior support or resistance) without `text`, fails with KeyError.
#pragma once

#include <string>
#include <vector>

#include "worker/core/value.h"

namespace qv {

// The `kind` of every source, in order, duplicates kept.
std::vector<Value> source_kinds(const Value& sources);

// The catalog explanation of each distinct source kind that is a catalog kind, in the order the
// kinds first appear; kinds outside the catalog give nothing.
std::vector<std::string> catalog_paragraphs(const Value& sources);

// One line per source ("PDC: $10.00, from 06/12/2025."; "Original support level: ..." for a broken
// prior support or resistance), at the source's own price or else the level's, repeated lines
// dropped, joined with "\n". No sources give an empty text.
std::string source_lines(const Value& level, const Value& sources);

}  // namespace qv
