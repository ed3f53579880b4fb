// Plain-language explanation of a drawn level, and the price and date texts that every label,
// explanation and panel text shares.
//
// Every function here is pure: it reads its arguments, never changes them and keeps nothing between
// calls. There is no fallback text: a record that lacks a key a sentence needs makes the whole call
// fail with that lookup's error (KeyError naming the key, TypeError for a value of the wrong type,
// ValueError for a non-finite number), and no partial text is returned.
#pragma once

#include <string>
#include <vector>

#include "worker/core/value.h"

namespace qv {

// "$", the whole part with thousands commas, ".", two to eight decimals (trailing zeros beyond the
// second dropped). Rounded at the eighth decimal, half to even on the exact binary value; a negative
// value keeps its minus sign after the dollar sign ("$-2.50", and "$-0.00" for a tiny negative).
// TypeError for a value that is not a number, ValueError for a non-finite one.
std::string money(const Value& value);
std::string money(double value);

// The New York calendar date of epoch seconds, "%m/%d/%Y". TypeError for a non-number.
std::string source_date(const Value& timestamp);
std::string source_date(double timestamp);

// The New York clock texts of the explanations (epoch seconds in, zone rules applied):
std::string clock(const Value& timestamp);         // "%H:%M ET"
std::string candle_time(const Value& timestamp);   // "%m/%d %H:%M ET"
std::string clock_seconds(const Value& timestamp); // "%H:%M:%S"

// Python's str() of a record value: the plain text form of counts, words and descriptions in the
// sentences ("3", "2.5", "None", a text as it stands).
std::string plain_text(const Value& value);

// ---- Fragments: the list-shaped pieces of the builder --------------------------------------

// The `kind` of every source, in order, duplicates kept.
std::vector<Value> source_kinds(const Value& sources);
// One line per support hold / rally failure, in list order.
std::vector<std::string> hold_lines(const Value& holds);
std::vector<std::string> failure_lines(const Value& failures);
// Both original edge times present and not null (0 counts as present).
bool has_original_gap_edges(const Value& corridor);
// Some source's price (the level's price when it has none) differs from `price` by more than 1e-09.
bool source_prices_differ(const Value& sources, const Value& price);

// ---- Intraday zone and trendline paragraphs ------------------------------------------------

// The volume paragraph of a support zone or failed-rally zone: lines joined with "\n".
std::string reaction_volume_explanation(const Value& level);
// The explanation of a five-minute rising support ray (paragraphs joined with "\n\n"); a level of
// kind "descending_resistance" is handed to descending_explanation.
std::string ascending_explanation(const Value& level);
// The explanation of a falling resistance ray; does not look at `kind`.
std::string descending_explanation(const Value& level);

// ---- The builder ---------------------------------------------------------------------------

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
