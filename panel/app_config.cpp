/*
 * Works out where the worker, its program, the node folder, the mcpRoot folder and the state
 * folder are, in one of two layouts. load_config first looks for runtime.json among the bundle
 * resources. When it is there, decode_runtime_json reads it and its root is remembered in the
 * settings. When it is absent, every path comes from the bundle folders, and the state folder
 * under the application-data folder is built on its first run. That first run fills a folder with
 * a random staging name, seeds it from a development checkout found by development_root, and
 * renames it into place.
 */
#include "panel/app_config.h"

#include <QUrl>
#include <QUuid>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "panel/json_read.h"
#include "panel/platform/settings.h"

namespace qv::panel {
namespace fs = std::filesystem;

namespace {

// Only presence and text type are checked; an empty text is accepted as it stands.
std::string required_text(const Json& doc, const char* key) {
  const Json* v = member(doc, key);
  if (!v) throw ConfigError(std::string("runtime.json has no \"") + key + "\".");
  if (!v->is_string()) throw ConfigError(std::string("runtime.json: \"") + key + "\" is not a text.");
  return v->get<std::string>();
}

// Reads the whole file as bytes; on failure it returns no value and, when asked, gives the reason
// through error.
std::optional<std::string> read_file(const fs::path& path, std::string* error = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "The file " + path.string() + " could not be read.";
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Copies one item; a folder with its contents. Symbolic links are copied as links, never followed,
// so a link in a development checkout cannot pull outside files into the state folder.
void copy_item(const fs::path& from, const fs::path& to) {
  // symlink_status looks at the link itself, so a dangling link still counts as present and is
  // copied.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(from, ec);
  if (ec || !fs::exists(st)) return;  // a missing source is skipped
  if (fs::is_symlink(st)) {
    fs::copy_symlink(from, to, ec);
  } else if (fs::is_directory(st)) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  } else {
    fs::copy(from, to, fs::copy_options::copy_symlinks, ec);
  }
  // Every branch reports through the one error code, so any failed copy ends the first run here.
  if (ec) {
    throw ConfigError("Could not copy " + from.string() + " to " + to.string() + ": " + ec.message());
  }
}

// Looks first for a runtime.json inside an installed bundle under the home folder, then for the
// root a development run stored in the settings. An unreadable or undecodable bundled file is
// passed over silently in favour of the settings value.
std::optional<std::string> development_root(const ConfigPlatform& platform) {
  const fs::path bundled = fs::path(platform.homeDir) / "Applications/Quorvane.app/Contents/Resources/runtime.json";
  if (std::optional<std::string> bytes = read_file(bundled)) {
    try {
      return decode_runtime_json(*bytes).root;
    } catch (const ConfigError&) {
    }
  }
  if (platform.settings) {
    if (std::optional<QString> root = platform.settings->textValue("developmentRuntimeRoot")) {
      return root->toStdString();
    }
  }
  return std::nullopt;
}

// Builds the state folder so that it only ever appears complete: everything is made in a staging
// folder beside it, and a single rename publishes the result.
void first_run(const ConfigPlatform& platform, const fs::path& app_folder, const fs::path& state) {
  std::error_code ec;
  fs::create_directories(app_folder, ec);
  if (ec) throw ConfigError("Could not create " + app_folder.string() + ": " + ec.message());
  const fs::path staging =
      app_folder / QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
  // create_directory returns false without an error when the name already exists; that case is
  // refused as well, so two runs never share a staging folder.
  if (!fs::create_directory(staging, ec) || ec) {
    throw ConfigError("Could not create " + staging.string() + ": " +
                      (ec ? ec.message() : std::string("it exists")));
  }
  // The staging folder becomes the state folder: the user's own, whatever the umask, as the
  // worker makes the folders it creates.
  fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw ConfigError("Could not create " + staging.string() + ": " + ec.message());
  // The guard removes the staging folder on every way out, thrown errors included. After a
  // successful rename that path no longer exists, so the removal finds nothing to do.
  struct RemoveStaging {
    fs::path path;
    ~RemoveStaging() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_staging{staging};

  // Without a development root the state folder is published empty.
  if (std::optional<std::string> root = development_root(platform)) {
    const fs::path dev(*root);
    copy_item(dev / "worker" / ".quorvane-owned.json", staging / ".quorvane-owned.json");
    copy_item(dev / ".local/panel/level-details.json", staging / "level-details.json");
    copy_item(dev / ".local/panel/level-snapshots", staging / "level-snapshots");
  }
  fs::rename(staging, state, ec);
  // A failed rename is accepted when state now exists: another run created it first. This run's
  // staging copy is then discarded by the guard, so both runs succeed.
  if (ec) {
    std::error_code exists_ec;
    if (!fs::exists(state, exists_ec)) {
      throw ConfigError("Could not move " + staging.string() + " to " + state.string() + ": " +
                        ec.message());
    }
  }
}

}  // namespace

// For example, with no state and root "/src" the result is "/src/.local/panel".
std::string Config::panelDirectory() const {
  if (state) return *state;
  return (fs::path(root) / ".local/panel").string();
}

// Parsing with exceptions turned off yields a discarded value on malformed input, which becomes a
// ConfigError like every other fault.
Config decode_runtime_json(const std::string& bytes) {
  Json doc = Json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) throw ConfigError("runtime.json is not valid JSON.");
  if (!doc.is_object()) throw ConfigError("runtime.json is not a JSON object.");
  Config config;
  config.root = required_text(doc, "root");
  config.executable = required_text(doc, "executable");
  config.nodeDirectory = required_text(doc, "nodeDirectory");
  config.mcpRoot = required_text(doc, "mcpRoot");
  // A missing "state" key and a null value both leave state empty, which selects the development
  // panel folder.
  if (const Json* state = member(doc, "state"); state && !state->is_null()) {
    if (!state->is_string()) throw ConfigError("runtime.json: \"state\" is not a text.");
    const QString text = QString::fromStdString(state->get<std::string>());
    if (text.startsWith('/')) {
      config.state = text.toStdString();
    } else {
      const QUrl url(text, QUrl::StrictMode);
      if (!url.isValid() || !url.isLocalFile() || url.toLocalFile().isEmpty()) {
        throw ConfigError("runtime.json: \"state\" is not a file URL or an absolute path.");
      }
      config.state = url.toLocalFile().toStdString();
    }
  }
  return config;
}

Config load_config(const ConfigPlatform& platform) {
  const fs::path runtime_json = fs::path(platform.resourcesDir) / "runtime.json";
  std::error_code ec;
  // A failed existence check counts as no runtime.json, which selects the installed layout.
  if (fs::exists(runtime_json, ec)) {
    std::string error;
    std::optional<std::string> bytes = read_file(runtime_json, &error);
    if (!bytes) throw ConfigError(error);
    Config config = decode_runtime_json(*bytes);
    config.frameworks = platform.frameworksDir;
    if (platform.settings) {
      // Stores the root so that a later installed run without a bundled runtime.json can still
      // find this checkout in development_root.
      platform.settings->setValue("developmentRuntimeRoot", QString::fromStdString(config.root));
    }
    return config;
  }

  if (platform.appSupportDir.empty()) throw ConfigError("The application data folder could not be found.");
  fs::create_directories(platform.appSupportDir, ec);
  if (ec) throw ConfigError("Could not create " + platform.appSupportDir + ": " + ec.message());
  const fs::path app_folder = fs::path(platform.appSupportDir) / "Quorvane";
  const fs::path state = app_folder / "state";
  // Seeding happens only when state is missing, so changes made later in the checkout are never
  // copied again.
  if (!fs::exists(state, ec)) first_run(platform, app_folder, state);

  Config config;
  config.root = platform.resourcesDir;
  config.executable = (fs::path(platform.executableDir) / "corvalt").string();
  config.nodeDirectory = platform.executableDir;
  config.mcpRoot = (fs::path(platform.resourcesDir) / "bridge").string();
  config.state = state.string();
  config.frameworks = platform.frameworksDir;
  return config;
}

}  // namespace qv::panel
