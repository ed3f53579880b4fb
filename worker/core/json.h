// JSON text: one reader that builds Values, one writer with the layouts the documents need.
#pragma once

#include <string>
#include <string_view>

#include "worker/core/value.h"

namespace qv {

enum class JsonLayout {
  OneLine,  // ", " and ": " on one line: MCP messages, page-script literals, feed lines, catalog
  Indent2,  // indent 2 with ",\n" and ": ": documents, details and owned files
  Compact,  // "," and ":": the run archive
};

struct JsonWriteOptions {
  JsonLayout layout = JsonLayout::OneLine;
  // Non-ASCII (and 0x7F) as \uXXXX with lower-case hex and surrogate pairs; otherwise raw UTF-8.
  bool ensure_ascii = true;
  // Write NaN, Infinity and -Infinity; otherwise a non-finite float raises ValueError.
  bool allow_nan = false;
};

// Serialises `value`. Floats print as Python's repr, integers as integers, "/" is never escaped.
// Raises ValueError for a non-finite float (unless allowed) and for a text that is not UTF-8.
std::string to_json(const Value& value, const JsonWriteOptions& options = {});

// Shorthands for the common forms.
inline std::string json_line(const Value& v) { return to_json(v, {JsonLayout::OneLine, true, false}); }
inline std::string json_document(const Value& v) {
  return to_json(v, {JsonLayout::Indent2, true, false});
}

// Parses one JSON text (surrounding white space allowed). Accepts the non-finite literals NaN,
// Infinity and -Infinity that Python's writer produces. Objects keep their key order; a repeated key
// keeps its first place and takes the last value. Integers that fit int64 stay integers; larger ones
// become floats. Raises JSONDecodeError for malformed text, invalid UTF-8, a NUL byte anywhere, a
// non-finite literal where a key belongs, or lists and objects nested more than 1000 deep. Only the
// literals give non-finite floats: no string turns into one.
Value parse_json(std::string_view text);

// Writes `text` as a JSON string literal (quotes included) with the given ASCII rule.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);

}  // namespace qv
