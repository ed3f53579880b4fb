#include "worker/explanations/text_formats.h"

#include <cmath>
#include <string_view>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/numbers.h"
#include "worker/core/ny_time.h"

namespace qv {

std::string plain_text(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return "None";
    case Value::Type::Bool: return value.as_bool() ? "True" : "False";
    case Value::Type::Int: return format_int(value.as_int());
    case Value::Type::Float: return py_repr(value.as_float());
    case Value::Type::String: return std::string(value.as_string());
    case Value::Type::List:
    case Value::Type::Object: return json_line(value);
  }
  return {};
}

namespace {

// A clock or date text of epoch seconds; a bool is not a time.
std::string ny_text(const Value& timestamp, std::string_view pattern) {
  return format_ny(timestamp.as_number(), pattern);
}

}  // namespace

std::string money(double value) {
  if (!std::isfinite(value)) throw ValueError("money() needs a finite number, got " + py_repr(value));
  const std::string fixed = format_grouped(value, 8);
  const auto point = fixed.find('.');
  std::string whole_part = fixed.substr(0, point);
  std::string decimals = fixed.substr(point + 1);
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  while (decimals.size() < 2) decimals += '0';
  return "$" + whole_part + "." + decimals;
}

std::string money(const Value& value) {
  // An integer goes through its double like any other number, so a price above 2**53 prints the
  // same digits whether it arrived as an integer or as a float.
  if (!value.is_number()) throw TypeError(std::string("money() needs a number, got ") + value.type_name());
  return money(value.as_number());
}

std::string source_date(double timestamp) { return format_ny(timestamp, "%m/%d/%Y"); }

std::string source_date(const Value& timestamp) {
  if (!timestamp.is_number())
    throw TypeError(std::string("source_date() needs epoch seconds, got ") + timestamp.type_name());
  return source_date(timestamp.as_number());
}

std::string clock(const Value& timestamp) { return ny_text(timestamp, "%H:%M ET"); }
std::string candle_time(const Value& timestamp) { return ny_text(timestamp, "%m/%d %H:%M ET"); }
std::string clock_seconds(const Value& timestamp) { return ny_text(timestamp, "%H:%M:%S"); }

}  // namespace qv
