// The call shape that every chart reader takes: run one named tool with a record of arguments and
// get its decoded answer. The MCP client and the pane client both offer it, so a reader can be
// driven by either, or by a recording fake in tests.
#pragma once

#include <string_view>

#include "worker/core/value.h"

namespace qv {

class ChartClient {
 public:
  virtual ~ChartClient();
  // Runs tool `name` with `arguments` (an object) and returns its decoded answer. Failures are
  // RuntimeError (chart conditions) or ValueError (invalid arguments).
  virtual Value call(std::string_view name, const Value& arguments) = 0;
};

}  // namespace qv
