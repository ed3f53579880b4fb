// Reading the worker's documents and the panel's own JSON files without trusting them: every
// accessor answers "absent" for a missing key or a value of another type, and numbers are
// range-checked before they become integers or times, so no document can cause undefined
// behaviour or an overflow.
//
// Documents cross threads (the feed reader decodes them, the main thread applies them), so they are
// plain values (nlohmann's ordered JSON) rather than the worker's shared records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::panel {

using Json = nlohmann::ordered_json;

// The member `key` of an object; nullptr when `doc` is no object or has no such key.
const Json* member(const Json& doc, std::string_view key);

// The member as text; absent when missing or not a string.
std::optional<std::string> text_member(const Json& doc, std::string_view key);

// A JSON number (integer or float, never a boolean) as a double.
std::optional<double> number_value(const Json& value);

// A JSON number with a whole value that fits a signed 64-bit integer: an integer of the document,
// or a float such as 2.0. A fraction, an out-of-range value (1e20), NaN or a boolean is absent.
std::optional<std::int64_t> integral_value(const Json& value);

// Epoch seconds usable as a moment: a number between the years 1 and 9999 (inclusive). Anything
// else (1e300, a text) is absent.
std::optional<double> epoch_seconds(const Json& value);

// Decodes one JSON text whose top level is an object or an array (as the platform's JSON reader
// does without options); anything else, or malformed text, is absent. A lone UTF-16 surrogate
// escape inside a string (which the worker writes for a chart text cut through a pair) is read as
// U+FFFD instead of failing the whole document.
std::optional<Json> parse_document(std::string_view text);

}  // namespace qv::panel
