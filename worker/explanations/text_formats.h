// The price, date and plain-value texts that every label, explanation and panel text shares.
//
// Every function here is pure. A value of the wrong type fails with TypeError, a non-finite price
// with ValueError; no fallback text is returned.
#pragma once

#include <string>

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

}  // namespace qv
