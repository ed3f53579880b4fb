#include "worker/entry/entry.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <ostream>
#include <utility>

#include "worker/core/errors.h"
#include "worker/core/stopping.h"
#include "worker/startup/runtime_config.h"

namespace qv {
namespace {

// Text that would not fit a 1024-byte buffer with its terminating zero byte.
bool too_long(const std::string& text) { return text.size() > kEntryPathBuffer - 1; }

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<BundleFolders> bundle_folders(const std::string& executable) {
  if (executable.empty() || too_long(executable)) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(executable.c_str(), nullptr),
                                                        &std::free);
  if (!resolved) return std::nullopt;
  BundleFolders folders;
  folders.executable = resolved.get();
  if (too_long(folders.executable)) return std::nullopt;

  // Cut at the last "/" twice: an executable in Contents/MacOS gives the Contents folder.
  const auto first = folders.executable.rfind('/');
  if (first == std::string::npos) return std::nullopt;
  const std::string macos = folders.executable.substr(0, first);
  const auto second = macos.rfind('/');
  if (second == std::string::npos || second == 0) return std::nullopt;
  folders.contents = macos.substr(0, second);

  folders.resources = folders.contents + "/Resources";
  folders.frameworks = folders.contents + "/Frameworks";
  // The bundle layout keeps a place for a runtime library archive below the resources folder.
  // Nothing reads it, but it is the deepest location the layout promises, and every promised
  // location must fit a path buffer of 1024 bytes, so it decides which install paths are too long.
  folders.runtime_archive = folders.resources + "/runtime/lib/runtime.zip";
  for (const std::string* location :
       {&folders.resources, &folders.frameworks, &folders.runtime_archive}) {
    if (too_long(*location)) return std::nullopt;
  }
  folders.in_bundle = base_name(macos) == "MacOS" && base_name(folders.contents) == "Contents";
  return folders;
}

std::optional<std::string> own_executable_path() {
  char buffer[kEntryPathBuffer];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink truncates silently: a result that fills the buffer did not fit with its zero byte.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

int run_worker(const std::vector<std::string>& args,
               const std::function<std::optional<std::string>()>& executable_path,
               std::span<const Command> commands, std::ostream& out, std::ostream& err,
               Environ env, int stop_fd) {
  // The command word first: without one nothing else happens, not even the path query.
  const Command* command = nullptr;
  if (args.size() >= 2) {
    for (const Command& c : commands) {
      if (c.word == args[1]) {
        command = &c;
        break;
      }
    }
  }
  if (!command) {
    err << kUsageLine << std::flush;
    return 2;
  }

  const std::optional<std::string> executable = executable_path();
  if (!executable) return 2;
  const std::optional<BundleFolders> folders = bundle_folders(*executable);
  if (!folders) return 2;
  // Fixed for the life of the process. Outside a bundle (a build tree) the runtime root falls back
  // to the source checkout the worker was built from.
  set_bundle_resources(folders->in_bundle ? std::optional<fs::path>(folders->resources)
                                          : std::nullopt);

  CommandContext context{std::vector<std::string>(args.begin() + 1, args.end()), out, err,
                         std::move(env), stop_fd};
  try {
    // Before the command touches anything, so a refused setting changes nothing.
    apply_sim_clock_setting(context.env);
    command->main(context);
  } catch (const ExitRequest& request) {
    out.flush();
    return request.status();
  } catch (const std::exception& error) {
    out.flush();
    err << error_report(error) << std::flush;
    return 1;
  } catch (...) {
    out.flush();
    err << "RuntimeError: unknown failure\n" << std::flush;
    return 1;
  }
  out.flush();
  return out.good() ? 0 : 1;
}

int corvalt_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 Environ env, int stop_fd) {
  return run_worker(args, &own_executable_path, worker_commands(), out, err, std::move(env),
                    stop_fd);
}

}  // namespace qv
