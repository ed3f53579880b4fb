// Python-style number text on any bytes: parse_py_float never fails other than by saying "not a
// number", agrees with strtod on plain decimal text, and py_repr of every double (the parsed one and
// the input's first eight bytes taken as one) reads back to the same double, bit for bit. The
// rounding and formatting helpers take every double without failing, and py_round agrees with the
// fixed-decimals text it must equal.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "worker/core/numbers.h"

namespace {

using qv::fuzz::require;

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// [+-]digits[.digits][(e|E)[+-]digits] with at least one digit before or after the point: the
// form in which Python's float() and strtod read the same number.
bool plain_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

void check_repr(double d, std::string_view input) {
  const std::string repr = qv::py_repr(d);
  const std::optional<double> back = qv::parse_py_float(repr);
  require(back.has_value(), "py_repr gave text that does not read as a number", input);
  require(same_double(*back, d), "py_repr does not read back to the same double", input);
  if (std::isfinite(d)) {
    require(same_double(std::strtod(repr.c_str(), nullptr), d), "strtod reads py_repr differently",
            input);
    require(repr.find_first_not_of("0123456789.e+-") == std::string::npos,
            "py_repr holds a character outside a number", input);
  }
  for (int decimals = 0; decimals <= 6; decimals += 3) {
    const double rounded = qv::py_round(d, decimals);
    if (std::isfinite(d))
      require(same_double(rounded, std::strtod(qv::format_fixed(d, decimals).c_str(), nullptr)),
              "py_round differs from the fixed-decimals text", input);
    (void)qv::format_grouped(d, decimals);
    (void)qv::format_signed(d, decimals);
  }
  (void)qv::format_g(d);
  (void)qv::format_percent(d, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qv::fuzz::as_text(data, size);
  if (size >= sizeof(double)) {
    double raw;
    std::memcpy(&raw, data, sizeof raw);
    check_repr(raw, text.substr(0, sizeof raw));
  }
  const std::optional<double> parsed = qv::parse_py_float(text);
  if (plain_decimal(text)) {
    require(parsed.has_value(), "a plain decimal was refused", text);
    const std::string copy(text);
    require(same_double(*parsed, std::strtod(copy.c_str(), nullptr)),
            "a plain decimal reads differently from strtod", text);
  }
  if (parsed) {
    check_repr(*parsed, text);
  } else {
    bool threw = false;
    try {
      (void)qv::parse_py_float_or_throw(text);
    } catch (const std::exception& error) {
      threw = std::string_view(error.what()).starts_with("could not convert string to float: ");
    }
    require(threw, "parse_py_float_or_throw did not refuse what parse_py_float refuses", text);
  }
  return 0;
}
