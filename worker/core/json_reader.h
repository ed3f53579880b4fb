// The JSON reader: one pass over the text, building Values directly, for exactly the grammar
// Python's json.loads accepts.
#pragma once

#include <string_view>

#include "worker/core/value.h"

namespace qv {

// Parses one JSON text (surrounding white space and a leading UTF-8 byte order mark allowed).
// Accepts the non-finite literals NaN, Infinity and -Infinity that Python's writer produces (as
// values only: no string turns into one, and one where a key belongs is refused). Objects keep their
// key order; a repeated key keeps its first place and takes the last value. Integers that fit int64
// stay integers; larger ones become correctly rounded floats; a number beyond the float range is
// refused ("number overflow parsing '...'"), one below it reads as 0.0 (-0.0 with a minus sign).
// No number depends on the C library's locale.
//
// A lone UTF-16 surrogate escape (`"x\ud800y"`, as a page holds after a cut through a pair) is kept,
// as Python keeps it: inside the std::string it takes its generalised 3-byte form ED A0..BF 80..BF
// (as WTF-8 does), which no valid UTF-8 text contains, and the writer (append_json_string) turns
// it back into the same `\udxxx` escape. A properly paired escape becomes one 4-byte character; raw
// bytes ED A0..BF in the text stay invalid UTF-8 and are refused.
//
// Raises JSONDecodeError for malformed text, invalid UTF-8, a NUL byte anywhere ("NUL byte at offset
// N", whatever else is wrong), a control character in a string, or lists and objects nested more
// than 1000 deep. Other messages name the line and column (counted as nlohmann/json counts them,
// which the messages have always used) and what was read: "parse error at line 1, column 5: syntax
// error while parsing value - invalid literal; last read: '[tru]'" for "[tru]". The quote never
// cuts a character in two (it takes the whole character whose first byte showed the fault) and
// shows bytes that form no character as U+FFFD, so every message is valid UTF-8.
Value parse_json(std::string_view text);

}  // namespace qv
