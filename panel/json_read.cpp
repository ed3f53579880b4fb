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

std::optional<Json> parse_document(std::string_view text) {
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_array())) return std::nullopt;
  return doc;
}

}  // namespace qv::panel
