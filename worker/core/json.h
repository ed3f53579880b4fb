// JSON text: one reader that builds Values, one writer with the layouts the documents need.
#pragma once

#include <string>
#include <string_view>

#include "worker/core/json_reader.h"  // parse_json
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

// Writes `text` as a JSON string literal (quotes included) with the given ASCII rule. A lone
// surrogate kept by the reader (its 3-byte form, see json_reader.h) is written as the `\udxxx`
// escape it was read from in either rule: it has no UTF-8 form, and the escape is valid JSON.
// Raises ValueError for any other byte sequence that is not UTF-8.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);

}  // namespace qv
