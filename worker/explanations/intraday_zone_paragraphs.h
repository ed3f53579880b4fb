// The paragraphs of the one-minute intraday zones: a support zone built from confirmed holds and
// a failed-rally ceiling built from confirmed rejections, with the volume evidence of their tests.
//
// Pure functions of their arguments; a missing key fails with KeyError, a value of the wrong type
// with TypeError, and no partial text is returned.
#pragma once

#include <string>
#include <vector>

#include "worker/core/value.h"

namespace qv {

// One line per support hold / rally failure, in list order.
std::vector<std::string> hold_lines(const Value& holds);
std::vector<std::string> failure_lines(const Value& failures);

// The volume paragraph of a support zone or failed-rally zone: lines joined with "\n". The tests
// are the zone's `holds` when present (even empty), else its `failures`.
std::string reaction_volume_explanation(const Value& level);

// Appends the paragraphs of a support zone: bounds, hold lines and the detector's rules.
void support_zone_paragraphs(const Value& level, std::vector<std::string>& out);

// Appends the paragraphs of a failed-rally ceiling: bounds, failure lines, rules and its state.
void failed_rally_paragraphs(const Value& level, std::vector<std::string>& out);

}  // namespace qv
