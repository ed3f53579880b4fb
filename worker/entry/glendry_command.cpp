/*
 * Parses glendry's arguments, then runs the pinned-dependency installation with interrupt and
 * terminate turned into a stop descriptor, and maps the outcome to an exit status. Help and
 * unknown arguments return before the root is asked for or any handler is installed.
 */
#include "worker/entry/glendry_command.h"

#include <cstring>
#include <exception>
#include <ostream>
#include <string_view>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/process.h"
#include "worker/core/stopping.h"
#include "worker/startup/mcp_dependency.h"

namespace qv {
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

int glendry_main(const std::vector<std::string>& args,
                 const std::function<std::filesystem::path()>& root, std::ostream& out,
                 std::ostream& err) {
  // Any number of --use-pinned is skipped. The first other argument decides the result: help gives
  // 0, or 1 if out failed, and anything else gives 2.
  for (const std::string& arg : args) {
    if (arg == "--use-pinned") continue;
    if (arg == "-h" || arg == "--help") {
      out << kUsage << std::flush;
      return out.good() ? 0 : 1;
    }
    err << kUsage << "glendry: error: unrecognized argument: " << arg << "\n" << std::flush;
    return 2;
  }
  int status = 0;
  try {
    const int stop_fd = install_stop_signals();
    ensure_dependency(root(), out, {}, stop_fd);
  } catch (const std::exception& error) {
    out.flush();
    // A stop the user asked for is no failure to report: the line below says what happened.
    if (!(stop_signal_received() != 0 && dynamic_cast<const Stopped*>(&error)))
      err << error_report(error);
    status = 1;
  }
  out.flush();
  // Checked even after a normal return, so a signal outranks every other result: SIGINT (2) gives
  // 130 and SIGTERM (15) gives 143.
  if (const int signal = stop_signal_received(); signal != 0) {
    err << "glendry: stopped by SIG" << ::sigabbrev_np(signal) << "\n" << std::flush;
    return 128 + signal;
  }
  err.flush();
  // A failed write of progress output turns an otherwise successful run into status 1.
  if (status == 0 && !out.good()) return 1;
  return status;
}

}  // namespace qv
