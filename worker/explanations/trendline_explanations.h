// The explanations of the five-minute trendline rays: rising support and falling resistance, each
// with its anchors, later touches, break or provisional note, volume evidence and rules.
//
// Pure functions of their arguments; a missing key fails with KeyError, a `state` that is not text
// with TypeError.
#pragma once

#include <string>

#include "worker/core/value.h"

namespace qv {

// The explanation of a five-minute rising support ray (paragraphs joined with "\n\n"); a level of
// kind "descending_resistance" is handed to descending_explanation.
std::string ascending_explanation(const Value& level);
// The explanation of a falling resistance ray; does not look at `kind`.
std::string descending_explanation(const Value& level);

}  // namespace qv
