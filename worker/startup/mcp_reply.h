// Decoding the MCP server's reply lines. A tool's answer is a JSON text carried inside a JSON string
// of the reply (result.content[i].text), so a plain decode reads the payload twice: once as a string
// of the reply, once as JSON. decode_tool_reply reads it once: it finds the payload string in the
// line, unescapes it straight into one buffer and hands that to the JSON reader, while the small
// rest of the reply is read on its own. Anything unusual about a line (escaped keys, repeated keys,
// lone surrogates, malformed text) takes the plain two-step road, so results and every error kind
// and message are exactly those of decode_reply_line followed by decode_tool_payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "worker/core/value.h"

namespace qv {

// The text of a JSON value inside an error message: a text as it stands, anything else as one line
// of JSON (texts inside it unescaped where JSON allows).
std::string value_text(const Value& value);

// One line of the server's standard output as the reply to request `expected_id`: nullopt for a
// line that is not that reply (a notification, a stale reply, any other message), the reply's
// `result` when it has one. A line that is not JSON fails with JSONDecodeError; the reply's `error`
// is a RuntimeError with value_text of it; a reply with neither names the request.
std::optional<Value> decode_reply_line(std::string_view line, std::int64_t expected_id);

// The payload of a `tools/call` result of tool `name`: the JSON text of its first "text" content
// item, decoded. A result flagged `isError`, or whose payload has "success": false, is a
// RuntimeError with value_text of the payload; a result without content, an item without type or
// no text item are RuntimeErrors naming the tool.
Value decode_tool_payload(std::string_view name, const Value& result);

// decode_reply_line and then, for the reply, decode_tool_payload, in one pass over the payload:
// nullopt for a line that is not the reply to `expected_id`, else the payload; the same results and
// errors as the two calls.
std::optional<Value> decode_tool_reply(std::string_view line, std::int64_t expected_id,
                                       std::string_view name);

}  // namespace qv
