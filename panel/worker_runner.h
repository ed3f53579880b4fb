// Runs of the worker `corvalt`: the command line, working folder and environment of every worker
// process the panel starts, and the action run that waits for a Draw, Clear or theme process and
// turns it into a decoded document or one line of failure text.
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "panel/app_config.h"
#include "panel/json_read.h"

namespace qv::panel {

// The variables of the worker's own runtime that the installed layout sets (and whose prefix it
// strips from what the panel inherited), so nothing the user's shell exports configures the worker.
inline constexpr std::string_view kWorkerRuntimePrefix = "CORVALT_";

using Environment = std::map<std::string, std::string>;

// The process environment of the panel, as a map.
Environment process_environment();

struct WorkerLaunch {
  std::vector<std::string> argv;  // argv[0] is the executable
  std::string cwd;
  Environment environment;
};

// The worker process for `command` (a command word: "quorvane", "level_inspector", "level_theme")
// with `options`, started from `inherited` (the panel's own environment). Installed layout
// (`config.state` present): NODE_* and the runtime's own variables are removed, PATH is the node
// folder followed by the system folders, the runtime's variables and TARNWICK_STATE_DIR are set.
// Both layouts: the node folder goes first on PATH and TARNWICK_MCP_ROOT names the MCP root.
WorkerLaunch worker_process(const Config& config, std::string_view command,
                            const std::vector<std::string>& options, const Environment& inherited);

enum class RunVariant { DrawClear, Theme };

// The failure text of a worker that ended with a non-zero status: the last non-empty line of its
// standard error, without a leading "RuntimeError: "; the variant's default text ("Action failed",
// "Theme update failed") when there is no line or the bytes are not UTF-8.
std::string error_line(std::string_view stderr_bytes, RunVariant variant);

// A Draw or Clear failure that names a refused local connection becomes the sentence that tells the
// user to reconnect and retry the button they pressed.
std::string connection_rewrite(const std::string& text, bool clearing);

struct ActionOutcome {
  bool ok = false;
  Json document;        // success: the decoded standard output
  std::string failure;  // failure: one line of text
};

// One action run, blocking: launch, drain both pipes at once, wait, then decode or pick the error
// line. Draw/Clear require an object and get the connection rewrite; a theme run takes any JSON.
ActionOutcome run_action(const WorkerLaunch& launch, RunVariant variant, bool clearing);

// Runs action runs on a background thread and hands each outcome to its completion on the thread
// that owns this object (the main thread). Destruction waits for a run still in progress.
class ActionRunner : public QObject {
  Q_OBJECT
 public:
  using Completion = std::function<void(const ActionOutcome&)>;
  explicit ActionRunner(QObject* parent = nullptr);
  ~ActionRunner() override;
  void start(WorkerLaunch launch, RunVariant variant, bool clearing, Completion completion);
  // How many runs start() has begun: known the moment a run starts, so a test can tell at once
  // that an action started none.
  int started() const { return started_; }

 private:
  std::vector<std::thread> threads_;
  int started_ = 0;
};

}  // namespace qv::panel
