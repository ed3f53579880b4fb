#include "worker/core/numbers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "worker/core/errors.h"
#include "worker/core/utf8.h"

namespace qv {

namespace {

// snprintf with one precision argument and one double, into a string of any length.
std::string print_double(const char* format, int precision, double value) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, format, precision, value);
  if (n < 0) throw ValueError("cannot format number");
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), format, precision, value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

void check_precision(int precision) {
  if (precision < 0) throw ValueError("negative precision in number format");
}

// Python prints every NaN as "nan" whatever its sign bit; the C library writes "-nan" for a
// negative one.
std::string nonfinite(double value, bool plus) {
  if (std::isnan(value)) return plus ? "+nan" : "nan";
  if (value < 0) return "-inf";
  return plus ? "+inf" : "inf";
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Non-ASCII characters that Python's str.isspace() accepts (Unicode 14).
bool unicode_space(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The digit of a non-ASCII Unicode decimal digit (category Nd, Unicode 14), or -1. Every such
// digit belongs to a run of ten starting at one of these zeros.
int unicode_decimal(char32_t cp) {
  static constexpr std::array<char32_t, 65> zeros = {
      0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
      0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,
      0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,
      0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0,
      0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950,
      0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC,
      0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};
  for (char32_t zero : zeros)
    if (cp >= zero && cp < zero + 10) return static_cast<int>(cp - zero);
  return -1;
}

// Non-ASCII characters Python's repr escapes: categories Cc, Cf, Zs, Zl, Zp, Co, Cs (Unicode 14).
bool unicode_unprintable(char32_t cp) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 27> ranges = {{
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
  }};
  for (const auto& [lo, hi] : ranges)
    if (cp >= lo && cp <= hi) return true;
  return false;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Reads an unsigned decimal literal that has already been checked against the grammar. from_chars
// rounds correctly but reports a value beyond the double range without giving it; Python then
// gives an infinity (too large) or zero (too small), which the position of the first significant
// digit decides.
double read_decimal(std::string_view body) {
  double value = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
  if (res.ec == std::errc()) return value;
  std::size_t i = 0;
  long long position = 0;  // decimal exponent of the first significant digit, plus one
  bool seen = false;
  bool after_point = false;
  for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
    const char c = body[i];
    if (c == '.') {
      after_point = true;
    } else if (!seen && c == '0') {
      if (after_point) --position;
    } else if (!seen) {
      seen = true;
      if (!after_point) ++position;
    } else if (!after_point) {
      ++position;
    }
  }
  long long exponent = 0;
  if (i < body.size()) {
    ++i;
    bool negative = false;
    if (body[i] == '+' || body[i] == '-') negative = body[i++] == '-';
    for (; i < body.size(); ++i)
      if (exponent < 1000000000) exponent = exponent * 10 + (body[i] - '0');
    if (negative) exponent = -exponent;
  }
  return exponent + position > 0 ? HUGE_VAL : 0.0;
}

}  // namespace

char* write_py_repr(char* out, double value) noexcept {
  if (std::isnan(value)) return std::copy_n("nan", 3, out);
  if (std::isinf(value)) return value > 0 ? std::copy_n("inf", 3, out) : std::copy_n("-inf", 4, out);
  if (value == 0) return std::signbit(value) ? std::copy_n("-0.0", 4, out) : std::copy_n("0.0", 3, out);

  // Shortest round-trip digits in scientific form: "[-]d[.ddd]e[+-]xx[x]". Outside the fixed range
  // this is already Python's text (mantissa without ".0", exponent signed with at least two digits).
  char sci[32];
  const char* const end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e = end - 4;  // the 'e' of a two-digit exponent
  int exp10 = (e[2] - '0') * 10 + (e[3] - '0');
  if (*e != 'e') {
    --e;
    exp10 = (e[2] - '0') * 100 + exp10;
  }
  if (e[1] == '-') exp10 = -exp10;
  if (exp10 < -4 || exp10 >= 16) return std::copy(static_cast<const char*>(sci), end, out);

  const char* p = sci;
  if (*p == '-') *out++ = *p++;
  const char first_digit = *p;
  const char* rest = p + 1 == e ? e : p + 2;  // the digits after the point
  const int rest_len = static_cast<int>(e - rest);
  if (exp10 < 0) {
    // 0.000ddd
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -exp10 - 1, '0');
    *out++ = first_digit;
    return std::copy_n(rest, rest_len, out);
  }
  *out++ = first_digit;
  if (rest_len <= exp10) {
    // A whole value: every digit before the point, zeros up to it, then ".0".
    out = std::copy_n(rest, rest_len, out);
    out = std::fill_n(out, exp10 - rest_len, '0');
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  out = std::copy_n(rest, exp10, out);
  *out++ = '.';
  return std::copy(rest + exp10, e, out);
}

void append_py_repr(std::string& out, double value) {
  char buf[kPyReprMaxChars];
  out.append(buf, static_cast<std::size_t>(write_py_repr(buf, value) - buf));
}

std::string py_repr(double value) {
  char buf[kPyReprMaxChars];
  return std::string(buf, write_py_repr(buf, value));
}

std::string format_fixed(double value, int decimals) {
  check_precision(decimals);
  if (!std::isfinite(value)) return nonfinite(value, false);
  return print_double("%.*f", decimals, value);
}

std::string format_grouped(double value, int decimals) {
  std::string text = format_fixed(value, decimals);
  if (!std::isfinite(value)) return text;
  const std::size_t begin = text[0] == '-' ? 1 : 0;
  std::size_t end = text.find('.');
  if (end == std::string::npos) end = text.size();
  std::string out = text.substr(0, begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin && (end - i) % 3 == 0) out += ',';
    out += text[i];
  }
  out.append(text, end, std::string::npos);
  return out;
}

std::string format_percent(double fraction, int decimals) {
  // Python multiplies first and formats the product: 0.125 -> 12.5 -> "12%" (half to even).
  const double hundredfold = fraction * 100;
  return format_fixed(hundredfold, decimals) + "%";
}

std::string format_g(double value, int precision) {
  check_precision(precision);
  if (!std::isfinite(value)) return nonfinite(value, false);
  return print_double("%.*g", precision, value);
}

std::string format_signed(double value, int decimals) {
  check_precision(decimals);
  if (!std::isfinite(value)) return nonfinite(value, true);
  return print_double("%+.*f", decimals, value);
}

std::optional<double> parse_py_float(std::string_view text) {
  // Non-ASCII blanks become blanks and non-ASCII decimal digits their ASCII digits; any other
  // non-ASCII character makes the text invalid.
  std::string ascii;
  ascii.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    if (!next_code_point(text, i, cp)) return std::nullopt;
    if (cp < 0x80) {
      ascii += static_cast<char>(cp);
    } else if (unicode_space(cp)) {
      ascii += ' ';
    } else if (const int d = unicode_decimal(cp); d >= 0) {
      ascii += static_cast<char>('0' + d);
    } else {
      return std::nullopt;
    }
  }

  std::size_t first = 0;
  std::size_t last = ascii.size();
  while (first < last && ascii_space(ascii[first])) ++first;
  while (last > first && ascii_space(ascii[last - 1])) --last;

  // An underscore is allowed only with a digit on each side.
  std::string s;
  s.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    if (ascii[i] == '_') {
      if (i == first || !ascii_digit(ascii[i - 1]) || i + 1 == last || !ascii_digit(ascii[i + 1]))
        return std::nullopt;
      continue;
    }
    s += ascii[i];
  }

  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::string_view body = std::string_view(s).substr(i);
  if (body.empty()) return std::nullopt;

  double magnitude;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    magnitude = HUGE_VAL;
  } else if (equals_ignoring_case(body, "nan")) {
    magnitude = std::nan("");
  } else {
    // digits [. digits] | . digits, then optionally e [sign] digits.
    std::size_t j = 0;
    std::size_t mantissa_digits = 0;
    while (j < body.size() && ascii_digit(body[j])) ++j, ++mantissa_digits;
    if (j < body.size() && body[j] == '.') {
      ++j;
      while (j < body.size() && ascii_digit(body[j])) ++j, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
      ++j;
      if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
      std::size_t exponent_digits = 0;
      while (j < body.size() && ascii_digit(body[j])) ++j, ++exponent_digits;
      if (exponent_digits == 0) return std::nullopt;
    }
    if (j != body.size()) return std::nullopt;
    magnitude = read_decimal(body);
  }
  return negative ? -magnitude : magnitude;
}

double parse_py_float_or_throw(std::string_view text) {
  if (auto value = parse_py_float(text)) return *value;
  throw ValueError("could not convert string to float: " + py_repr_str(text));
}

std::string py_repr_str(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  char hex[16];
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    char32_t cp;
    // A lone surrogate a page text held (kept by the JSON reader) prints as Python prints it: \udxxx.
    if (!next_code_point_or_surrogate(text, i, cp)) {
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += hex;
      ++i;
      continue;
    }
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xFF && unicode_unprintable(cp))) {
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(cp));
      out += hex;
    } else if (cp > 0xFF && unicode_unprintable(cp)) {
      if (cp <= 0xFFFF)
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(hex, sizeof hex, "\\U%08x", static_cast<unsigned>(cp));
      out += hex;
    } else {
      out.append(text, start, i - start);
    }
  }
  out += quote;
  return out;
}

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr int kMaxRoundDecimals = 21;

constexpr u128 pow10_u128(int n) {
  u128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// A finite positive double as mantissa * 2^exponent with an integer mantissa.
void split(double d, std::uint64_t& mantissa, int& exponent) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0) {
    exponent = -1074;
  } else {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
}

// The sign of q / 10^decimals - (a + b) / 2 for positive doubles a and b, computed exactly. The
// callers keep every operand below 2^127 (q below 2^124 with a and b near q / 10^decimals).
int compare_to_midpoint(u128 q, int decimals, double a, double b) {
  std::uint64_t ma, mb;
  int ea, eb;
  split(a, ma, ea);
  split(b, mb, eb);
  const int e = std::min(ea, eb);
  const u128 sum = (u128{ma} << (ea - e)) + (u128{mb} << (eb - e));  // (a + b) = sum * 2^e
  // q / 10^d against sum * 2^(e-1): q * 2^(1-e) against sum * 10^d.
  u128 left = q;
  u128 right = sum * pow10_u128(decimals);
  if (e <= 1) left <<= (1 - e);
  else right <<= (e - 1);
  return left < right ? -1 : left > right ? 1 : 0;
}

bool even_mantissa(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return (bits & 1) == 0;
}

}  // namespace

double py_round(double value, int decimals) {
  if (decimals < 0 || decimals > kMaxRoundDecimals)
    throw ValueError("rounding supports 0 to 21 decimals");
  if (!std::isfinite(value) || value == 0.0) return value;
  // The exact binary value is m * 2^e; its multiple of 10^-d is q = m * 10^d / 2^-e rounded half
  // to even, in integers; the answer is the double nearest to q / 10^d.
  std::uint64_t m;
  int e;
  split(std::fabs(value), m, e);
  if (e >= 0) return value;  // a whole number already
  const int shift = -e;
  const u128 scaled = u128{m} * pow10_u128(decimals);  // below 2^53 * 10^21 < 2^123
  if (shift >= 124) return std::copysign(0.0, value);  // below half of the last decimal
  u128 q = scaled >> shift;
  const u128 rest = scaled - (q << shift);
  const u128 half = u128{1} << (shift - 1);
  if (rest > half || (rest == half && (q & 1) != 0)) ++q;

  double r;
  if (q < (u128{1} << 53) && decimals <= 22) {
    // Both operands are exact doubles, and the division rounds correctly.
    r = static_cast<double>(static_cast<std::uint64_t>(q)) / static_cast<double>(pow10_u128(decimals));
  } else {
    // Start near the answer and step to the nearest double, ties to the even mantissa.
    r = static_cast<double>(q) / static_cast<double>(pow10_u128(decimals));
    for (;;) {
      const double lower = std::nextafter(r, 0.0);
      if (lower > 0.0) {
        const int c = compare_to_midpoint(q, decimals, lower, r);
        if (c < 0 || (c == 0 && even_mantissa(lower))) {
          r = lower;
          continue;
        }
      }
      const double upper = std::nextafter(r, INFINITY);
      const int c = compare_to_midpoint(q, decimals, r, upper);
      if (c > 0 || (c == 0 && even_mantissa(upper))) {
        r = upper;
        continue;
      }
      break;
    }
  }
  return std::copysign(r, value);
}

std::string format_int(long long value) { return std::to_string(value); }

std::string seconds_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000);
  return py_repr(static_cast<double>(span.count()) / 1000.0);
}

}  // namespace qv
