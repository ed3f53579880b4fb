// Record reads and number texts that every explanation section shares. Internal to this folder:
// code elsewhere includes level_explanations.h or text_formats.h instead.
//
// Each read is checked: a wrong type fails with the Value's own TypeError, `unknown` with a KeyError
// that names the value it did not expect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "worker/catalog/level_catalog.h"
#include "worker/core/errors.h"
#include "worker/core/numbers.h"
#include "worker/core/value.h"
#include "worker/explanations/text_formats.h"

namespace qv::explanation_helpers {

// The paragraph list that the sections append to, in order.
using Paragraphs = std::vector<std::string>;

// The number a sentence needs; a bool is not one.
inline double number(const Value& v) { return v.as_number(); }

// Present and not null.
inline bool has(const Value& record, std::string_view key) {
  const Value* v = record.find(key);
  return v != nullptr && !v->is_null();
}

// Truthy value under `key`; a missing key counts as false.
inline bool truthy_at(const Value& record, std::string_view key) {
  const Value* v = record.find(key);
  return v != nullptr && v->truthy();
}

// A text value equal to `name`; any other type is simply not that kind.
inline bool is_kind(const Value& kind, std::string_view name) {
  return kind.is_string() && kind.as_string() == name;
}

// a - b with Python's promotion: two integers stay an integer.
inline Value difference(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return Value(a.as_int() - b.as_int());
  return Value(number(a) - number(b));
}

// "s" unless the count equals 1.
inline const char* plural(const Value& n) { return n == Value(1) ? "" : "s"; }

// A fraction as a whole percentage ("60%").
inline std::string percent(const Value& fraction) { return format_percent(number(fraction), 0); }

// Shares and dollars per minute, volumes: whole numbers with comma grouping.
inline std::string whole(const Value& v) { return format_grouped(number(v), 0); }

// A state, outcome or event kind that has no sentence: the whole explanation fails.
[[noreturn]] inline void unknown(const Value& key) { throw KeyError("'" + plain_text(key) + "'"); }

// The catalog item of a kind, or nullptr when the kind is not a catalog kind.
inline const Value* catalog_item(const Value& kind) {
  return kind.is_string() ? CATALOG().find(kind.as_string()) : nullptr;
}

}  // namespace qv::explanation_helpers
