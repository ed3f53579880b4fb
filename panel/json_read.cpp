#include "panel/json_read.h"

#include <cmath>

namespace qv::panel {

const Json* member(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& doc, std::string_view key) {
  const Json* v = member(doc, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> number_value(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return static_cast<double>(value.get<std::int64_t>());
  }
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::optional<std::int64_t> integral_value(const Json& value) {
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is exactly representable; every double below it and at or above -2^63 converts.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> epoch_seconds(const Json& value) {
  const std::optional<double> d = number_value(value);
  // 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z: every moment the calendar code can name.
  if (!d || *d < -62135596800.0 || *d > 253402300799.0) return std::nullopt;
  return d;
}

namespace {

// The value of the four hex digits at text[at], or -1 when there are not four.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The worker keeps a lone UTF-16 surrogate of a chart text (a drawing's label cut through a pair)
// and writes it back as its escape, which nlohmann refuses: the whole feed line or Draw result
// would be lost for one character. Each such escape inside a string becomes U+FFFD, which a label
// can show; a valid pair, an escaped backslash before "u" and everything outside strings stay as
// they are. `fixed` receives the new text only when something was replaced.
bool replace_lone_surrogates(std::string_view text, std::string& fixed) {
  bool in_string = false;
  bool replaced = false;
  std::size_t copied = 0;  // text before this is in `fixed` already
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (!in_string || c != '\\') {
      ++i;
      continue;
    }
    const int unit = i + 1 < text.size() && text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
    if (is_high_surrogate(unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        is_low_surrogate(hex4(text, i + 8))) {
      i += 12;
      continue;
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (!replaced) fixed.reserve(text.size());
      fixed.append(text.substr(copied, i - copied));
      fixed += "\\ufffd";
      replaced = true;
      i += 6;
      copied = i;
      continue;
    }
    i += 2;  // any other escape: the backslash and the character after it
  }
  if (replaced) fixed.append(text.substr(copied));
  return replaced;
}

}  // namespace

std::optional<Json> parse_document(std::string_view text) {
  std::string fixed;
  if (replace_lone_surrogates(text, fixed)) text = fixed;
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_array())) return std::nullopt;
  return doc;
}

}  // namespace qv::panel
