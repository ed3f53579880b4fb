/*
 * Tests how the panel builds a worker's command line, folder and environment, how it picks one
 * failure line from a worker's standard error, and how run_action turns a finished worker into an
 * outcome. The last group launches a fake worker: answer() sets, for each command word, the
 * output, exit status and standard error that the fake gives back, and run_action then runs that
 * launch for real. The answers stay in place until they are set again.
 */
#include "panel/worker_runner.h"

#include <gtest/gtest.h>

#include "panel/test_support.h"

namespace qv::panel {
namespace {

// No state folder, so worker_process takes the development layout: the inherited NODE_* and
// CORVALT_* variables pass through untouched.
Config development() {
  Config c;
  c.root = "/src/quorvane";
  c.executable = "/build/corvalt";
  c.nodeDirectory = "/opt/node/bin";
  c.mcpRoot = "/src/quorvane/sim/mcp-server";
  return c;
}

// Setting state is what selects the installed layout; frameworks becomes CORVALT_MODULE_PATH.
Config installed() {
  Config c;
  c.root = "/Apps/Quorvane.app/Contents/Resources";
  c.executable = "/Apps/Quorvane.app/Contents/MacOS/corvalt";
  c.nodeDirectory = "/Apps/Quorvane.app/Contents/MacOS";
  c.mcpRoot = "/Apps/Quorvane.app/Contents/Resources/bridge";
  c.state = "/home/u/.local/share/Quorvane/state";
  c.frameworks = "/Apps/Quorvane.app/Contents/Frameworks";
  return c;
}

// Traced: NODE_OPTIONS, NODE_PATH and both CORVALT_* entries are dropped, node_lower survives
// because the prefix match tells case apart, the inherited PATH is replaced rather than extended,
// and TARNWICK_STATE_DIR is overwritten with config.state.
TEST(WorkerProcessTest, InstalledLayoutStripsInheritedRuntimeSettings) {
  const Environment inherited = {{"PATH", "/usr/local/bin:/usr/bin"}, {"HOME", "/home/u"},
                                 {"NODE_OPTIONS", "--inspect"}, {"NODE_PATH", "/x"},
                                 {"CORVALT_HOME", "/evil"}, {"CORVALT_EXTRA", "1"},
                                 {"node_lower", "kept"}, {"TV_CDP_PORT", "9333"},
                                 {"TARNWICK_STATE_DIR", "/elsewhere"}};
  const WorkerLaunch launch = worker_process(installed(), "level_theme", {"--theme", "light"}, inherited);
  EXPECT_EQ(launch.argv, (std::vector<std::string>{"/Apps/Quorvane.app/Contents/MacOS/corvalt",
                                                   "level_theme", "--theme", "light"}));
  // The working folder is config.root in both layouts.
  EXPECT_EQ(launch.cwd, "/Apps/Quorvane.app/Contents/Resources");
  const Environment expected = {
      {"PATH", "/Apps/Quorvane.app/Contents/MacOS:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"HOME", "/home/u"},
      {"node_lower", "kept"},
      {"TV_CDP_PORT", "9333"},
      {"CORVALT_HOME", "/Apps/Quorvane.app/Contents/Resources/runtime"},
      {"CORVALT_MODULE_PATH", "/Apps/Quorvane.app/Contents/Frameworks"},
      {"CORVALT_TZPATH", "/usr/share/zoneinfo"},
      {"CORVALT_NO_USER_MODULES", "1"},
      {"CORVALT_NO_COMPILED_CACHE", "1"},
      {"TARNWICK_STATE_DIR", "/home/u/.local/share/Quorvane/state"},
      {"TARNWICK_MCP_ROOT", "/Apps/Quorvane.app/Contents/Resources/bridge"},
  };
  EXPECT_EQ(launch.environment, expected);
}

TEST(WorkerProcessTest, DevelopmentLayoutOnlyPrependsNodeAndNamesTheServer) {
  // No PATH is inherited here, so the node folder is followed by /usr/bin:/bin.
  const Environment inherited = {{"NODE_OPTIONS", "--x"}, {"CORVALT_HOME", "/h"}, {"LANG", "C"}};
  const WorkerLaunch launch = worker_process(development(), "quorvane", {"--clear"}, inherited);
  EXPECT_EQ(launch.argv, (std::vector<std::string>{"/build/corvalt", "quorvane", "--clear"}));
  EXPECT_EQ(launch.cwd, "/src/quorvane");
  const Environment expected = {{"NODE_OPTIONS", "--x"}, {"CORVALT_HOME", "/h"}, {"LANG", "C"},
                                {"PATH", "/opt/node/bin:/usr/bin:/bin"},
                                {"TARNWICK_MCP_ROOT", "/src/quorvane/sim/mcp-server"}};
  EXPECT_EQ(launch.environment, expected);
  // With an inherited PATH of /a:/b, the node folder is put in front of it: /opt/node/bin:/a:/b.
  EXPECT_EQ(worker_process(development(), "x", {}, {{"PATH", "/a:/b"}}).environment.at("PATH"),
            "/opt/node/bin:/a:/b");
}

TEST(ErrorLineTest, PicksTheLastLine) {
  struct Case {
    const char* name;
    std::string bytes;
    RunVariant variant;
    std::string line;
  };
  // Trailing blank lines are skipped, only a "RuntimeError: " prefix is removed and only once,
  // lines split on '\n' alone so '\r' stays, and bytes that are not UTF-8 give the default text
  // even though a line is there.
  const std::vector<Case> cases = {
      {"runtime error prefix removed", "Traceback\n  x\nRuntimeError: Chart changed during drawing\n\n",
       RunVariant::DrawClear, "Chart changed during drawing"},
      {"value error keeps its kind", "ValueError: Select at least one valid level type\n",
       RunVariant::DrawClear, "ValueError: Select at least one valid level type"},
      {"no trailing newline", "a\nb", RunVariant::DrawClear, "b"},
      {"empty, draw", "", RunVariant::DrawClear, "Action failed"},
      {"only line breaks, theme", "\n\n\n", RunVariant::Theme, "Theme update failed"},
      {"not UTF-8", "RuntimeError: bad \xff\n", RunVariant::DrawClear, "Action failed"},
      {"prefix only once", "RuntimeError: RuntimeError: x", RunVariant::Theme, "RuntimeError: x"},
      {"carriage return is part of the line", "x\r\n", RunVariant::Theme, "x\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_line(c.bytes, c.variant), c.line);
  }
}

TEST(ErrorLineTest, ConnectionRewrite) {
  // The sentence uses a curly apostrophe, so the expected text has to match the code byte for
  // byte.
  const std::string sentence = "TradingView’s local connection is unavailable. Reconnect using the panel, then retry ";
  EXPECT_EQ(connection_rewrite("TypeError: fetch failed", false), sentence + "Draw levels.");
  EXPECT_EQ(connection_rewrite("CDP connection failed: x", true), sentence + "Clear levels.");
  EXPECT_EQ(connection_rewrite("connect ECONNREFUSED 127.0.0.1:9222", false), sentence + "Draw levels.");
  // Only the exact lowercase wording is rewritten; "Fetch Failed" comes back unchanged.
  EXPECT_EQ(connection_rewrite("Fetch Failed", false), "Fetch Failed");
}

TEST(RunActionTest, OutcomesOfTheFakeWorker) {
  testing::FakeWorker worker;
  // Both launches use the fake's config and the panel's real environment, so only the command word
  // tells them apart.
  const WorkerLaunch draw = worker_process(worker.config(), "quorvane", {"--panel"}, process_environment());
  const WorkerLaunch theme = worker_process(worker.config(), "level_theme", {}, process_environment());
  struct Case {
    const char* name;
    std::string stdout_text;
    int status;
    std::string stderr_text;
    bool ok_draw;
    std::string failure_draw;
    bool ok_theme;
  };
  // "[]" fails only for Draw/Clear, because they need an object. A bare number, empty output and
  // broken JSON fail for both variants. A non-zero status discards the standard output, and an
  // escaped lone surrogate still decodes.
  const std::vector<Case> cases = {
      {"object", R"({"symbol": "AAPL"})", 0, "", true, "", true},
      {"a label with a lone surrogate", R"({"levels": [{"label": "Prev high \ud83d"}]})", 0, "", true, "", true},
      {"empty array", "[]", 0, "", false,
       "The worker’s output could not be read because it isn’t in the correct format.", true},
      {"empty output", "", 0, "", false, "The worker’s output could not be read because it is empty.", false},
      {"not JSON", "{", 0, "", false, "The worker’s output could not be read because it is not valid JSON.", false},
      {"a number", "3", 0, "", false, "The worker’s output could not be read because it is not valid JSON.", false},
      {"failure ignores output", R"({"symbol": "AAPL"})", 1, "RuntimeError: Chart changed during drawing\n\n",
       false, "Chart changed during drawing", false},
      {"failure without text", "", 2, "", false, "Action failed", false},
      {"refused connection", "", 1, "RuntimeError: TypeError: fetch failed\n", false,
       "TradingView’s local connection is unavailable. Reconnect using the panel, then retry Draw levels.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both command words get the same answer, so each case checks the two variants against
    // identical worker behaviour.
    worker.answer("quorvane", c.stdout_text, c.status, c.stderr_text);
    worker.answer("level_theme", c.stdout_text, c.status, c.stderr_text);
    const ActionOutcome d = run_action(draw, RunVariant::DrawClear, false);
    EXPECT_EQ(d.ok, c.ok_draw);
    if (!c.ok_draw) {
      EXPECT_EQ(d.failure, c.failure_draw);
    }
    const ActionOutcome t = run_action(theme, RunVariant::Theme, false);
    EXPECT_EQ(t.ok, c.ok_theme);
  }
  // This reuses the last case's answers. A theme run strips the prefix but skips the connection
  // rewrite.
  const ActionOutcome t = run_action(theme, RunVariant::Theme, false);
  EXPECT_EQ(t.failure, "TypeError: fetch failed") << "a theme run keeps the raw line";
}

TEST(RunActionTest, DrainsALargeStandardErrorBeforeTheOutput) {
  testing::FakeWorker worker;
  // A mebibyte of standard error is far more than a pipe holds. If standard output were read to
  // its end first, the worker would block on its standard error write and the run would never
  // finish.
  worker.answer("quorvane", R"({"symbol": "SPY", "levels": []})", 0, std::string(1 << 20, 'x') + "\n");
  const ActionOutcome outcome =
      run_action(worker_process(worker.config(), "quorvane", {}, process_environment()), RunVariant::DrawClear, false);
  EXPECT_TRUE(outcome.ok) << outcome.failure;
}

TEST(RunActionTest, LaunchFailureIsTheSystemsText) {
  Config config = development();
  config.executable = "/nonexistent/corvalt";
  // Root is a folder that exists, so the launch error comes from the missing executable and not
  // from the working folder.
  config.root = "/";
  const ActionOutcome outcome =
      run_action(worker_process(config, "quorvane", {}, {}), RunVariant::DrawClear, false);
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.failure.find("No such file or directory"), std::string::npos) << outcome.failure;
}

}  // namespace
}  // namespace qv::panel
