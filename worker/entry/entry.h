// The worker executable's entry: command word check, bundle folders from the executable's own
// path, running the command and turning its outcome into the exit status and the error report.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "worker/core/command.h"
#include "worker/entry/commands.h"

namespace qv {

// Every path the entry derives is held to this many bytes including a terminating zero, so at most
// 1023 bytes of text; a longer path is a start-up failure, never a truncation.
inline constexpr std::size_t kEntryPathBuffer = 1024;

// Written to standard error when the first argument is missing or is not a command word.
inline constexpr std::string_view kUsageLine = "Expected a Quorvane worker command.\n";

struct BundleFolders {
  std::string executable;       // the executable's real path
  std::string contents;         // the bundle's Contents folder
  std::string resources;        // contents + "/Resources"
  std::string frameworks;       // contents + "/Frameworks"
  std::string runtime_archive;  // resources + "/runtime/lib/runtime.zip"
  // True when the executable lies in a Contents/MacOS folder: the worker runs as the bundle's
  // executable and the resources folder is its runtime root.
  bool in_bundle = false;
};

// Derives the bundle folders from the executable path `executable` (made absolute with every
// symbolic link resolved). Empty when the path cannot be resolved, when it has fewer than two
// folder levels, or when any derived location would not fit the 1024-byte buffers.
std::optional<BundleFolders> bundle_folders(const std::string& executable);

// The running executable's own path (/proc/self/exe), empty when it does not fit 1024 bytes.
std::optional<std::string> own_executable_path();

// Runs the worker: `args` is the full argument vector (element 0 the executable as invoked),
// `executable_path` asks for the executable's own path (only after the command word is checked),
// `commands` the command table. The command runs with its arguments, `out` and `err`, `env` and
// `stop_fd` as its context. `out` is flushed once the command returns; `err` receives the usage
// line and the error report. Before the command runs, the wall clock takes the simulated desktop's
// clock setting from `env` (apply_sim_clock_setting; a bad value is the command's ValueError,
// status 1). Returns the exit status.
int run_worker(const std::vector<std::string>& args,
               const std::function<std::optional<std::string>()>& executable_path,
               std::span<const Command> commands, std::ostream& out, std::ostream& err,
               Environ env = process_environment(), int stop_fd = -1);

// corvalt as its main() runs it: the running executable's own path and the worker's command table,
// with the given argument vector, streams, environment and stop descriptor. Tests run the real
// commands in-process through it; the bundle folders then come from the test program's own path.
int corvalt_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 Environ env, int stop_fd = -1);

}  // namespace qv
