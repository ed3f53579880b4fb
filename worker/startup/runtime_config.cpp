/*
 * Works out where a worker command starts from and which folders and files it uses: the runtime
 * root, the optional tarnwick.json settings object, the MCP server folder and the panel state
 * paths. The bundle Resources path is the only state kept between calls, and a mutex guards it.
 * Every other function rereads the given environment map, or a copy of the process environment
 * when none is given, along with the files it needs. resolve_mcp_root tries the variable, then the
 * settings file, then the pinned managed checkout, and passes configured text through expand_user
 * and real_path. All the state paths derive from panel_state, and research_bridge chooses where
 * the ownership file goes.
 */
#include "worker/startup/runtime_config.h"

#include <pwd.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/utf8.h"
#include "worker/startup/mcp_dependency.h"

extern char** environ;

#ifndef QUORVANE_CHECKOUT_ROOT
#error "QUORVANE_CHECKOUT_ROOT must name the source checkout the worker is built from"
#endif

namespace qv {
namespace {

// Guards bundle_resources_path, which set_bundle_resources writes and bundle_resources reads, so a
// reader never sees a half-assigned optional. Its starting value, nullopt, means a build-tree run.
std::mutex bundle_mutex;
std::optional<fs::path> bundle_resources_path;

// Returns a pointer into `env`, valid only while that map lives. Null means the name is absent,
// which callers treat differently from a present but empty value.
const std::string* lookup(const Environ& env, const std::string& name) {
  const auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// White space as Python's str.isspace() knows it (Unicode 14): what str.strip() removes.
bool is_white_space(char32_t cp) {
  // 0x1C to 0x1F are the four information separators, which str.isspace counts as white space
  // although C's isspace in the default locale does not.
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// True when nothing is left once white space is trimmed from both ends. A byte that is not UTF-8
// (possible in an environment variable) is no white space.
bool is_blank(std::string_view text) {
  // next_code_point advances `i` past one code point. Empty text skips the loop and counts as
  // blank. "\t " gives true, while " x" stops at the x and gives false.
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (!next_code_point(text, i, cp) || !is_white_space(cp)) return false;
  }
  return true;
}

// The home folder of the user running the worker, from the password database.
std::optional<std::string> own_home() {
  // A 16384-byte buffer holds the entry's strings. The result is nullopt if getpwuid_r reports an
  // error (a too small buffer included), finds no entry, or finds an entry with no home.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

// The same lookup, by user name. An unknown name yields nullopt, which makes expand_user return
// its input unchanged.
std::optional<std::string> home_of(const std::string& user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

void set_bundle_resources(std::optional<fs::path> resources) {
  std::lock_guard lock(bundle_mutex);
  bundle_resources_path = std::move(resources);
}

std::optional<fs::path> bundle_resources() {
  std::lock_guard lock(bundle_mutex);
  return bundle_resources_path;
}

fs::path runtime_root() {
  // A set bundle path wins over the checkout. The #error above makes the build fail when the
  // checkout macro is not defined.
  if (auto resources = bundle_resources()) return *resources;
  // A worker run from a build tree belongs to the checkout it was built from.
  return real_path(fs::path(QUORVANE_CHECKOUT_ROOT));
}

Value local_settings(const fs::path& root) {
  const fs::path path = root / "tarnwick.json";
  // path_exists decides absence, and the tests show a dangling link named tarnwick.json counts as
  // no file.
  if (!path_exists(path)) return Value::object();
  Value settings;
  try {
    settings = parse_json(read_text(path));
  } catch (const std::exception& error) {
    throw ValueError("Cannot read Tarnwick settings at " + path.string() + ": " + error.what(),
                     std::current_exception());
  }
  // This check sits outside the try, so a top-level list or string gives this message without the
  // "Cannot read" prefix.
  if (!settings.is_object()) throw ValueError("tarnwick.json must contain a JSON object");
  return settings;
}

std::string expand_user(const std::string& path, const Environ* environ) {
  // Only a leading tilde expands, so "a/~/b" and " ~/mcp" come back as given.
  if (path.empty() || path[0] != '~') return path;
  const auto slash = path.find('/');
  // The user name runs from after the tilde up to the first slash. "~bob/x" has its slash at 4 and
  // gives "bob", while "~" and "~/x" give an empty name.
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home;
  if (user.empty()) {
    // With a given map, `own` stays empty and `env` refers to the caller's map. Only a null map
    // copies the process environment.
    const Environ own = environ ? Environ{} : process_environment();
    const Environ& env = environ ? *environ : own;
    // A present HOME is used even when it is empty. The password database is asked only when HOME
    // is absent.
    if (const std::string* value = lookup(env, "HOME"))
      home = *value;
    else
      home = own_home();
  } else {
    home = home_of(user);
  }
  if (!home) return path;
  std::string base = *home;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string expanded = base + (slash == std::string::npos ? std::string() : path.substr(slash));
  // A home of "/" strips to empty, so "~" alone would give an empty string. This returns "/"
  // instead, while "~/x" gives "/x".
  return expanded.empty() ? std::string("/") : expanded;
}

fs::path resolve_mcp_root(const fs::path& root, const Environ* environ) {
  // The root is made real first, so a relative setting resolves against the real root, not against
  // a link to it or the working folder.
  const fs::path resolved_root = real_path(root);
  const Environ own = environ ? Environ{} : process_environment();
  const Environ& env = environ ? *environ : own;

  Value configured;
  // A present variable, even an empty one, decides alone. The settings file is then never read, so
  // a malformed one does no harm, and an empty value fails below rather than falling back.
  if (const std::string* value = lookup(env, "TARNWICK_MCP_ROOT")) {
    configured = *value;
  } else {
    const Value settings = local_settings(resolved_root);
    // Any mcp_root key, whatever its type, stops the fallback to the managed checkout. A null or a
    // number is rejected below.
    if (const Value* value = settings.find("mcp_root")) {
      configured = *value;
    } else {
      // As the tests show, dependency_lock throws when the lock file is missing, and that error
      // reaches the caller unchanged.
      const DependencyPin pin = dependency_lock(resolved_root);
      const fs::path folder = managed_mcp_root(resolved_root, pin);
      if (dependency_ready(folder, pin)) return folder;
      throw RuntimeError(
          "The pinned TradingView MCP dependency is not installed. Run glendry from Tarnwick "
          "first.");
    }
  }

  if (!configured.is_string() || is_blank(configured.as_string()))
    throw ValueError("TARNWICK_MCP_ROOT or tarnwick.json mcp_root must be a nonempty path");
  // The configured text is used as written, surrounding blanks included.
  fs::path candidate(expand_user(std::string(configured.as_string()), &env));
  if (candidate.is_relative()) candidate = resolved_root / candidate;
  // The tests show real_path still returns a path for a missing folder or a link loop. Those cases
  // reach the not-found error below, which names the normalized path.
  candidate = real_path(candidate);
  // Both must be regular files. The tests show that files which are links to regular files also
  // count.
  if (is_file(candidate / "src" / "server.js") &&
      is_file(candidate / "package.json"))
    return candidate;
  throw RuntimeError("TradingView MCP was not found at " + candidate.string() +
                     ". Run glendry --use-pinned, or set TARNWICK_MCP_ROOT or mcp_root in "
                     "Tarnwick/tarnwick.json to a developer checkout.");
}

fs::path panel_state(const fs::path& root, const Environ* environ) {
  const Environ own = environ ? Environ{} : process_environment();
  const Environ& env = environ ? *environ : own;
  // An empty value counts as unset. Any other value is returned as written, with no tilde
  // expansion and no joining to `root`, so a relative value stays relative.
  if (const std::string* value = lookup(env, "TARNWICK_STATE_DIR"); value && !value->empty())
    return fs::path(*value);
  return root / ".local" / "panel";
}

bool research_bridge(const Environ* environ) {
  const Environ own = environ ? Environ{} : process_environment();
  const Environ& env = environ ? *environ : own;
  const std::string* value = lookup(env, "TARNWICK_STATE_DIR");
  // True exactly when panel_state falls back to `root`/.local/panel.
  return !value || value->empty();
}

fs::path details_file_path(const fs::path& root, const Environ* environ) {
  return panel_state(root, environ) / "level-details.json";
}

fs::path ownership_file_path(const fs::path& root, const Environ* environ) {
  // The installed panel keeps it with its other state; a source checkout keeps it beside the
  // worker's sources, where earlier versions of the worker left it.
  if (research_bridge(environ)) return root / "worker" / ".quorvane-owned.json";
  return panel_state(root, environ) / ".quorvane-owned.json";
}

fs::path snapshots_folder_path(const fs::path& root, const Environ* environ) {
  return panel_state(root, environ) / "level-snapshots";
}

fs::path outbox_folder_path(const fs::path& root, const Environ* environ) {
  return panel_state(root, environ) / "level-outbox";
}

}  // namespace qv
