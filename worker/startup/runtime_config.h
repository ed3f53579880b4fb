// Where a worker command starts from: the runtime root, the optional developer settings file in it
// (tarnwick.json), the folder of the TradingView MCP server to run, and the panel state folder.
// Everything here only reads; nothing creates, writes or deletes a file or folder. Nothing is
// cached: every call reads the environment and the files again.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "worker/core/command.h"
#include "worker/core/value.h"

namespace qv {

namespace fs = std::filesystem;

// The entry calls this once at start when the worker runs as a bundle's executable, with the
// bundle's Resources folder (absolute, no symbolic links); nullopt means a build-tree run.
void set_bundle_resources(std::optional<fs::path> resources);
std::optional<fs::path> bundle_resources();

// The bundle's Resources folder when the worker runs as the bundle's executable; otherwise the root
// of the source checkout the worker was built from (made real).
fs::path runtime_root();

// The object in `root`/tarnwick.json, or an empty object when nothing is there. ValueError
// "Cannot read Tarnwick settings at <path>: <reason>" (cause kept) when the file cannot be read or
// parsed; ValueError "tarnwick.json must contain a JSON object" when its top level is no object.
Value local_settings(const fs::path& root);

// The folder of the TradingView MCP server to start (absolute, no symbolic links): the one named by
// TARNWICK_MCP_ROOT, else by `mcp_root` in tarnwick.json, else the ready managed checkout of the
// pinned commit.
fs::path resolve_mcp_root(const fs::path& root, const Environ* environ = nullptr);

// TARNWICK_STATE_DIR when set and not empty (unchanged), otherwise `root`/.local/panel. The folder
// is neither created nor tested.
fs::path panel_state(const fs::path& root, const Environ* environ = nullptr);

// The state files of a worker run for runtime root `root` (absolute, links resolved), with the
// environment `environ` (null: the process environment):
// true when TARNWICK_STATE_DIR is unset or empty (a run from a source checkout: completed runs are
// queued for the sibling project's inbox and the owned-drawings file lives beside the sources);
bool research_bridge(const Environ* environ = nullptr);
// panel_state(root)/level-details.json;
fs::path details_file_path(const fs::path& root, const Environ* environ = nullptr);
// panel_state(root)/.quorvane-owned.json when TARNWICK_STATE_DIR holds text, else
// root/worker/.quorvane-owned.json;
fs::path ownership_file_path(const fs::path& root, const Environ* environ = nullptr);
// the run archive panel_state(root)/level-snapshots and its queue panel_state(root)/level-outbox.
fs::path snapshots_folder_path(const fs::path& root, const Environ* environ = nullptr);
fs::path outbox_folder_path(const fs::path& root, const Environ* environ = nullptr);

// `path` with a leading "~" or "~user" replaced by that user's home folder (HOME from `environ`
// for a bare "~"); anything else, and an unknown user, is returned unchanged.
std::string expand_user(const std::string& path, const Environ* environ = nullptr);

}  // namespace qv
