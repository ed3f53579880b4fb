// The MCP client's reading of one line of the server's output, on any bytes: the line is the reply
// to request 1, something to read past, or a failure of a worker error kind; a reply's result then
// goes through the decoding of a tool's payload. Nothing else may be thrown, and a result taken
// from a line is the same when its message is written out and read again.
#include <cstddef>
#include <cstdint>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = qv::fuzz::as_text(data, size);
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
