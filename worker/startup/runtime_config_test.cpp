/*
 * Tests the runtime configuration functions against files built in a temporary folder. Each
 * fixture test gets a fresh real `app` root under that folder and writes settings, lock and server
 * files as its cases need. It passes an explicit environment map so the process environment cannot
 * leak in. Table-driven tests remove their files between cases so each case starts clean. The last
 * tests use the process environment, the process-wide bundle setting and the real source checkout
 * instead.
 */
#include "worker/startup/runtime_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/hashing.h"
#include "worker/core/json.h"
#include "worker/core/testdata/test_support.h"
#include "worker/startup/mcp_dependency.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::failure_of;

// A fixed commit id written into the lock files; the managed checkout's folder name embeds it.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// Creates parent folders and truncates any earlier file. Binary mode writes the bytes unchanged,
// which the invalid UTF-8 case relies on.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A folder that counts as a server checkout.
fs::path make_server(const fs::path& folder) {
  // These two regular files are what resolve_mcp_root checks for before it accepts a folder.
  write(folder / "src" / "server.js", "// server\n");
  write(folder / "package.json", "{}\n");
  return folder;
}

class RuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made real so expected paths compare equal to resolve_mcp_root's results even when the
    // temporary folder is reached through a symbolic link.
    base_ = real_path(tmp_.path());
    root_ = base_ / "app";
    fs::create_directories(root_);
  }
  TemporaryDirectory tmp_;
  fs::path base_;
  fs::path root_;
};

TEST_F(RuntimeConfigTest, LocalSettingsReadsAnObjectOrNothing) {
  EXPECT_EQ(local_settings(root_), Value::object());
  // A link whose target is missing counts as no settings file and still yields an empty object.
  fs::create_symlink(root_ / "gone.json", root_ / "tarnwick.json");  // dangling: nothing there
  EXPECT_EQ(local_settings(root_), Value::object());
  fs::remove(root_ / "tarnwick.json");

  write(root_ / "tarnwick.json", R"({"other": [1, 2], "mcp_root": "x"})");
  const Value settings = local_settings(root_);
  EXPECT_EQ(settings.at("mcp_root"), Value("x"));
  EXPECT_EQ(settings.at("other"), Value::list({1, 2}));
}

TEST_F(RuntimeConfigTest, LocalSettingsFailures) {
  const std::string path = (root_ / "tarnwick.json").string();
  const std::string prefix = "ValueError: Cannot read Tarnwick settings at " + path + ": ";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message_start;
  };
  // Only the folder case checks the reader's error text; the other read failures check just the
  // prefix. The last two cases fail the top-level object check, whose message carries no path.
  const std::vector<Case> cases = {
      {"folder", [&] { fs::create_directories(path); }, prefix + "[Errno 21] Is a directory"},
      {"not utf-8", [&] { write(path, "{\"mcp_root\": \"\xff\"}"); }, prefix},
      {"not json", [&] { write(path, "{mcp_root: 1}"); }, prefix},
      {"empty", [&] { write(path, ""); }, prefix},
      {"list", [&] { write(path, "[1]"); }, "ValueError: tarnwick.json must contain a JSON object"},
      {"text", [&] { write(path, "\"x\""); }, "ValueError: tarnwick.json must contain a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears both a plain file and the folder that the first case creates.
    fs::remove_all(path);
    c.prepare();
    EXPECT_THAT(failure_of([&] { local_settings(root_); }), StartsWith(c.message_start));
  }
  // A read failure keeps the reader's error as its cause.
  fs::remove_all(path);
  // A lone "{" is cut-off JSON, so the parser fails, and its exception must survive as the cause
  // that error_report shows.
  write(path, "{");
  try {
    local_settings(root_);
    FAIL();
  } catch (const ValueError& error) {
    ASSERT_TRUE(error.cause());
    EXPECT_THAT(error_report(error), HasSubstr("JSONDecodeError"));
  }
}

TEST_F(RuntimeConfigTest, ResolveMcpRootFromVariableOrSettings) {
  const fs::path server = make_server(base_ / "mcp");
  // A folder name with surrounding spaces, used to show that configured text is not trimmed.
  make_server(base_ / " padded ");
  make_server(base_ / "home" / "mcp");
  // A server whose files are symbolic links to regular files still counts.
  write(base_ / "store" / "server.js", "");
  write(base_ / "store" / "package.json", "{}");
  fs::create_directories(base_ / "linked" / "src");
  fs::create_symlink(base_ / "store" / "server.js", base_ / "linked" / "src" / "server.js");
  fs::create_symlink(base_ / "store" / "package.json", base_ / "linked" / "package.json");
  // A directory link to the real server folder, so resolving "../mcp-link" must give `server`
  // itself.
  fs::create_directory_symlink(server, base_ / "mcp-link");
  // A ".." after a link leaves the link's target: the server beside that target, not `server`.
  make_server(base_ / "store2" / "mcp");
  fs::create_directories(base_ / "store2" / "inner");
  // pointer leads to store2/inner. From root base/app, "../pointer/../mcp" resolves pointer first
  // and then "..", reaching store2/mcp rather than base/mcp.
  fs::create_directory_symlink(base_ / "store2" / "inner", base_ / "pointer");
  // Every case starts from this HOME, so "~/mcp" means base/home/mcp.
  const Environ home{{"HOME", (base_ / "home").string()}};

  struct Case {
    const char* name;
    std::optional<std::string> variable;  // TARNWICK_MCP_ROOT
    std::optional<std::string> settings;  // tarnwick.json text
    fs::path expected;
  };
  // With root base/app, "../mcp" gives base/mcp, which is `server`. The first case also shows that
  // a set variable keeps the malformed settings file from being read.
  const std::vector<Case> cases = {
      {"variable wins over a malformed settings file", server.string(), "{not json", server},
      {"relative to the runtime root", std::nullopt, R"({"mcp_root": "../mcp"})", server},
      {"home folder", std::nullopt, R"({"mcp_root": "~/mcp"})", base_ / "home" / "mcp"},
      {"variable with home folder", "~/mcp", std::nullopt, base_ / "home" / "mcp"},
      {"relative variable", "../mcp", std::nullopt, server},
      {"blanks are kept", std::nullopt, R"({"mcp_root": "../ padded "})", base_ / " padded "},
      {"links resolved", std::nullopt, R"({"mcp_root": "../mcp-link"})", server},
      {"linked files count", (base_ / "linked").string(), std::nullopt, base_ / "linked"},
      {"parent of a link's target", std::nullopt, R"({"mcp_root": "../pointer/../mcp"})",
       base_ / "store2" / "mcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed each time so a case without settings never sees the previous case's file.
    fs::remove(root_ / "tarnwick.json");
    if (c.settings) write(root_ / "tarnwick.json", *c.settings);
    Environ env = home;
    if (c.variable) env["TARNWICK_MCP_ROOT"] = *c.variable;
    EXPECT_EQ(resolve_mcp_root(root_, &env), c.expected);
  }
}

TEST_F(RuntimeConfigTest, ResolveMcpRootIgnoresTheWorkingFolderAndRootLinks) {
  const fs::path server = make_server(base_ / "mcp");
  write(root_ / "tarnwick.json", R"({"mcp_root": "../mcp"})");
  // The root reached through a link resolves first, so "../mcp" is taken from the real root.
  fs::create_directories(base_ / "elsewhere" / "deeper");
  // The root will be reached as a relative path through this link from the changed working folder.
  fs::create_directory_symlink(root_, base_ / "elsewhere" / "deeper" / "app");
  const fs::path old = fs::current_path();
  fs::current_path(base_ / "elsewhere");
  const Environ env;
  // "deeper/app" resolves to base/app before "../mcp" is joined, so the result is base/mcp, not
  // base/elsewhere/deeper/mcp.
  EXPECT_EQ(resolve_mcp_root("deeper/app", &env), server);
  // Restores the working folder; a failed EXPECT_EQ does not stop the test, so this still runs.
  fs::current_path(old);
}

TEST_F(RuntimeConfigTest, ResolveMcpRootFailures) {
  // A folder with src/server.js but no package.json, which must not count as a server.
  fs::create_directories(base_ / "half" / "src");
  write(base_ / "half" / "src" / "server.js", "");
  const std::string nonempty =
      "ValueError: TARNWICK_MCP_ROOT or tarnwick.json mcp_root must be a nonempty path";
  const std::string not_installed =
      "RuntimeError: The pinned TradingView MCP dependency is not installed. Run glendry from "
      "Tarnwick first.";
  const auto not_found = [](const fs::path& path) {
    return "RuntimeError: TradingView MCP was not found at " + path.string() +
           ". Run glendry --use-pinned, or set TARNWICK_MCP_ROOT or mcp_root in "
           "Tarnwick/tarnwick.json to a developer checkout.";
  };
  // A well-formed lock, so cases that reach the managed fallback fail because nothing is
  // installed, not because the pin cannot be read.
  const std::string lock = std::string(R"({"tradingview_mcp": {"repository": )") +
                           R"("https://github.com/example/tradingview-mcp", "commit": ")" + kCommit +
                           "\"}}";
  make_server(base_ / "good");
  // Two links pointing at each other. Resolving "../loop1" cannot settle, and the error names
  // base/loop1.
  fs::create_symlink("loop2", base_ / "loop1");
  fs::create_symlink("loop1", base_ / "loop2");
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> settings;
    std::optional<std::string> lock_file;
    std::string expected;
  };
  // The first case supplies valid settings and a lock, so only the empty variable's presence
  // explains its failure. "missing folder" shows "./" dropped and the absent folder still named in
  // the error. The last case shows that a malformed settings file fails when no variable is set.
  const std::vector<Case> cases = {
      {"empty variable never falls back", "", R"({"mcp_root": "../good"})", lock, nonempty},
      {"blank variable", " \t", std::nullopt, std::nullopt, nonempty},
      // White space as Python's str.strip() knows it: control separators and Unicode blanks too.
      {"separator and no-break blanks", "\x1c\xc2\xa0\xe2\x80\x83", std::nullopt, std::nullopt,
       nonempty},
      {"ideographic blank setting", std::nullopt, "{\"mcp_root\": \"\u3000\\u2028\"}", lock,
       nonempty},
      {"blanks around a name are no blank", "\xc2\xa0x\xe3\x80\x80", std::nullopt, std::nullopt,
       not_found(root_ / "\xc2\xa0x\xe3\x80\x80")},
      {"link loop", "../loop1", std::nullopt, std::nullopt, not_found(base_ / "loop1")},
      {"null setting", std::nullopt, R"({"mcp_root": null})", lock, nonempty},
      {"number setting", std::nullopt, R"({"mcp_root": 1})", lock, nonempty},
      {"empty setting", std::nullopt, R"({"mcp_root": ""})", lock, nonempty},
      {"no package.json", std::nullopt, R"({"mcp_root": "../half"})", std::nullopt,
       not_found(base_ / "half")},
      {"missing folder", "../nowhere/./x", std::nullopt, std::nullopt,
       not_found(base_ / "nowhere" / "x")},
      {"nothing configured, not installed", std::nullopt, std::nullopt, lock, not_installed},
      {"nothing configured, no lock", std::nullopt, R"({"other": 1})", std::nullopt,
       "ValueError: Cannot read the TradingView MCP dependency pin: [Errno 2] No such file or "
       "directory: '" + (root_ / "dependencies.lock.json").string() + "'"},
      {"malformed settings without variable", std::nullopt, "[", lock,
       "ValueError: Cannot read Tarnwick settings at " + (root_ / "tarnwick.json").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed each time so a lock or settings file from one case cannot change the
    // next.
    fs::remove(root_ / "tarnwick.json");
    fs::remove(root_ / "dependencies.lock.json");
    if (c.settings) write(root_ / "tarnwick.json", *c.settings);
    if (c.lock_file) write(root_ / "dependencies.lock.json", *c.lock_file);
    // A fresh map without HOME, so no case depends on the home folder of whoever runs the tests.
    Environ env;
    if (c.variable) env["TARNWICK_MCP_ROOT"] = *c.variable;
    EXPECT_THAT(failure_of([&] { resolve_mcp_root(root_, &env); }), StartsWith(c.expected));
  }
}

TEST_F(RuntimeConfigTest, ResolveMcpRootAcceptsAReadyManagedCheckout) {
  // The lock names the pin from which dependency_lock and managed_mcp_root derive the checkout
  // folder.
  write(root_ / "dependencies.lock.json",
        std::string(R"({"tradingview_mcp": {"repository": "https://github.com/example/mcp", )") +
            R"("commit": ")" + kCommit + "\"}}");
  const DependencyPin pin = dependency_lock(root_);
  const fs::path managed = managed_mcp_root(root_, pin);
  make_server(managed);
  // Besides the server files, these files and the readiness record from installation_record are
  // written so that dependency_ready accepts the folder.
  write(managed / "package-lock.json", "{\"lockfileVersion\": 3}\n");
  write(managed / "node_modules" / ".package-lock.json", "{}");
  write(managed / ".tarnwick-ready.json", json_document(installation_record(managed, pin)) + "\n");
  const Environ env;
  EXPECT_EQ(resolve_mcp_root(root_, &env), managed);
  // The managed checkout lives under root/.local/dependencies, in a folder named after the commit.
  EXPECT_EQ(managed, root_ / ".local" / "dependencies" / (std::string("tradingview-mcp-") + kCommit));

  // A settings file that names nothing usable is not replaced by the managed checkout.
  write(root_ / "tarnwick.json", R"({"mcp_root": "missing"})");
  EXPECT_THAT(failure_of([&] { resolve_mcp_root(root_, &env); }),
              HasSubstr("TradingView MCP was not found at"));
}

TEST_F(RuntimeConfigTest, PanelStateFolder) {
  struct Case {
    std::optional<std::string> variable;
    fs::path expected;
  };
  // Unset and empty give the default folder. Any other value comes back unchanged, whether it
  // holds a tilde, a relative path or a space.
  const std::vector<Case> cases = {
      {std::nullopt, root_ / ".local" / "panel"},
      {"", root_ / ".local" / "panel"},
      {"~/state", "~/state"},
      {"relative/state", "relative/state"},
      {"/abs/state dir", "/abs/state dir"},
  };
  for (const Case& c : cases) {
    Environ env;
    if (c.variable) env["TARNWICK_STATE_DIR"] = *c.variable;
    EXPECT_EQ(panel_state(root_, &env), c.expected);
  }
}

TEST_F(RuntimeConfigTest, StateFilePaths) {
  struct Case {
    std::optional<std::string> variable;
    bool bridge;
    fs::path state, owned;
  };
  const std::vector<Case> cases = {
      // A source checkout: the owned-drawings file lies beside the worker's sources.
      {std::nullopt, true, root_ / ".local" / "panel", root_ / "worker" / ".quorvane-owned.json"},
      {"", true, root_ / ".local" / "panel", root_ / "worker" / ".quorvane-owned.json"},
      // The installed panel: everything in its state folder.
      {"/abs/state", false, "/abs/state", "/abs/state/.quorvane-owned.json"},
  };
  // Each case checks all five functions with one map, so they agree on where state lives.
  for (const Case& c : cases) {
    Environ env;
    if (c.variable) env["TARNWICK_STATE_DIR"] = *c.variable;
    EXPECT_EQ(research_bridge(&env), c.bridge);
    EXPECT_EQ(details_file_path(root_, &env), c.state / "level-details.json");
    EXPECT_EQ(ownership_file_path(root_, &env), c.owned);
    EXPECT_EQ(snapshots_folder_path(root_, &env), c.state / "level-snapshots");
    EXPECT_EQ(outbox_folder_path(root_, &env), c.state / "level-outbox");
  }
}

TEST_F(RuntimeConfigTest, ProcessEnvironmentIsReadWhenNoneIsGiven) {
  // No map is passed, so panel_state must read the process environment itself. setenv's last
  // argument 1 overwrites any value already there.
  ASSERT_EQ(::setenv("TARNWICK_STATE_DIR", (base_ / "from-process").c_str(), 1), 0);
  EXPECT_EQ(panel_state(root_), base_ / "from-process");
  EXPECT_EQ(process_environment().at("TARNWICK_STATE_DIR"), (base_ / "from-process").string());
  ::unsetenv("TARNWICK_STATE_DIR");
  EXPECT_EQ(panel_state(root_), root_ / ".local" / "panel");
}

TEST_F(RuntimeConfigTest, ExpandUser) {
  // HOME ends in a slash, which expand_user drops before joining.
  const Environ env{{"HOME", "/home/trader/"}};
  EXPECT_EQ(expand_user("~", &env), "/home/trader");
  EXPECT_EQ(expand_user("~/mcp", &env), "/home/trader/mcp");
  // A named user's home comes from the password database, not from HOME.
  EXPECT_EQ(expand_user("~root/mcp", &env), "/root/mcp");
  EXPECT_EQ(expand_user("~no-such-user-here/mcp", &env), "~no-such-user-here/mcp");
  EXPECT_EQ(expand_user("a/~/b", &env), "a/~/b");
  EXPECT_EQ(expand_user(" ~/mcp", &env), " ~/mcp");
}

TEST_F(RuntimeConfigTest, RuntimeRootIsTheBundleResourcesOrTheCheckout) {
  // The bundle path is process-wide, so it is cleared first and again at the end to keep other
  // tests from seeing it.
  set_bundle_resources(std::nullopt);
  EXPECT_EQ(runtime_root(), real_path(QUORVANE_SOURCE_DIR));
  // The file checked is this header, which shows that the fallback root is this source checkout.
  EXPECT_TRUE(fs::exists(runtime_root() / "worker" / "startup" / "runtime_config.h"));
  set_bundle_resources(root_ / "Contents" / "Resources");
  EXPECT_EQ(runtime_root(), root_ / "Contents" / "Resources");
  set_bundle_resources(std::nullopt);
}

TEST(RuntimeCheckout, ShipsSettingsThatNameTheStandInServer) {
  // Reads the checkout's own settings file, which names a folder relative to the checkout.
  const Value settings = local_settings(QUORVANE_SOURCE_DIR);
  EXPECT_EQ(settings.at("mcp_root"), Value("sim/mcp-server"));
  // So a source checkout runs against the stand-in server unless told otherwise.
  const Environ env;
  // With an empty environment the variable is absent, so the setting decides, and it is joined to
  // the real checkout root.
  EXPECT_EQ(resolve_mcp_root(QUORVANE_SOURCE_DIR, &env),
            real_path(QUORVANE_SOURCE_DIR) / "sim" / "mcp-server");
}

}  // namespace
}  // namespace qv
