// Number text as the worker's documents and sentences print it. Everything goes through
// snprintf in the "C" locale, which rounds correctly and half to even on the exact binary value,
// as Python's formatting does.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Python's repr of a float: the shortest text that reads back to the same double, fixed notation
// for decimal exponents -4..15 with ".0" on whole values, otherwise "1e-05" / "1e+16" form;
// "inf", "-inf", "nan" for non-finite values; "-0.0" keeps its sign.
std::string py_repr(double value);

// The most characters py_repr gives ("-1.7976931348623157e+308" has 24).
inline constexpr std::size_t kPyReprMaxChars = 24;

// Writes py_repr(value) at `first`, which must have room for kPyReprMaxChars characters, without
// allocating; returns the end of the text written (no terminating NUL).
char* write_py_repr(char* first, double value) noexcept;

// Appends py_repr(value) to `out`.
void append_py_repr(std::string& out, double value);

// "%.<decimals>f".
std::string format_fixed(double value, int decimals);

// Python's round(value, decimals): correctly rounded on the exact binary value with ties to the
// even digit (2.0625 gives 2.062; 1.2345 gives 1.234 because its double lies below the tie).
// Non-finite values come back unchanged. Never scale by a power of ten first. Computed in integers
// on the binary value (no text is formatted or read); `decimals` from 0 to 21, else ValueError.
double py_round(double value, int decimals);

// Python's format(value, ",.<decimals>f"): fixed decimals with commas between thousands
// ("-1,234.50").
std::string format_grouped(double value, int decimals);

// Python's format(fraction, ".<decimals>%"): the fraction times 100 in fixed notation, then "%".
std::string format_percent(double fraction, int decimals);

// Python's "%g" / format(value, "g") with the given precision (default 6).
std::string format_g(double value, int precision = 6);

// Python's "%+.<decimals>f": an explicit sign on every value.
std::string format_signed(double value, int decimals);

// Python's float(text) on UTF-8 text: surrounding white space ignored (ASCII " \t\n\r\v\f" and
// Unicode blanks such as U+00A0), optional sign, decimal or exponent form, underscores only between
// digits, Unicode decimal digits read as their ASCII digits, "inf"/"infinity"/"nan" in any letter
// case; no hex. Too large values give an infinity, too small ones zero. Returns nullopt when the
// text is not a number (invalid UTF-8 included).
std::optional<double> parse_py_float(std::string_view text);

// As parse_py_float, but raises ValueError "could not convert string to float: " followed by
// py_repr_str(text), e.g. "could not convert string to float: 'abc'".
double parse_py_float_or_throw(std::string_view text);

// Python's repr of a str given as UTF-8, as error messages quote texts: single quotes unless the
// text holds ' and no ", backslash escapes for \\ \n \r \t and the quote, \xNN / \uNNNN /
// \UNNNNNNNN for control, format, separator, private-use and blank characters (U+00A0, U+2028 ...);
// other characters as they are (unassigned code points count as printable here). A lone surrogate
// kept by the JSON reader (see json_reader.h) prints as \udxxx; other bytes that are not valid UTF-8
// print as \xNN.
std::string py_repr_str(std::string_view text);

// A span in seconds as Python prints the number of seconds it was given: whole seconds as an
// integer ("120"), anything else as the float's repr ("1.5", "0.001").
std::string seconds_text(std::chrono::milliseconds span);

// Python's str(int) / repr of a value already known to be integral.
std::string format_int(long long value);

}  // namespace qv
