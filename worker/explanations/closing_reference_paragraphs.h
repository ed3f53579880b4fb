// The closing notes on the level's price: several references sharing one line, the as-of time of a
// regular-session extreme and the opening-gap comparison.
#pragma once

#include <string>
#include <vector>

#include "worker/core/value.h"

namespace qv {

// Some source's price (the level's price when it has none) differs from `price` by more than 1e-09.
bool source_prices_differ(const Value& sources, const Value& price);

// Appends the shared-line note when the sources' prices differ, the as-of line when `as_of` is
// set, and the gap comparison when `gap_comparison` is filled. A missing key fails with KeyError.
void closing_reference_paragraphs(const Value& level, const Value& sources,
                                  std::vector<std::string>& out);

}  // namespace qv
