/*
 * Builds the worker's command line and environment, runs it as a child process, and turns its exit
 * status, stderr and stdout into an outcome. worker_process assembles argv, working folder and
 * environment from the Config; run_action runs that launch synchronously and reduces every failure
 * to one message through error_line and, for DrawClear, connection_rewrite. ActionRunner calls
 * run_action on a background thread and queues the completion back to the runner's own thread.
 * Each start joins the earlier threads first, so the runner holds at most one worker thread.
 */
#include "panel/worker_runner.h"

#include <QMetaObject>
#include <QPointer>
#include <unistd.h>

#include "worker/core/process.h"
#include "worker/core/utf8.h"

extern char** environ;

namespace qv::panel {
namespace {

const char* default_text(RunVariant variant) {
  return variant == RunVariant::Theme ? "Theme update failed" : "Action failed";
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Copies the inherited environment into a map; an entry with no '=' is skipped, and the value is
// split at the first '=', so "A=b=c" gives A with value "b=c".
Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

WorkerLaunch worker_process(const Config& config, std::string_view command,
                            const std::vector<std::string>& options, const Environment& inherited) {
  WorkerLaunch launch;
  // The worker is one executable that dispatches on its command word, in both layouts.
  launch.argv.push_back(config.executable);
  launch.argv.emplace_back(command);
  launch.argv.insert(launch.argv.end(), options.begin(), options.end());
  launch.cwd = config.root;

  Environment env = inherited;
  auto path = env.find("PATH");
  // The Node directory goes in front of the inherited PATH, or in front of "/usr/bin:/bin" when no
  // PATH is inherited.
  env["PATH"] = config.nodeDirectory + ":" + (path != env.end() ? path->second : "/usr/bin:/bin");
  // With a state folder, inherited NODE_ and runtime-prefixed variables are dropped and PATH is
  // replaced by a fixed list, so under those prefixes only the values set below reach the worker.
  if (config.state) {
    for (auto it = env.begin(); it != env.end();) {
      if (starts_with(it->first, "NODE_") || starts_with(it->first, kWorkerRuntimePrefix)) {
        // erase returns the next iterator; incrementing the erased one would be undefined.
        it = env.erase(it);
      } else {
        ++it;
      }
    }
    env["PATH"] = config.nodeDirectory + ":/usr/bin:/bin:/usr/sbin:/sbin";
    const std::string prefix(kWorkerRuntimePrefix);
    env[prefix + "HOME"] = config.root + "/runtime";
    env[prefix + "MODULE_PATH"] = config.frameworks;
    env[prefix + "TZPATH"] = "/usr/share/zoneinfo";
    env[prefix + "NO_USER_MODULES"] = "1";
    env[prefix + "NO_COMPILED_CACHE"] = "1";
    env["TARNWICK_STATE_DIR"] = *config.state;
  }
  // Set in both layouts, after the state branch.
  env["TARNWICK_MCP_ROOT"] = config.mcpRoot;
  launch.environment = std::move(env);
  return launch;
}

// Returns the last non-empty stderr line without a leading "RuntimeError: "; invalid UTF-8 or a
// stderr with no non-empty line gives the variant's default text. Example: "warn\nRuntimeError: no
// chart\n" yields "no chart".
std::string error_line(std::string_view stderr_bytes, RunVariant variant) {
  if (!is_valid_utf8(stderr_bytes)) return default_text(variant);
  std::string_view last;
  size_t start = 0;
  // The <= lets a final line without a newline be read; the empty piece after a trailing newline
  // fails end > start and is skipped.
  while (start <= stderr_bytes.size()) {
    size_t end = stderr_bytes.find('\n', start);
    if (end == std::string_view::npos) end = stderr_bytes.size();
    if (end > start) last = stderr_bytes.substr(start, end - start);
    start = end + 1;
  }
  if (last.empty()) return default_text(variant);
  constexpr std::string_view kRuntime = "RuntimeError: ";
  if (starts_with(last, kRuntime)) last.remove_prefix(kRuntime.size());
  return std::string(last);
}

// Any of the three connection markers replaces the whole message with reconnect advice naming the
// button to retry.
std::string connection_rewrite(const std::string& text, bool clearing) {
  if (text.find("fetch failed") == std::string::npos &&
      text.find("CDP connection failed") == std::string::npos &&
      text.find("ECONNREFUSED") == std::string::npos) {
    return text;
  }
  return std::string("TradingView’s local connection is unavailable. Reconnect using the panel, "
                     "then retry ") +
         (clearing ? "Clear levels." : "Draw levels.");
}

// A thrown launch error, a nonzero exit, empty or unparsable stdout and, for DrawClear only, a
// non-object document each give ok = false; only DrawClear failures go through connection_rewrite.
ActionOutcome run_action(const WorkerLaunch& launch, RunVariant variant, bool clearing) {
  ActionOutcome outcome;
  auto fail = [&](std::string text) {
    outcome.ok = false;
    outcome.failure = variant == RunVariant::DrawClear ? connection_rewrite(text, clearing) : text;
    return outcome;
  };
  ProcessOptions options;
  options.argv = launch.argv;
  options.cwd = launch.cwd;
  std::vector<std::string> env;
  // The map is flattened into "name=value" strings for the child.
  for (const auto& [name, value] : launch.environment) env.push_back(name + "=" + value);
  options.environment = std::move(env);
  options.stdin_mode = Stream::discard;
  options.stdout_mode = Stream::pipe;
  options.stderr_mode = Stream::pipe;
  RunResult result;
  try {
    result = run_process(options);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  if (result.returncode != 0) return fail(error_line(result.stderr_text, variant));
  std::optional<Json> doc = parse_document(result.stdout_text);
  if (!doc) {
    return fail(result.stdout_text.empty()
                    ? "The worker’s output could not be read because it is empty."
                    : "The worker’s output could not be read because it is not valid JSON.");
  }
  if (variant == RunVariant::DrawClear && !doc->is_object()) {
    return fail("The worker’s output could not be read because it isn’t in the correct format.");
  }
  outcome.ok = true;
  outcome.document = std::move(*doc);
  return outcome;
}

ActionRunner::ActionRunner(QObject* parent) : QObject(parent) {}

// Joining here keeps a thread that captured this from outliving the runner.
ActionRunner::~ActionRunner() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void ActionRunner::start(WorkerLaunch launch, RunVariant variant, bool clearing,
                         Completion completion) {
  // Runs never overlap (the panel's busy flag), so an earlier run has already handed over its
  // outcome and its thread is finishing or done.
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  ++started_;
  threads_.emplace_back([this, launch = std::move(launch), variant, clearing,
                         completion = std::move(completion)]() mutable {
    ActionOutcome outcome = run_action(launch, variant, clearing);
    // Queued on this object, so the completion runs on the runner's thread rather than on the
    // worker thread.
    QMetaObject::invokeMethod(
        this, [completion = std::move(completion), outcome = std::move(outcome)]() {
          completion(outcome);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace qv::panel
