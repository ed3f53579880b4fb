/*
 * Tests the quorvane command through its entry point and its option parser, using in-memory output
 * and error streams and an environment given per case. run_main turns an ExitRequest into a status
 * and returns -1 when main returns normally, so usage errors, help and success can be compared by
 * status and stream text. The cases check the exact option error lines, accepted values and
 * defaults, the help hiding options, the catalog printed without a server, and a bad saved theme
 * stopping the run.
 */
#include "worker/runs/quorvane_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"

namespace qv {
namespace {

// What one run left behind: the status of a caught ExitRequest, and the full text each stream
// received up to the return or throw.
struct Outcome {
  int status = -1;  // -1: main returned normally
  std::string out;
  std::string err;
};

// Puts "quorvane" before the options so the usage and error lines show it as the program name.
// Only ExitRequest is caught, so any other exception, such as the ValueError of a bad saved theme,
// escapes to the calling test.
Outcome run_main(const std::vector<std::string>& options, Environ env = {}) {
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> argv = {"quorvane"};
  argv.insert(argv.end(), options.begin(), options.end());
  CommandContext ctx{argv, out, err, std::move(env), -1};
  Outcome outcome;
  try {
    quorvane_main(ctx);
  } catch (const ExitRequest& request) {
    outcome.status = request.status();
  }
  // The streams are read after the try so that text written before the throw is kept, such as the
  // usage printed before an error line.
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// Trailing newlines are dropped first, so "usage: ...\nquorvane: error: x\n" gives "quorvane:
// error: x". Text without a newline comes back whole.
std::string last_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// Every option error ends with status 2, the usage on standard error and one error line; nothing
// reaches standard output and no server is started (these cases never get that far).
TEST(QuorvaneCommand, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Each case checks one message. "--bars --clear" shows that an option word is not taken as a
  // value. The --level-types case with --clear shows that the kinds are checked even for a Clear.
  // The --clear-unowned cases show that it needs --clear and both expected values, and that an
  // empty scope counts as missing.
  const Case cases[] = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"stray", "--dry-run"}, "unrecognized arguments: stray"},
      {{"-x"}, "unrecognized arguments: -x"},
      {{"--bars", "1"}, "argument --bars: invalid choice: 1 (choose from 2..500)"},
      {{"--bars", "501"}, "argument --bars: invalid choice: 501 (choose from 2..500)"},
      {{"--bars", "ten"}, "argument --bars: invalid int value: 'ten'"},
      {{"--bars"}, "argument --bars: expected one argument"},
      {{"--bars", "--clear"}, "argument --bars: expected one argument"},
      {{"--max-levels", "4"}, "argument --max-levels: invalid choice: 4 (choose from 5..30)"},
      {{"--max-levels", "31"}, "argument --max-levels: invalid choice: 31 (choose from 5..30)"},
      {{"--body-multiple", "x"}, "argument --body-multiple: invalid float value: 'x'"},
      {{"--body-multiple", "1"}, "--body-multiple must be finite and greater than 1"},
      {{"--body-multiple", "nan"}, "--body-multiple must be finite and greater than 1"},
      {{"--body-multiple", "inf"}, "--body-multiple must be finite and greater than 1"},
      {{"--body-multiple", "-3"}, "--body-multiple must be finite and greater than 1"},
      {{"--theme", "Dark"}, "argument --theme: invalid choice: 'Dark' (choose from 'dark', 'light')"},
      {{"--level-types"}, "argument --level-types: expected at least one argument"},
      {{"--level-types", "support", "bogus"},
       "argument --level-types: invalid choice: 'bogus' (choose from the level kinds of --catalog)"},
      {{"--clear", "--level-types", "bogus"},
       "argument --level-types: invalid choice: 'bogus' (choose from the level kinds of --catalog)"},
      {{"--catalog", "--clear"}, "argument --clear: not allowed with argument --catalog"},
      {{"--dry-run", "--catalog"}, "argument --catalog: not allowed with argument --dry-run"},
      {{"--clear", "--dry-run"}, "argument --dry-run: not allowed with argument --clear"},
      {{"--catalog=yes"}, "argument --catalog: ignored explicit argument 'yes'"},
      {{"--catalog", "--clear-unowned"},
       "Clearing unowned drawings requires --clear and a confirmed TradingView tab and pane."},
      {{"--clear", "--clear-unowned", "--expected-clear-target", "T"},
       "Clearing unowned drawings requires --clear and a confirmed TradingView tab and pane."},
      {{"--clear", "--clear-unowned", "--expected-clear-scope", "", "--expected-clear-target",
        "T"},
       "Clearing unowned drawings requires --clear and a confirmed TradingView tab and pane."},
      {{"--clear-unowned", "--expected-clear-scope", "S", "--expected-clear-target", "T"},
       "Clearing unowned drawings requires --clear and a confirmed TradingView tab and pane."},
  };
  for (const Case& c : cases) {
    // The trace shows the failing case's arguments as one JSON line.
    SCOPED_TRACE(json_line(Value(List(c.args.begin(), c.args.end()))));
    const Outcome outcome = run_main(c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    // rfind with start 0 matches only at position 0, so this checks that the error text begins
    // with the usage.
    EXPECT_EQ(outcome.err.rfind("usage: quorvane [-h]", 0), 0u) << outcome.err;
    EXPECT_EQ(last_line(outcome.err), std::string("quorvane: error: ") + c.error);
  }
}

// Calls the parser directly, so a usage error here would throw ExitRequest out of the test instead
// of being checked as a status.
TEST(QuorvaneCommand, AcceptedOptions) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const QuorvaneOptions&)> check;
  };
  const Case cases[] = {
      {{},
       [](const QuorvaneOptions& o) {
         // The defaults when no option is given; the optional lists stay empty rather than holding
         // defaults.
         EXPECT_EQ(o.bars, 300);
         EXPECT_EQ(o.max_levels, 5);
         EXPECT_EQ(o.body_multiple, 2.0);
         EXPECT_FALSE(o.level_types);
         EXPECT_FALSE(o.theme);
         EXPECT_FALSE(o.dry_run || o.clear || o.catalog || o.panel || o.clear_unowned);
       }},
      {{"--bars", "2", "--max-levels=30", "--body-multiple", "1.01"},
       [](const QuorvaneOptions& o) {
         // The accepted range is inclusive: 2 for --bars and 30 for --max-levels are taken, and
         // 1.01, just above 1, is a valid body multiple. The "=value" form parses like the
         // separate form.
         EXPECT_EQ(o.bars, 2);
         EXPECT_EQ(o.max_levels, 30);
         EXPECT_EQ(o.body_multiple, 1.01);
       }},
      {{"--bars=500", "--max-levels", "5"},
       [](const QuorvaneOptions& o) {
         EXPECT_EQ(o.bars, 500);
         EXPECT_EQ(o.max_levels, 5);
       }},
      // A list keeps its order and repetitions; a later --level-types replaces an earlier one.
      {{"--level-types", "window", "support", "window", "--panel", "--level-types", "gap",
        "resistance", "gap"},
       [](const QuorvaneOptions& o) {
         ASSERT_TRUE(o.level_types);
         EXPECT_EQ(*o.level_types, (std::vector<std::string>{"gap", "resistance", "gap"}));
         EXPECT_TRUE(o.panel);
       }},
      {{"--clear", "--clear-unowned", "--expected-clear-scope", "S|X", "--expected-clear-target",
        "T1", "--panel"},
       [](const QuorvaneOptions& o) {
         EXPECT_TRUE(o.clear && o.clear_unowned && o.panel);
         EXPECT_EQ(o.expected_clear_scope, "S|X");
         EXPECT_EQ(o.expected_clear_target, "T1");
       }},
      {{"--theme", "light", "--dry-run"},
       [](const QuorvaneOptions& o) {
         EXPECT_EQ(o.theme, "light");
         EXPECT_TRUE(o.dry_run);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_line(Value(List(c.args.begin(), c.args.end()))));
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::string> argv = {"quorvane"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandContext ctx{argv, out, err, {}, -1};
    c.check(parse_quorvane_options(ctx));
    // An accepted option set writes nothing to standard error.
    EXPECT_EQ(err.str(), "");
  }
}

TEST(QuorvaneCommand, HelpLeavesOutTheHiddenOptions) {
  // -h comes after a valid --bars and before --bogus. It ends the parse with status 0 and the
  // help, and the later unknown option is never reported.
  const Outcome outcome = run_main({"--bars", "10", "-h", "--bogus"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, quorvane_help("quorvane"));
  for (const char* hidden :
       {"--panel", "--clear-unowned", "--expected-clear-scope", "--expected-clear-target"})
    EXPECT_EQ(outcome.out.find(hidden), std::string::npos) << hidden;
  for (const char* shown : {"--catalog", "--dry-run", "--clear", "--bars 2..500", "--max-levels",
                            "--body-multiple", "--level-types", "--theme {dark,light}"})
    EXPECT_NE(outcome.out.find(shown), std::string::npos) << shown;
  // The help keeps the typographic apostrophe, which is not replaced with a plain quote.
  EXPECT_NE(outcome.out.find("Clear this tool’s levels from the selected pane"), std::string::npos);
}

// The catalog is printed on one line with its texts as UTF-8, before the body multiple is checked
// and without a server or the saved theme.
TEST(QuorvaneCommand, CatalogWithoutTouchingTradingView) {
  // A body multiple of 0 would be a usage error, yet the catalog prints. The state folder does not
  // exist, so no saved theme could have been read.
  const Outcome outcome = run_main({"--catalog", "--body-multiple", "0"},
                                   {{"TARNWICK_STATE_DIR", "/nonexistent/state"}});
  EXPECT_EQ(outcome.status, -1);
  ASSERT_FALSE(outcome.out.empty());
  EXPECT_EQ(outcome.out.back(), '\n');
  // The first newline is the last character, so the whole catalog is one line.
  EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);
  EXPECT_EQ(outcome.out.rfind("{\"groups\": [", 0), 0u);
  EXPECT_NE(outcome.out.find("\"legend\": ["), std::string::npos);
  EXPECT_NE(outcome.out.find("\"lightColors\": {"), std::string::npos);
  EXPECT_NE(outcome.out.find("’"), std::string::npos);
  EXPECT_EQ(outcome.out.find("\\u2019"), std::string::npos);
}

// Without --theme the saved theme decides, for a Clear as for a Draw; a bad saved value ends the
// command before any server is started (the MCP root named here does not exist).
TEST(QuorvaneCommand, BadSavedThemeEndsBeforeTheServer) {
  TemporaryDirectory state;
  // A saved theme outside dark and light.
  replace_file(state.path() / "theme.json", "{\"theme\": \"Blue\"}");
  // Runs once as a Draw (no options) and once as a Clear, since both read the saved theme when
  // --theme is absent.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--clear"}}) {
    // run_main lets the ValueError through. Returning normally, or ending through ExitRequest,
    // reaches ADD_FAILURE instead.
    try {
      run_main(args, {{"TARNWICK_STATE_DIR", state.path().string()},
                      {"TARNWICK_MCP_ROOT", (state.path() / "missing").string()}});
      ADD_FAILURE() << "the command succeeded";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), "Unknown saved drawing theme");
    }
  }
}

}  // namespace
}  // namespace qv
