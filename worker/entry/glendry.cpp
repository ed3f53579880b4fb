// glendry: installs the TradingView MCP server checkout that dependencies.lock.json pins into
// .local/dependencies of the source checkout this program was built from, or verifies the one that
// is already there. The worker's messages about a missing or changed managed checkout name it.
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "worker/core/errors.h"
#include "worker/startup/mcp_dependency.h"
#include "worker/startup/runtime_config.h"

namespace {

constexpr std::string_view kUsage =
    "usage: glendry [--use-pinned]\n"
    "\n"
    "Installs the TradingView MCP server pinned in dependencies.lock.json below\n"
    ".local/dependencies, or verifies the installed checkout.\n"
    "\n"
    "options:\n"
    "  --use-pinned  install the pinned checkout (the default; accepted for the worker's hint)\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--use-pinned") continue;
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << std::flush;
      return std::cout.good() ? 0 : 1;
    }
    std::cerr << kUsage << "glendry: error: unrecognized argument: " << arg << "\n";
    return 2;
  }
  try {
    qv::ensure_dependency(qv::runtime_root());
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << qv::error_report(error) << std::flush;
    return 1;
  }
  std::cout.flush();
  return std::cout.good() ? 0 : 1;
}
