// The managed checkout of the TradingView MCP server: the pin that fixes its repository and commit
// (dependencies.lock.json in the runtime root), where the checkout lies, the ready marker that says
// an installation is complete, the checks that it still matches its pin, and the installation
// itself (ensure_dependency, run by the glendry installer, never by a worker command).
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "worker/core/value.h"

namespace qv {

namespace fs = std::filesystem;

// The pinned repository and commit, copied from the lock file's `tradingview_mcp` object.
struct DependencyPin {
  std::string repository;  // begins with "https://github.com/"
  std::string commit;      // 40 lower-case hexadecimal digits

  // {"repository": ..., "commit": ...} in that order.
  Value to_value() const;
};

// Name of the ready marker at the top of a managed checkout.
inline constexpr std::string_view READY_FILE = ".tarnwick-ready.json";

// What `verify_node_dependencies` has node run inside a checkout: the server's packages must load.
inline constexpr std::string_view NODE_PROBE_SCRIPT =
    "await import('@modelcontextprotocol/sdk/server/mcp.js'); "
    "await import('chrome-remote-interface'); await import('zod');";

// Reads the pin from `root`/dependencies.lock.json (root used unchanged). Any failure is ValueError
// "Cannot read the TradingView MCP dependency pin: <reason>".
DependencyPin dependency_lock(const fs::path& root);

// real(root)/.local/dependencies/tradingview-mcp-<commit>. Reads the pin first when none is given;
// never tests whether the folder exists.
fs::path managed_mcp_root(const fs::path& root);
fs::path managed_mcp_root(const fs::path& root, const DependencyPin& spec);

// The pin's keys followed by `package_lock_sha256`, the digest of the checkout's package-lock.json
// (OSError when that file cannot be read).
Value installation_record(const fs::path& path, const DependencyPin& spec);

// True when the checkout holds src/server.js, npm's node_modules/.package-lock.json and a ready
// marker equal to the installation record computed now. Never fails.
bool dependency_ready(const fs::path& path, const DependencyPin& spec);

// Fails unless git reports HEAD at the pinned commit and no change to a tracked file: RuntimeError
// "Managed MCP source has changed at <path>. ..." (git's own failure propagates). A readable
// `stop_fd` ends git with its process group and raises Stopped (see run_process).
void verify_checkout(const fs::path& path, const DependencyPin& spec, int stop_fd = -1);

// Runs NODE_PROBE_SCRIPT with node inside the checkout; fails with the process failure when node
// cannot start, exits non-zero, runs over its time-out or is stopped through `stop_fd`.
void verify_node_dependencies(const fs::path& path,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30),
                              int stop_fd = -1);

// Time limits of the outside programs of an installation. Tests shorten them.
struct InstallTimeouts {
  std::chrono::milliseconds git{30'000};
  std::chrono::milliseconds fetch{180'000};
  std::chrono::milliseconds npm{300'000};
  std::chrono::milliseconds node{30'000};
};

// Installs the pinned checkout into managed_mcp_root(root) (or verifies the one already there) and
// returns that folder. Writes one progress line to `out`. Failures propagate unchanged; a failed
// installation leaves no checkout and no temporary folder behind. Once `stop_fd` (>= 0) is
// readable, the running program is ended with its process group and Stopped is raised, at the
// latest before the finished checkout would take the target's name; that unwinds through the
// same clean-up as any other failure.
fs::path ensure_dependency(const fs::path& root, std::ostream& out,
                           const InstallTimeouts& timeouts = {}, int stop_fd = -1);
fs::path ensure_dependency(const fs::path& root);

}  // namespace qv
