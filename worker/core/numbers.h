// Number text as the worker's documents and sentences print it. Everything goes through
// snprintf in the "C" locale, which rounds correctly and half to even on the exact binary value,
// as Python's formatting does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Python's repr of a float: the shortest text that reads back to the same double, fixed notation
// for decimal exponents -4..15 with ".0" on whole values, otherwise "1e-05" / "1e+16" form;
// "inf", "-inf", "nan" for non-finite values; "-0.0" keeps its sign.
std::string py_repr(double value);

// "%.<decimals>f".
std::string format_fixed(double value, int decimals);

// Python's format(value, ",.<decimals>f"): fixed decimals with commas between thousands
// ("-1,234.50").
std::string format_grouped(double value, int decimals);

// Python's format(fraction, ".<decimals>%"): the fraction times 100 in fixed notation, then "%".
std::string format_percent(double fraction, int decimals);

// Python's "%g" / format(value, "g") with the given precision (default 6).
std::string format_g(double value, int precision = 6);

// Python's "%+.<decimals>f": an explicit sign on every value.
std::string format_signed(double value, int decimals);

// Python's float(text): surrounding white space ignored, optional sign, decimal or exponent form,
// underscores only between digits, "inf"/"infinity"/"nan" in any letter case; no hex. Returns
// nullopt when the text is not a number.
std::optional<double> parse_py_float(std::string_view text);

// As parse_py_float, but raises ValueError "could not convert string to float: '<text>'".
double parse_py_float_or_throw(std::string_view text);

// Python's str(int) / repr of a value already known to be integral.
std::string format_int(long long value);

}  // namespace qv
