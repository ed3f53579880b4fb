#include "worker/startup/mcp_dependency.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/hashing.h"
#include "worker/core/json.h"
#include "worker/core/process.h"

namespace qv {
namespace {

constexpr std::string_view kGitHubPrefix = "https://github.com/";
constexpr std::string_view kPinMessage = "Cannot read the TradingView MCP dependency pin: ";

bool is_full_commit(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string short_commit(const DependencyPin& spec) { return spec.commit.substr(0, 12); }

// An outside program run to completion: argument vector only, the caller's environment, no input,
// its output passed through unless captured. A time-out or a stop ends the program's whole process
// group, so nothing it started keeps running after the installation has given up on it.
std::string run_program(std::vector<std::string> argv, std::optional<fs::path> cwd,
                        std::optional<std::chrono::milliseconds> timeout, bool capture,
                        int stop_fd) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.cwd = std::move(cwd);
  options.stdin_mode = Stream::discard;
  options.stdout_mode = capture ? Stream::pipe : Stream::inherit;
  options.stderr_mode = Stream::inherit;
  return run_checked(options, timeout, stop_fd);
}

}  // namespace

Value DependencyPin::to_value() const {
  return Value::object({{"repository", repository}, {"commit", commit}});
}

DependencyPin dependency_lock(const fs::path& root) {
  const fs::path path = root / "dependencies.lock.json";
  try {
    const Value lock = parse_json(read_text(path));
    const Value& pin = lock.at("tradingview_mcp");
    const Value& repository = pin.at("repository");
    const Value& commit = pin.at("commit");
    if (!repository.is_string() || !repository.as_string().starts_with(kGitHubPrefix))
      throw ValueError("Expected a GitHub HTTPS repository and a full commit SHA");
    if (!commit.is_string())
      throw TypeError(std::string("expected string or bytes-like object, got '") +
                      commit.type_name() + "'");
    // The commit must be the full id: a short or symbolic name could select another commit, and
    // neither value may ever be read as an option by git (the repository is an https:// address,
    // the commit hexadecimal digits only).
    if (!is_full_commit(commit.as_string()))
      throw ValueError("Expected a GitHub HTTPS repository and a full commit SHA");
    return DependencyPin{std::string(repository.as_string()), std::string(commit.as_string())};
  } catch (const std::exception& error) {
    throw ValueError(std::string(kPinMessage) + error.what(), std::current_exception());
  }
}

fs::path managed_mcp_root(const fs::path& root) { return managed_mcp_root(root, dependency_lock(root)); }

fs::path managed_mcp_root(const fs::path& root, const DependencyPin& spec) {
  return real_path(root) / ".local" / "dependencies" / ("tradingview-mcp-" + spec.commit);
}

Value installation_record(const fs::path& path, const DependencyPin& spec) {
  Value record = spec.to_value();
  record.set("package_lock_sha256", sha256_file_hex(path / "package-lock.json"));
  return record;
}

bool dependency_ready(const fs::path& path, const DependencyPin& spec) {
  try {
    if (!is_file(path / "src" / "server.js")) return false;
    if (!is_file(path / "node_modules" / ".package-lock.json")) return false;
    const Value marker = parse_json(read_text(path / std::string(READY_FILE)));
    return marker == installation_record(path, spec);
  } catch (const std::exception&) {
    return false;
  }
}

void verify_checkout(const fs::path& path, const DependencyPin& spec, int stop_fd) {
  const std::string head = run_program({"git", "-C", path.string(), "rev-parse", "HEAD"},
                                       std::nullopt, std::nullopt, true, stop_fd);
  const std::string status = run_program(
      {"git", "-C", path.string(), "status", "--porcelain", "--untracked-files=no"}, std::nullopt,
      std::nullopt, true, stop_fd);
  if (trimmed(head) != spec.commit || !trimmed(status).empty())
    throw RuntimeError("Managed MCP source has changed at " + path.string() +
                       ". Move that directory aside and rerun glendry; it will not be overwritten.");
}

void verify_node_dependencies(const fs::path& path, std::chrono::milliseconds timeout,
                              int stop_fd) {
  run_program({"node", "--input-type=module", "-e", std::string(NODE_PROBE_SCRIPT)}, path, timeout,
              false, stop_fd);
}

fs::path ensure_dependency(const fs::path& root) { return ensure_dependency(root, std::cout); }

fs::path ensure_dependency(const fs::path& root, std::ostream& out, const InstallTimeouts& timeouts,
                           int stop_fd) {
  const DependencyPin pin = dependency_lock(root);
  const fs::path target = managed_mcp_root(root, pin);

  // Whatever is at the target already is verified, never replaced.
  if (path_present(target)) {
    if (!dependency_ready(target, pin))
      throw RuntimeError("Managed MCP installation is incomplete at " + target.string() +
                         ". Move that directory aside and rerun glendry.");
    verify_checkout(target, pin, stop_fd);
    verify_node_dependencies(target, timeouts.node, stop_fd);
    out << "Using TradingView MCP " << short_commit(pin) << " (already installed).\n" << std::flush;
    return target;
  }

  const fs::path parent = target.parent_path();
  make_directories(parent);
  // Everything is built inside this folder beside the target and reaches the target in one rename;
  // the folder goes with all its contents however the installation ends.
  TemporaryDirectory work(parent, ".mcp-install-");
  const fs::path checkout = work.path() / "checkout";
  if (::mkdir(checkout.c_str(), 0777) != 0) throw os_error(errno, checkout.string());

  out << "Downloading TradingView MCP " << short_commit(pin) << "…\n" << std::flush;

  const std::string dir = checkout.string();
  run_program({"git", "init", "--quiet", dir}, std::nullopt, timeouts.git, false, stop_fd);
  run_program({"git", "-C", dir, "remote", "add", "origin", pin.repository}, std::nullopt,
              timeouts.git, false, stop_fd);
  run_program({"git", "-C", dir, "fetch", "--quiet", "--depth=1", "origin", pin.commit},
              std::nullopt, timeouts.fetch, false, stop_fd);
  run_program({"git", "-C", dir, "checkout", "--quiet", "--detach", "FETCH_HEAD"}, std::nullopt,
              timeouts.git, false, stop_fd);
  verify_checkout(checkout, pin, stop_fd);
  run_program({"npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--include=dev"},
              checkout, timeouts.npm, false, stop_fd);
  // npm must not have changed a tracked file of the pinned commit.
  verify_checkout(checkout, pin, stop_fd);
  verify_node_dependencies(checkout, timeouts.node, stop_fd);

  if (!is_file(checkout / "node_modules" / ".package-lock.json"))
    throw RuntimeError("npm did not create a complete dependency installation; rerun glendry.");

  replace_file(checkout / std::string(READY_FILE),
               json_document(installation_record(checkout, pin)) + "\n");

  // A stop asked for since the last program ended still leaves nothing installed.
  if (stop_requested(stop_fd)) throw Stopped("The installation was stopped.");
  // The checkout takes the target's name only if nothing has appeared there meanwhile, not even
  // an empty folder, which a plain rename would silently replace.
  if (::renameat2(AT_FDCWD, checkout.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    throw os_error(errno, target.string());

  work.remove();
  return target;
}

}  // namespace qv
