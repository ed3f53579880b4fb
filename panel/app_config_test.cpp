/*
 * Checks runtime.json decoding and both layouts of load_config on a throwaway machine. Machine
 * builds a temporary home, application-data folder, bundle and settings file, and hands out a
 * ConfigPlatform that points at them. The installed-layout tests plant a checkout named by a
 * runtime.json under the home's Applications folder. They then check what the first run copies,
 * that a second run copies nothing, how links, failed copies and two simultaneous first runs end,
 * and that no staging folder is left behind.
 */
#include "panel/app_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "panel/platform/settings.h"
#include "panel/test_support.h"

namespace qv::panel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using testing::read_file;

// Each case either must throw ConfigError or must decode to the fixed root and mcpRoot with the
// expected state.
TEST(RuntimeJsonTest, Decoding) {
  const std::string base = R"("root": "/r", "executable": "/e", "nodeDirectory": "/n", "mcpRoot": "/m")";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::optional<std::string> state;
  };
  const std::vector<Case> cases = {
      {"no state", "{" + base + "}", true, std::nullopt},
      {"null state", "{" + base + R"(, "state": null})", true, std::nullopt},
      {"file URL", "{" + base + R"(, "state": "file:///var/state%20x/"})", true, "/var/state x/"},
      {"absolute path", "{" + base + R"(, "state": "/var/state"})", true, "/var/state"},
      {"extra keys ignored", "{" + base + R"(, "other": 1})", true, std::nullopt},
      {"state not a URL", "{" + base + R"(, "state": "http://x/y"})", false, std::nullopt},
      {"state a number", "{" + base + R"(, "state": 3})", false, std::nullopt},
      {"missing mcpRoot", R"({"root": "/r", "executable": "/e", "nodeDirectory": "/n"})", false, std::nullopt},
      {"root not text", R"({"root": 1, "executable": "/e", "nodeDirectory": "/n", "mcpRoot": "/m"})", false,
       std::nullopt},
      {"not an object", "[]", false, std::nullopt},
      {"not JSON", "{", false, std::nullopt},
  };
  // SCOPED_TRACE puts the case name into any failure message from this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.ok) {
      EXPECT_THROW(decode_runtime_json(c.text), ConfigError);
      continue;
    }
    const Config config = decode_runtime_json(c.text);
    EXPECT_EQ(config.root, "/r");
    EXPECT_EQ(config.mcpRoot, "/m");
    // Compares optionals, so an unexpected state value fails even where none is expected.
    EXPECT_EQ(config.state, c.state);
  }
}

struct Machine {
  TempDir dir;
  // The settings file lives inside the temporary folder, so each Machine has its own settings and
  // nothing leaks between tests.
  std::unique_ptr<Settings> settings = std::make_unique<Settings>(QString::fromStdString((dir.path() / "defaults.json").string()));
  fs::path home() const { return dir.path() / "home"; }
  // The application-data folder sits under home, so everything a run creates stays inside the
  // temporary folder.
  fs::path support() const { return dir.path() / "home/.local/share"; }
  fs::path bundle() const { return dir.path() / "Quorvane.app/Contents"; }
  ConfigPlatform platform() const {
    ConfigPlatform p;
    p.resourcesDir = (bundle() / "Resources").string();
    p.executableDir = (bundle() / "MacOS").string();
    p.frameworksDir = (bundle() / "Frameworks").string();
    p.appSupportDir = support().string();
    p.homeDir = home().string();
    p.settings = settings.get();
    return p;
  }
  fs::path state() const { return support() / "Quorvane/state"; }
  // A development checkout with the three items and a runtime.json in ~/Applications naming it.
  fs::path checkout() {
    const fs::path dev = dir.path() / "checkout";
    write_file(dev / "worker/.quorvane-owned.json", R"({"s": ["id1"]})");
    write_file(dev / ".local/panel/level-details.json", "{}");
    write_file(dev / ".local/panel/level-snapshots/a.json", "{\"a\": 1}");
    write_file(home() / "Applications/Quorvane.app/Contents/Resources/runtime.json",
               R"({"root": ")" + dev.string() + R"(", "executable": "/e", "nodeDirectory": "/n", "mcpRoot": "/m"})");
    return dev;
  }
  std::vector<std::string> app_folder_entries() const {
    std::vector<std::string> names;
    // Lists the names directly under the application folder; after a run only "state" should
    // remain, with no staging folder.
    for (const auto& e : fs::directory_iterator(support() / "Quorvane")) names.push_back(e.path().filename().string());
    return names;
  }
};

// A runtime.json among the resources selects the development layout: no state, the panel folder
// under root, the root remembered in the settings, and no application data created.
TEST(LoadConfigTest, DevelopmentBuildUsesRuntimeJsonOnly) {
  Machine m;
  write_file(m.bundle() / "Resources/runtime.json",
             R"({"root": "/src", "executable": "/e", "nodeDirectory": "/n", "mcpRoot": "/m"})");
  const Config config = load_config(m.platform());
  EXPECT_EQ(config.root, "/src");
  EXPECT_FALSE(config.state);
  EXPECT_EQ(config.panelDirectory(), "/src/.local/panel");
  EXPECT_EQ(m.settings->textValue("developmentRuntimeRoot"), QString("/src"));
  EXPECT_FALSE(fs::exists(m.support())) << "a development build never touches the application data";

  // The same file without mcpRoot must now fail to decode.
  write_file(m.bundle() / "Resources/runtime.json", R"({"root": "/src", "executable": "/e", "nodeDirectory": "/n"})");
  EXPECT_THROW(load_config(m.platform()), ConfigError);
}

// With no runtime.json among the resources, the installed layout takes every path from the bundle
// and seeds state from the checkout.
TEST(LoadConfigTest, InstalledLayoutSeedsTheStateFolderOnce) {
  Machine m;
  const fs::path dev = m.checkout();
  const Config config = load_config(m.platform());
  EXPECT_EQ(config.state, m.state().string());
  EXPECT_EQ(config.root, (m.bundle() / "Resources").string());
  EXPECT_EQ(config.executable, (m.bundle() / "MacOS/corvalt").string());
  EXPECT_EQ(config.nodeDirectory, (m.bundle() / "MacOS").string());
  EXPECT_EQ(config.mcpRoot, (m.bundle() / "Resources/bridge").string());
  EXPECT_EQ(config.panelDirectory(), m.state().string());
  EXPECT_EQ(read_file(m.state() / ".quorvane-owned.json"), R"({"s": ["id1"]})");
  EXPECT_EQ(read_file(m.state() / "level-details.json"), "{}");
  EXPECT_EQ(read_file(m.state() / "level-snapshots/a.json"), "{\"a\": 1}");
  EXPECT_EQ(m.app_folder_entries(), std::vector<std::string>{"state"}) << "no staging folder is left";

  // The checkout changes after the first run; state already exists, so first_run is skipped and
  // the old copy stays.
  write_file(dev / ".local/panel/level-details.json", "{\"changed\": true}");
  load_config(m.platform());
  EXPECT_EQ(read_file(m.state() / "level-details.json"), "{}") << "a second run copies nothing";
}

// With the bundled runtime.json removed, development_root can find the checkout only through the
// remembered settings value.
TEST(LoadConfigTest, FirstRunFallsBackToTheRememberedDevelopmentRoot) {
  Machine m;
  const fs::path dev = m.checkout();
  fs::remove(m.home() / "Applications/Quorvane.app/Contents/Resources/runtime.json");
  m.settings->setValue("developmentRuntimeRoot", QString::fromStdString(dev.string()));
  load_config(m.platform());
  EXPECT_TRUE(fs::exists(m.state() / "level-details.json"));
}

// No checkout is planted and the settings are empty, so development_root finds no root and nothing
// is copied.
TEST(LoadConfigTest, FirstRunWithoutDevelopmentRootCreatesAnEmptyStateFolder) {
  Machine m;
  // Under a permissive umask the state folder is still the user's alone.
  const mode_t old_umask = ::umask(0);
  load_config(m.platform());
  ::umask(old_umask);
  EXPECT_TRUE(fs::is_directory(m.state()));
  EXPECT_TRUE(fs::is_empty(m.state()));
  // owner_all is read, write and search for the owner alone, 0700.
  EXPECT_EQ(fs::status(m.state()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(m.app_folder_entries(), std::vector<std::string>{"state"});
}

// Symbolic links of the development checkout are copied as links: a link to a file outside the
// checkout never puts that file's contents into the state folder.
TEST(LoadConfigTest, FirstRunCopiesSymbolicLinksAsLinks) {
  Machine m;
  const fs::path dev = m.checkout();
  write_file(m.dir.path() / "secret.txt", "private");
  fs::remove(dev / ".local/panel/level-details.json");
  fs::create_symlink(m.dir.path() / "secret.txt", dev / ".local/panel/level-details.json");
  fs::create_symlink(m.dir.path() / "secret.txt", dev / ".local/panel/level-snapshots/link.json");
  fs::create_directories(m.dir.path() / "elsewhere");
  write_file(m.dir.path() / "elsewhere/inner.json", "x");
  fs::create_symlink(m.dir.path() / "elsewhere", dev / ".local/panel/level-snapshots/folder");
  load_config(m.platform());
  EXPECT_TRUE(fs::is_symlink(m.state() / "level-details.json"));
  // The copied link keeps its absolute target, so it still names the outside file rather than
  // holding its text.
  EXPECT_EQ(fs::read_symlink(m.state() / "level-details.json"), m.dir.path() / "secret.txt");
  EXPECT_TRUE(fs::is_symlink(m.state() / "level-snapshots/link.json"));
  EXPECT_TRUE(fs::is_symlink(m.state() / "level-snapshots/folder"));
  EXPECT_EQ(read_file(m.state() / "level-snapshots/a.json"), "{\"a\": 1}");
}

// An unreadable snapshot file makes the recursive copy fail halfway; the run must throw and leave
// neither state nor a staging folder.
TEST(LoadConfigTest, FailedCopyLeavesNoStagingFolder) {
  Machine m;
  const fs::path dev = m.checkout();
  fs::permissions(dev / ".local/panel/level-snapshots/a.json", fs::perms::none);
  // The superuser can read the unreadable file, so here the owned-drawings item becomes a named
  // pipe instead, which fs::copy refuses to copy.
  if (::geteuid() == 0) {
    // root reads anything; make the copy fail by a folder where a file is expected instead
    fs::permissions(dev / ".local/panel/level-snapshots/a.json", fs::perms::owner_all);
    fs::remove(dev / "worker/.quorvane-owned.json");
    ::mkfifo((dev / "worker/.quorvane-owned.json").c_str(), 0600);
  }
  EXPECT_THROW(load_config(m.platform()), ConfigError);
  EXPECT_FALSE(fs::exists(m.state()));
  EXPECT_TRUE(m.app_folder_entries().empty());
}

// Both threads may seed at once: one wins the rename, and the other either finds state already
// there or loses the rename while state exists. Neither may throw.
TEST(LoadConfigTest, TwoFirstRunsAtOnceBothSucceed) {
  Machine m;
  m.checkout();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      ConfigPlatform p = m.platform();
      // Without settings, only the bundled runtime.json under home leads to the checkout, and no
      // Settings object is shared between the threads.
      p.settings = nullptr;
      try {
        load_config(p);
      } catch (const ConfigError&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The losing run's staging folder must also be gone.
  EXPECT_EQ(m.app_folder_entries(), std::vector<std::string>{"state"});
}

// With no runtime.json and no application-data folder there is nowhere to keep state.
TEST(LoadConfigTest, NoApplicationDataFolderIsAnError) {
  Machine m;
  ConfigPlatform p = m.platform();
  p.appSupportDir.clear();
  EXPECT_THROW(load_config(p), ConfigError);
}

}  // namespace
}  // namespace qv::panel
