/*
 * Runs the level_theme and level_inspector command mains in-process with captured output and
 * checks their argument handling: the exit status, the usage line and the last standard-error line
 * for each bad command line, and the usage text that help prints. These cases all end before any
 * pane or server is used.
 */
#include "worker/feed/level_theme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/feed/level_inspector.h"

namespace qv {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs a command main in-process; usage errors and help end before any server is started, so no
// MCP root is needed.
Outcome run(void (*main)(CommandContext&), std::vector<std::string> argv) {
  std::ostringstream out, err;
  // An empty environment and string streams for both outputs, so each case can compare exactly
  // what the command printed.
  CommandContext context{std::move(argv), out, err, Environ{}, -1};
  Outcome outcome;
  try {
    main(context);
    // A main that returns normally counts as status 0; an exception other than ExitRequest is not
    // caught and fails the test.
    outcome.status = 0;
  } catch (const ExitRequest& request) {
    // The exit status travels in the ExitRequest: 2 for every usage error below and 0 for help.
    outcome.status = request.status();
  }
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

TEST(ThemeOptions, UsageErrorsAndHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string error;  // last standard-error line
  };
  const std::vector<Case> cases = {
      {"no theme", {"level_theme"}, 2, "level_theme: error: the following arguments are required: --theme"},
      {"other letter case", {"level_theme", "--theme", "Dark"}, 2,
       "level_theme: error: argument --theme: invalid choice: 'Dark' (choose from 'dark', 'light')"},
      {"theme without value", {"level_theme", "--theme"}, 2, "level_theme: error: argument --theme: expected one argument"},
      {"unknown option", {"level_theme", "--theme", "dark", "--pane", "1"}, 2,
       "level_theme: error: unrecognized arguments: --pane 1"},
      {"help", {"level_theme", "--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(&level_theme_main, c.argv);
    EXPECT_EQ(o.status, c.status);
    // On a usage error standard output stays empty, and standard error carries the usage line with
    // the specific error as its final line.
    if (c.status == 2) {
      EXPECT_EQ(o.out, "");
      EXPECT_THAT(o.err, EndsWith(c.error + "\n"));
      EXPECT_THAT(o.err, HasSubstr("usage: level_theme [-h] --theme {dark,light} [--scope SCOPE]\n"));
    } else {
      // Help goes to standard output and names the one required option with its two choices.
      EXPECT_THAT(o.out, HasSubstr("--theme {dark,light}"));
    }
  }
}

TEST(InspectorOptions, UsageErrorsAndHelp) {
  Outcome o = run(&level_inspector_main, {"level_inspector", "extra"});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, EndsWith("level_inspector: error: unrecognized arguments: extra\n"));
  o = run(&level_inspector_main, {"level_inspector", "-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("usage: level_inspector [-h] [--watch]"));
}

}  // namespace
}  // namespace qv
