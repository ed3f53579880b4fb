/*
 * Tests for numbers.h against the texts and values Python gives, from fixed case tables (repr,
 * fixed, grouped, percent and signed formats, %g, float parsing, error quoting, seconds and
 * rounding) and from seeded random sweeps. Two plain reference helpers rebuild results the slow
 * way: py_repr_plain rearranges to_chars digits through strings, and py_round_through_text formats
 * with format_fixed and reads back with strtod. The buffer-based py_repr and the integer-based
 * py_round are then compared with them on edge values and on a million or more random doubles.
 * Fixed seeds make every random failure reproduce on each run.
 */
#include "worker/core/numbers.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "worker/core/errors.h"

namespace qv {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
// Negated NaNs in the tables check that a set sign bit never reaches the text, except where
// format_signed prints "+nan".
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Numbers, PyRepr) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},          {100.0, "100.0"},         {-0.0, "-0.0"},
      {0.0, "0.0"},          {1e-05, "1e-05"},         {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"},    {0.00012, "0.00012"},     {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},       {9999999999999998.0, "9999999999999998.0"},
      {1741968000.0, "1741968000.0"},                  {3.5000000000000004, "3.5000000000000004"},
      {-123.456, "-123.456"}, {1e100, "1e+100"},       {5e-324, "5e-324"},
      {kInf, "inf"},         {-kInf, "-inf"},          {kNaN, "nan"},
      {-kNaN, "nan"},
  };
  // Streaming the expected text names the failing case, since doubles like 0.1 and 1e-05 print
  // alike in gtest.
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.value), c.text) << c.text;
}

// The plain layout of Python's repr: shortest scientific digits, rearranged through strings.
std::string py_repr_plain(double value) {
  // Non-finite values and both zeros are settled first, as in write_py_repr, because to_chars
  // gives their digits in no shape the layout below handles.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto epos = sci.find('e');
  // atoi reads the signed exponent after 'e' whatever its digit count, so "e+02" and "e-308" both
  // parse.
  const int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string mantissa = sci.substr(0, epos);
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  // Only the significant digits are kept, e.g. "1.2345e+02" gives digits "12345" with exp10 2.
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  if (exp10 >= -4 && exp10 < 16) {
    // Example: 0.00012 is "1.2e-04", exp10 -4, so "0." plus three zeros plus "12" gives "0.00012".
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += digits;
    } else {
      // Digits before the point; for 100.0 ("1e+02") int_len is 3 with digits "1", so two zeros
      // are padded and ".0" added: "100.0".
      const std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        // For -123.456 the digits "123456" split at int_len 3 into "123.456".
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  // Outside the fixed range the mantissa loses its point when it has one digit ("1e+16"), and %02d
  // pads the exponent to two digits ("1e-05").
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp_text[16];
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
  out += exp_text;
  return out;
}

// Every form of py_repr (a string, written into a buffer, appended) equals the plain layout.
::testing::AssertionResult repr_matches_plain(double value) {
  const std::string want = py_repr_plain(value);
  char buf[kPyReprMaxChars + 8];
  // The '#' fill is a sentinel: the check below fails if write_py_repr writes past the returned
  // end or adds a terminating NUL.
  std::memset(buf, '#', sizeof buf);
  const char* const end = write_py_repr(buf, value);
  // The leading "x" proves append_py_repr adds to the string rather than replacing it.
  std::string appended = "x";
  append_py_repr(appended, value);
  const std::string written(static_cast<const char*>(buf), end);
  if (py_repr(value) == want && written == want && appended == "x" + want &&
      end <= buf + kPyReprMaxChars && *end == '#')
    return ::testing::AssertionSuccess();
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char hex[24];
  // The raw bit pattern in the failure message lets a random value be rebuilt exactly, even when
  // its repr is the wrong text.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  return ::testing::AssertionFailure() << "bits " << hex << ": plain " << want << ", py_repr "
                                       << py_repr(value) << ", written " << written << ", appended "
                                       << appended;
}

TEST(Numbers, PyReprMatchesThePlainLayout) {
  const double min_normal = std::numeric_limits<double>::min();
  const double max = std::numeric_limits<double>::max();
  // Edges sit at the ends of fixed notation, near 2^53, at the largest and smallest normal values,
  // in the subnormals and on values whose shortest digits are long.
  std::vector<double> edges = {
      0.0, -0.0, 1e-4, 1e-5, 9.9999e-5, 0.00012, 1.5e-05, 1e15, 1e16, 9999999999999998.0,
      999999999999999.9, 1e15 + 0.5, 0.1 + 0.2, 5e-324, 1e-310, 1e-100, 1e-10, 1e22, 1e23, 1e100, max,
      min_normal, std::nextafter(min_normal, 0.0), 1.0, 7.0, 100.0, 1741968000.0, 123456789012345.0,
      9007199254740992.0, 9007199254740994.0, 123.45, 187.23, 0.01, 0.5, 3.5000000000000004,
      123456789012345.6, 1.5e16, 2.5e-07, 0.000123456789012345678, kInf, -kInf, kNaN, -kNaN};
  // The neighbours on both sides of each boundary are the first values on either side of a
  // notation or digit-count change.
  for (double boundary : {1e-4, 1e-5, 1e15, 1e16, 1.0, 10.0})
    for (double toward : {0.0, kInf}) edges.push_back(std::nextafter(boundary, toward));
  const std::size_t count = edges.size();
  // Negating every entry doubles the list so each edge is also checked with a leading minus.
  for (std::size_t i = 0; i < count; ++i) edges.push_back(-edges[i]);
  for (double value : edges) EXPECT_TRUE(repr_matches_plain(value));

  std::mt19937_64 rng(20261216);
  std::uniform_int_distribution<std::uint64_t> any_bits;
  std::uniform_int_distribution<long long> cents(-10000000, 10000000);
  std::uniform_int_distribution<int> decimals(0, 8);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> binade(-20, 60);
  const double powers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  // ASSERT rather than EXPECT stops at the first mismatch instead of flooding a million-iteration
  // loop.
  for (int i = 0; i < 1000000; ++i) {
    // Any bit pattern: every exponent, subnormals and non-finite values included.
    double raw;
    const std::uint64_t bits = any_bits(rng);
    std::memcpy(&raw, &bits, sizeof raw);
    ASSERT_TRUE(repr_matches_plain(raw));
    // Prices, volumes and ratios as the documents hold them: decimals read from text, and
    // magnitudes around the ends of the fixed notation.
    ASSERT_TRUE(repr_matches_plain(static_cast<double>(cents(rng)) / powers[decimals(rng)]));
    // ldexp(unit, -20..60) spans roughly 2^-21 to 2^60, covering both the 1e-5 end (near 2^-17)
    // and the 1e16 end (near 2^53) of fixed notation.
    ASSERT_TRUE(repr_matches_plain(std::ldexp(unit(rng), binade(rng))));
  }
}

// Expected texts are Python's '%.Nf', format(x, ',.Nf'), format(x, '.N%') and '%+.Nf'. Rounding
// is half to even on the exact binary value: 0.125 is exact and goes down, 2.675 is slightly below
// and goes down, 0.29 * 100 is slightly below 29.
TEST(Numbers, FixedGroupedPercentSigned) {
  const struct {
    double value;
    int decimals;
    const char* fixed;
    const char* grouped;
    const char* percent;
    const char* sign;
  } cases[] = {
      {0.125, 2, "0.12", "0.12", "12.50%", "+0.12"},
      {2.675, 2, "2.67", "2.67", "267.50%", "+2.67"},
      {-1234.5, 2, "-1234.50", "-1,234.50", "-123450.00%", "-1234.50"},
      {1234567.891, 2, "1234567.89", "1,234,567.89", "123456789.10%", "+1234567.89"},
      {999.995, 2, "1000.00", "1,000.00", "99999.50%", "+1000.00"},
      {999999.5, 0, "1000000", "1,000,000", "99999950%", "+1000000"},
      {1e20, 2, "100000000000000000000.00", "100,000,000,000,000,000,000.00",
       "10000000000000000000000.00%", "+100000000000000000000.00"},
      {-0.001, 2, "-0.00", "-0.00", "-0.10%", "-0.00"},
      {0.5, 0, "0", "0", "50%", "+0"},
      {1.5, 0, "2", "2", "150%", "+2"},
      {2.5, 0, "2", "2", "250%", "+2"},
      {-999.5, 0, "-1000", "-1,000", "-99950%", "-1000"},
      {1000.0, 3, "1000.000", "1,000.000", "100000.000%", "+1000.000"},
      {-123456.0, 1, "-123456.0", "-123,456.0", "-12345600.0%", "-123456.0"},
      {0.0, 0, "0", "0", "0%", "+0"},
      {-0.0, 1, "-0.0", "-0.0", "-0.0%", "-0.0"},
      {kInf, 2, "inf", "inf", "inf%", "+inf"},
      {-kInf, 2, "-inf", "-inf", "-inf%", "-inf"},
      {-kNaN, 2, "nan", "nan", "nan%", "+nan"},
  };
  // The fixed text names the case because the value alone may print ambiguously.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixed);
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.fixed);
    EXPECT_EQ(format_grouped(c.value, c.decimals), c.grouped);
    EXPECT_EQ(format_percent(c.value, c.decimals), c.percent);
    EXPECT_EQ(format_signed(c.value, c.decimals), c.sign);
  }
  // Whole percentages as the explanations print fractions.
  EXPECT_EQ(format_percent(0.125, 0), "12%");
  EXPECT_EQ(format_percent(0.29, 0), "29%");
  EXPECT_EQ(format_percent(0.65, 0), "65%");
  EXPECT_EQ(format_percent(1.005, 1), "100.5%");
  EXPECT_EQ(format_percent(-0.125, 0), "-12%");
  EXPECT_EQ(format_signed(0.1, 4), "+0.1000");
  EXPECT_EQ(format_signed(-0.25, 4), "-0.2500");
  // Negative precision is refused rather than passed to snprintf, where "%.*f" would treat it as
  // the default.
  EXPECT_THROW(format_fixed(1.0, -1), ValueError);
}

TEST(Numbers, GeneralFormat) {
  const struct {
    double value;
    int precision;
    const char* text;
  } cases[] = {
      {0.0001, 6, "0.0001"},  {123456.0, 6, "123456"},    {1234567.0, 6, "1.23457e+06"},
      {1e-05, 6, "1e-05"},    {0.5, 6, "0.5"},            {100.0, 6, "100"},
      {2.5, 0, "2"},          {1.23456789, 3, "1.23"},    {-0.0, 6, "-0"},
      {1e16, 6, "1e+16"},     {0.000123456, 2, "0.00012"}, {1e100, 6, "1e+100"},
      {12345.678, 10, "12345.678"}, {kInf, 6, "inf"},     {-kInf, 6, "-inf"},
      {-kNaN, 6, "nan"},
  };
  // %g with precision 0 behaves as precision 1, so 2.5 gives "2" by half to even; -0.0 keeps its
  // sign as "-0".
  for (const auto& c : cases) EXPECT_EQ(format_g(c.value, c.precision), c.text) << c.text;
  // The call without a precision uses the default of 6 from numbers.h.
  EXPECT_EQ(format_g(1234567.0), "1.23457e+06");
}

TEST(Numbers, ParsePyFloatAccepts) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"1.5", 1.5},
      {"  -2.25\t\n", -2.25},
      {"\v\f\r+3", 3.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"00012", 12.0},
      {"1E+05", 100000.0},
      {"1e-3", 0.001},
      {"1_000.5", 1000.5},
      {"1.5_5", 1.55},
      {"1e1_0", 1e10},
      {"0.1", 0.1},
      {"2.4703282292062328e-324", 5e-324},      // rounds up to the smallest subnormal
      {"2.4703282292062327e-324", 0.0},         // rounds down to zero
      {"1e-500", 0.0},
      {"0.000000000000000000001e-400", 0.0},
      {"1.7976931348623158e308", 1.7976931348623157e308},
      {"1.7976931348623159e308", kInf},
      {"1e500", kInf},
      {"-1e500", -kInf},
      {"12345678901234567890e-10", 1234567890.1234567},
      {"0e999999999999999999999", 0.0},
      {"inf", kInf},
      {"-iNfInItY", -kInf},
      {"+Infinity", kInf},
      {"\xC2\xA0 1_0.5\xE3\x80\x80", 10.5},     // U+00A0 and U+3000 around the number
      {"\xC2\x85" "1\xE2\x80\xA8", 1.0},        // U+0085, U+2028
      {"\xD9\xA1\xD9\xA2", 12.0},               // Arabic-Indic digits
      {"\xD9\xA1.\xD9\xA2" "e\xD9\xA3", 1200.0},
      {"\xD9\xA1_\xD9\xA2", 12.0},
      {"\xEF\xBC\x97", 7.0},                    // fullwidth 7
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_py_float(c.text);
    // ASSERT ends the test on the first refused text, so the dereference below never touches an
    // empty optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.value);
  }
  // The sign is applied to the magnitude after reading, so "-0" and an underflowing "-1e-500" both
  // give negative zero.
  EXPECT_TRUE(std::signbit(*parse_py_float("-0")));
  EXPECT_TRUE(std::signbit(*parse_py_float("-1e-500")));
  EXPECT_TRUE(std::isnan(*parse_py_float("nan")));
  EXPECT_TRUE(std::isnan(*parse_py_float(" +NaN ")));
  // "-nan" is a NaN with its sign bit set, since negation flips the bit of the NaN magnitude.
  EXPECT_TRUE(std::signbit(*parse_py_float("-nan")));
}

TEST(Numbers, ParsePyFloatRefuses) {
  const char* cases[] = {
      "",      " ",      "\x1c" "1", "1_",     "_1",     "1__0",   "1_.5",    "1._5",
      "1_e5",  "1e_5",   "1e5_",     "in_f",   "0x10",   "0X1p3",  "nan(1)",  "infinit",
      "infinityy", "+-1", "--1",     "1e",     "1e+",    ".",      "e5",      ".e5",
      "1 2",   "1,000",  "\xC2\xA0_12", "1\xC2\xA0_2", "1\xE2\x80\x8B", "\xC3\xA9",
      "1\xC3",  // truncated UTF-8
      "\xD9",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_py_float(c).has_value()) << c;
  // The embedded NUL needs an explicit length; as a C string the text would end after "1" and
  // parse.
  EXPECT_FALSE(parse_py_float(std::string("1\0", 2)).has_value());
}

TEST(Numbers, ParseErrorQuotesTheTextAsPython) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"abc", "could not convert string to float: 'abc'"},
      {" x ", "could not convert string to float: ' x '"},
      {"", "could not convert string to float: ''"},
      {"it's", "could not convert string to float: \"it's\""},
      {"a\"b'c", "could not convert string to float: 'a\"b\\'c'"},
      {"a\\b\n\r\t", "could not convert string to float: 'a\\\\b\\n\\r\\t'"},
      {std::string("1\0\x1c\x7f", 4), "could not convert string to float: '1\\x00\\x1c\\x7f'"},
      {"\xC3\xA9\xC2\xA0\xE2\x80\x8B\xF0\x9F\x98\x80\xE2\x80\xA8",
       "could not convert string to float: '\xC3\xA9\\xa0\\u200b\xF0\x9F\x98\x80\\u2028'"},
      {"\xF3\xB0\x80\x80", "could not convert string to float: '\\U000f0000'"},
      {"x\xFF", "could not convert string to float: 'x\\xff'"},
  };
  for (const auto& c : cases) {
    // The try/catch fails the case when nothing is thrown and compares the whole message, prefix
    // and Python-style quoting included.
    try {
      parse_py_float_or_throw(c.text);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A valid text comes back as its value, with the surrounding blanks ignored.
  EXPECT_EQ(parse_py_float_or_throw(" 2.5 "), 2.5);
}

TEST(Numbers, SecondsTextPrintsTheSecondsAsGiven) {
  using std::chrono::milliseconds;
  const std::pair<long long, const char*> cases[] = {
      {120000, "120"}, {0, "0"}, {1500, "1.5"}, {1234, "1.234"}, {1, "0.001"}, {1234567, "1234.567"}};
  for (const auto& [ms, text] : cases) {
    SCOPED_TRACE(text);
    // Whole seconds print as integers; otherwise the milliseconds over 1000 print as a float repr,
    // e.g. 1234 gives "1.234".
    EXPECT_EQ(seconds_text(milliseconds(ms)), text);
  }
}

TEST(Numbers, PyRoundIsHalfEvenOnTheExactBinaryValue) {
  struct Case {
    double value, rounded;
  };
  // 2.0625 is an exact tie (even digit kept); 1.2345, 2.0635 and 0.1235 lie just below their ties
  // and 0.0005 just above, where scaling by 1000 first would round the wrong way.
  const Case cases[] = {{2.0625, 2.062}, {1.2345, 1.234}, {2.0635, 2.063}, {0.1235, 0.123},
                        {0.0005, 0.001}, {1.0005, 1.0},   {10.014663, 10.015}, {-2.0625, -2.062},
                        {3.0, 3.0},      {1e300, 1e300}};
  // The input's repr in the message shows the exact double whose tie went the wrong way.
  for (const Case& c : cases) EXPECT_EQ(py_round(c.value, 3), c.rounded) << py_repr(c.value);
  // A non-finite value is returned unchanged before any integer work.
  EXPECT_TRUE(std::isinf(py_round(INFINITY, 3)));
}

// The plain rule: print the exact binary value with correct rounding, ties to even, and read the
// digits back as the nearest double.
double py_round_through_text(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // The reference route: "%.*f" rounds the exact binary value half to even and strtod reads the
  // nearest double, which py_round must match without formatting.
  return std::strtod(format_fixed(value, decimals).c_str(), nullptr);
}

TEST(Numbers, PyRoundMatchesRoundingThroughText) {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<std::uint64_t> any_bits;
  std::uniform_int_distribution<int> digits(0, 21);
  std::uniform_int_distribution<long long> thousandths(-20000000, 20000000);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> binade(-40, 60);
  const auto check = [](double value, int decimals) {
    const double fast = py_round(value, decimals);
    const double text = py_round_through_text(value, decimals);
    // memcmp compares bits, so a 0.0 against -0.0 mismatch also fails; plain == would accept it.
    ASSERT_EQ(std::memcmp(&fast, &text, sizeof fast), 0)
        << py_repr(value) << " to " << decimals << ": " << py_repr(fast) << " vs " << py_repr(text);
  };
  for (int i = 0; i < 50000; ++i) {
    // Prices and ratios at and next to the ties of the third decimal (k/2000, k odd, is a tie).
    const double tie = static_cast<double>(thousandths(rng) * 2 + 1) / 2000.0;
    for (double v : {tie, std::nextafter(tie, 0.0), std::nextafter(tie, INFINITY)}) check(v, 3);
    // Any magnitude a chart, a ratio or an error of arithmetic can give, at any supported precision.
    const double scaled = std::ldexp(unit(rng), binade(rng));
    check(scaled, 3);
    check(-scaled, digits(rng));
    double raw;
    const std::uint64_t bits = any_bits(rng);
    std::memcpy(&raw, &bits, sizeof raw);
    // Only finite random bit patterns are checked; every seventh takes a random precision, the
    // rest take three decimals.
    if (std::isfinite(raw)) check(raw, i % 7 == 0 ? digits(rng) : 3);
  }
  // Exact ties of every precision (x.5 at the last decimal in binary: multiples of 2^-k).
  for (int k = 1; k <= 60; ++k)
    for (int d = 0; d <= 21; ++d) check(std::ldexp(3.0, -k), d), check(std::ldexp(12345.0, -k), d);
  // 2^52 - 0.5 has mantissa 2^53 - 1 and a one-bit shift: q is 2^52 - 1, odd, with the rest
  // exactly half, so it rounds up to 4503599627370496.
  check(4503599627370495.5, 0);
  // 2^53 - 1 already has a binary exponent of zero, so it returns as a whole number before any
  // scaling.
  check(9007199254740991.0, 21);
  // The smallest subnormal needs a shift of 1074, far past 124, so it takes the signed-zero path.
  check(5e-324, 21);
  // Both ends of the 0 to 21 range are enforced with ValueError.
  EXPECT_THROW(py_round(1.5, -1), ValueError);
  EXPECT_THROW(py_round(1.5, 22), ValueError);
}

// Texts from the page quoted in messages: a lone surrogate the JSON reader kept prints as Python
// prints it, other bytes that are not UTF-8 as \xNN.
TEST(Numbers, PyReprStrOfPageTexts) {
  EXPECT_EQ(py_repr_str("x\xED\xA0\x80y"), "'x\\ud800y'");
  EXPECT_EQ(py_repr_str("\xED\xBF\xBF\xF0\x9F\x93\x88"), "'\\udfff\xF0\x9F\x93\x88'");
  // Bytes of an incomplete sequence are not a surrogate, so each prints as \xNN, as does the stray
  // 0xFF.
  EXPECT_EQ(py_repr_str("a\xED\xA0" "b\xff"), "'a\\xed\\xa0b\\xff'");
}

}  // namespace
}  // namespace qv
