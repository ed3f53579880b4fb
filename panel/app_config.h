// The panel's runtime configuration: where the worker, the `node` program, the TradingView MCP
// server checkout and the state folder are. A development build carries runtime.json among its
// resources; an installed panel derives everything from its bundle and keeps its state in the
// user's application-data folder, seeded on the first run from a development checkout.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace qv::panel {

class Settings;

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Config {
  std::string root;           // runtime root: working folder of every worker process
  std::string executable;     // the program every worker process runs
  std::string nodeDirectory;  // put first on the worker's PATH
  std::string mcpRoot;        // TARNWICK_MCP_ROOT
  // The panel state folder: present in the installed layout, absent in the development layout.
  std::optional<std::string> state;
  // The bundle's private frameworks folder (the installed worker's module search path).
  std::string frameworks;

  // `state` when present, else root/.local/panel.
  std::string panelDirectory() const;
};

// Decodes runtime.json: "root", "executable", "nodeDirectory", "mcpRoot" (texts, required) and
// "state" (a file URL or an absolute path; missing or null means absent). Throws ConfigError.
Config decode_runtime_json(const std::string& bytes);

// What Config::load needs of the platform; tests fill it with temporary folders.
struct ConfigPlatform {
  std::string resourcesDir;   // the bundle's resources (holds runtime.json in a development build)
  std::string executableDir;  // the bundle's executable folder (Contents/MacOS)
  std::string frameworksDir;  // the bundle's private frameworks folder
  // The user's application-data folder ("Application Support"); empty when it cannot be found.
  std::string appSupportDir;
  std::string homeDir;
  Settings* settings = nullptr;  // "developmentRuntimeRoot" is read and written here
};

// The configuration of this run (development or installed layout). On the installed layout's first
// run the state folder is created through a staging folder that is then renamed into place; the
// owned-drawings file, the details file and the run archive of a development checkout are copied
// into it first, symbolic links as links. Throws ConfigError with the failed operation's text.
Config load_config(const ConfigPlatform& platform);

}  // namespace qv::panel
