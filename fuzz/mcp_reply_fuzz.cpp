// The MCP client's reading of one line of the server's output, on any bytes: the line is the reply
// to request 1, something to read past, or a failure of a worker error kind; a reply's result then
// goes through the decoding of a tool's payload. Nothing else may be thrown, and a result taken
// from a line is the same when its message is written out and read again. The one-pass decoder the
// client uses must give exactly what the two steps give: the same payload, or the same error kind
// and message.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/value.h"
#include "worker/startup/mcp_client.h"

namespace {

using qv::fuzz::require;

std::string text_of(const qv::Value& value) {
  return qv::to_json(value, {qv::JsonLayout::OneLine, true, true});
}

// A decode's outcome as one comparable text; only worker errors may leave a decode.
std::string outcome(const std::function<std::optional<qv::Value>()>& decode) {
  try {
    const std::optional<qv::Value> payload = decode();
    return payload ? "payload " + text_of(*payload) : "skip";
  } catch (const qv::Error& error) {
    return error.kind() + ": " + error.message();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = qv::fuzz::as_text(data, size);
  const std::string two_step = outcome([&]() -> std::optional<qv::Value> {
    const std::optional<qv::Value> result = qv::decode_reply_line(line, 1);
    if (!result) return std::nullopt;
    return qv::decode_tool_payload("ui_evaluate", *result);
  });
  const std::string one_pass =
      outcome([&] { return qv::decode_tool_reply(line, 1, "ui_evaluate"); });
  require(one_pass == two_step, "the one-pass decode differs from the two steps", line);

  std::optional<qv::Value> result;
  try {
    result = qv::decode_reply_line(line, 1);
  } catch (const qv::Error&) {
    return 0;
  }
  if (!result) return 0;

  const qv::Value message = qv::parse_json(line);
  const std::optional<qv::Value> again = qv::decode_reply_line(text_of(message), 1);
  require(again.has_value() && text_of(*again) == text_of(*result),
          "a reply written out and read again gives another result", line);

  try {
    const qv::Value payload = qv::decode_tool_payload("ui_evaluate", *result);
    const qv::Value* success = payload.is_object() ? payload.find("success") : nullptr;
    require(!success || *success != qv::Value(false), "a failed tool's payload was returned", line);
  } catch (const qv::Error&) {
  }
  return 0;
}
