#include "worker/entry/glendry_command.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <ostream>
#include <string_view>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/process.h"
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

// The self-pipe of the stop signals: the handler writes a byte to its write end; the installer
// polls its read end, which stays readable from the first signal on.
int stop_write_fd = -1;
volatile sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  if (stop_signal == 0) stop_signal = signal;
  const char byte = 1;
  if (::write(stop_write_fd, &byte, 1) < 0) {
    // The pipe is full of earlier signals' bytes: it is readable already.
  }
  errno = saved;
}

// Creates the self-pipe and routes SIGINT and SIGTERM to it. Returns the read end.
int install_stop_handlers() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error(errno);
  stop_write_fd = fds[1];
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) throw os_error(errno);
    // A shell starts background jobs with the interrupt ignored; such a job must not be stopped
    // by it.
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) throw os_error(errno);
  }
  return fds[0];
}

}  // namespace

int glendry_main(const std::vector<std::string>& args,
                 const std::function<std::filesystem::path()>& root, std::ostream& out,
                 std::ostream& err) {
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
    const int stop_fd = install_stop_handlers();
    ensure_dependency(root(), out, {}, stop_fd);
  } catch (const std::exception& error) {
    out.flush();
    // A stop the user asked for is no failure to report: the line below says what happened.
    if (!(stop_signal != 0 && dynamic_cast<const Stopped*>(&error))) err << error_report(error);
    status = 1;
  }
  out.flush();
  if (stop_signal != 0) {
    const int signal = stop_signal;
    err << "glendry: stopped by SIG" << ::sigabbrev_np(signal) << "\n" << std::flush;
    return 128 + signal;
  }
  err.flush();
  if (status == 0 && !out.good()) return 1;
  return status;
}

}  // namespace qv
