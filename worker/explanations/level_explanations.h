// Plain-language explanation of a drawn level. The price and date texts that every label,
// explanation and panel text shares (`money`, `source_date`, `plain_text`) come with it from
// text_formats.h.
//
// Every function here is pure: it reads its arguments, never changes them and keeps nothing between
// calls. There is no fallback text: a record that lacks a key a sentence needs makes the whole call
// fail with that lookup's error (KeyError naming the key, TypeError for a value of the wrong type,
// ValueError for a non-finite number), and no partial text is returned.
#pragma once

#include <string>
#include <vector>

#include "worker/core/value.h"
#include "worker/explanations/text_formats.h"

namespace qv {

// The explanation of one drawn level: its paragraphs joined with "\n\n" (an empty paragraph stays
// in). `quote` is the Draw quote price, `sources` the level's label sources (a list), `context` the
// run's daily context or null.
std::string explain_level(const Value& level, const Value& quote, const Value& sources,
                          const Value& context = Value());

// The same paragraphs before they are joined.
std::vector<std::string> explanation_paragraphs(const Value& level, const Value& quote,
                                                const Value& sources,
                                                const Value& context = Value());

}  // namespace qv
