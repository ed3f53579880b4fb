/*
 * Checks read_theme against a table of saved files and their expected results. It also checks that
 * malformed files fail with the reader's own error rather than the unknown-theme one. It then
 * checks that the file is found through the state-folder variable, through the root's .local/panel
 * folder, and through the bundle resources when no root is given.
 */
#include "worker/startup/theme_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "worker/core/errors.h"
#include "worker/core/files.h"

namespace qv {
namespace {

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ThemeSettings, SavedThemeCases) {
  TemporaryDirectory tmp;
  const fs::path root = tmp.path();
  // With no TARNWICK_STATE_DIR in the empty Environ, the panel state folder of `root` is
  // .local/panel, and the table cases write there.
  const fs::path file = root / ".local" / "panel" / "theme.json";
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::string expected;             // a theme, or the failure "Kind: message"
  };
  const std::vector<Case> cases = {
      {std::nullopt, "dark"},
      {R"({"theme": "light"})", "light"},
      {R"({"theme": "dark", "other": 1})", "dark"},
      {"{}", "dark"},
      {R"({"theme": null})", "ValueError: Unknown saved drawing theme"},
      {R"({"theme": 1})", "ValueError: Unknown saved drawing theme"},
      {R"({"theme": "Light"})", "ValueError: Unknown saved drawing theme"},
      {R"({"theme": "dark "})", "ValueError: Unknown saved drawing theme"},
      {R"({"theme": ""})", "ValueError: Unknown saved drawing theme"},
  };
  const Environ env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    // Removing first gives each case a fresh start, so the nullopt case tests a missing file even
    // after an earlier case wrote one.
    fs::remove(file);
    if (c.text) write(file, *c.text);
    std::string got;
    try {
      got = read_theme(root, &env);
    } catch (const std::exception& error) {
      // Failures become the same "Kind: message" text as the expected column, so one comparison
      // covers both themes and errors.
      got = error_report_line(error);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ThemeSettings, UnreadableThemeFailsWithTheReadersOwnError) {
  TemporaryDirectory tmp;
  const fs::path file = tmp.path() / ".local" / "panel" / "theme.json";
  const Environ env;
  // Invalid JSON, a list and a bare string each fail before the theme check, so neither the
  // ValueError kind nor its message may appear.
  for (const std::string text : {"not json", "[\"light\"]", "\"light\""}) {
    SCOPED_TRACE(text);
    write(file, text);
    try {
      read_theme(tmp.path(), &env);
      FAIL() << "no failure";
    } catch (const Error& error) {
      EXPECT_NE(error.message(), "Unknown saved drawing theme");
      EXPECT_NE(error.kind(), "ValueError");
    }
  }
}

TEST(ThemeSettings, ThemeFileLiesInThePanelStateFolder) {
  TemporaryDirectory tmp;
  write(tmp.path() / "state" / "theme.json", R"({"theme": "light"})");
  const Environ state{{"TARNWICK_STATE_DIR", (tmp.path() / "state").string()}};
  // The root names a folder that does not exist, so only the state variable can have located the
  // file.
  EXPECT_EQ(read_theme(tmp.path() / "unused-root", &state), "light");
  // An empty state variable counts as unset.
  const Environ empty{{"TARNWICK_STATE_DIR", ""}};
  write(tmp.path() / ".local" / "panel" / "theme.json", R"({"theme": "light"})");
  // The empty variable falls back to the root's .local/panel folder, where the file was just
  // written.
  EXPECT_EQ(read_theme(tmp.path(), &empty), "light");
  // No root: the runtime root, here a bundle whose resources folder is the scratch folder.
  set_bundle_resources(tmp.path());
  EXPECT_EQ(read_theme({}, &empty), "light");
  // Clears the bundle resources so that later tests see the usual runtime root again.
  set_bundle_resources(std::nullopt);
}

}  // namespace
}  // namespace qv
