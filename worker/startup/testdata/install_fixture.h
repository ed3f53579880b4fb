// Test fixture for the installer: git repositories, a test-only git configuration that sends the
// pinned GitHub address to a local repository, and stub npm and node programs first on the search
// path, so that an installation runs for real and nothing leaves the machine.
//
// The stubs log every call to $STUB_LOG and behave as their variables say:
//   STUB_NPM   ok (installs a package record), fail, no-record, edit-tracked (changes a tracked
//              file), occupy (creates the folder $STUB_OCCUPY), hang (starts a long sleep, writes its
//              pid to $STUB_PIDFILE and waits for it)
//   STUB_NODE  ok, interrupt (sends SIGINT to its parent, then succeeds: only for an installer that
//              runs in a process of its own), anything else fails
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/core/files.h"
#include "worker/core/process.h"
#include "worker/startup/mcp_dependency.h"

namespace qv::install_testing {

inline constexpr const char* kRepository = "https://github.com/example/tradingview-mcp";
inline constexpr const char* kPackageLock =
    "{\n  \"name\": \"tradingview-mcp\",\n  \"lockfileVersion\": 3\n}\n";

inline void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string lock_text(const std::string& repository, const std::string& commit) {
  return R"({"tradingview_mcp": {"repository": ")" + repository + R"(", "commit": ")" + commit +
         "\"}}";
}

// Names in a folder, sorted.
inline std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A runtime root whose lock file pins the first commit of a local "origin" repository.
class McpInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = real_path(tmp_.path());
    log_ = base_ / "stub.log";
    save("PATH");
    save("GIT_CONFIG_GLOBAL");
    save("GIT_CONFIG_NOSYSTEM");
    save("STUB_LOG");
    save("STUB_NPM");
    save("STUB_NODE");
    save("STUB_OCCUPY");
    save("STUB_PIDFILE");

    const fs::path config = base_ / "gitconfig";
    write(config, "[user]\n\tname = Test\n\temail = test@example.invalid\n[init]\n"
                  "\tdefaultBranch = main\n[url \"file://" + (base_ / "origin").string() +
                      "\"]\n\tinsteadOf = " + kRepository + "\n");
    ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("STUB_LOG", log_.c_str(), 1);
    for (const char* name : {"STUB_NPM", "STUB_NODE", "STUB_OCCUPY", "STUB_PIDFILE"}) ::unsetenv(name);

    write_stub("npm", R"sh(#!/bin/sh
echo "npm $* @ $(pwd)" >> "$STUB_LOG"
case "${STUB_NPM:-ok}" in
  fail) echo "stub npm: failing on purpose" >&2; exit 7 ;;
  no-record) exit 0 ;;
  edit-tracked) echo '{"changed": true}' > package.json ;;
  occupy) mkdir "$STUB_OCCUPY" ;;
  hang) sleep 300 & echo $! > "$STUB_PIDFILE"; wait; exit 0 ;;
esac
mkdir -p node_modules && echo '{}' > node_modules/.package-lock.json
)sh");
    write_stub("node", R"sh(#!/bin/sh
echo "node $* @ $(pwd)" >> "$STUB_LOG"
case "${STUB_NODE:-ok}" in
  ok) ;;
  interrupt) kill -INT "$PPID" ;;
  *) exit 3 ;;
esac
)sh");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((base_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    // The server's repository: the pinned commit, then one more on top.
    const fs::path origin = base_ / "origin";
    git({"init", "--quiet", origin.string()});
    write(origin / "src" / "server.js", "// server\n");
    write(origin / "package.json", "{\"name\": \"tradingview-mcp\"}\n");
    write(origin / "package-lock.json", kPackageLock);
    git({"-C", origin.string(), "add", "."});
    git({"-C", origin.string(), "commit", "--quiet", "-m", "pinned"});
    commit_ = trim(git({"-C", origin.string(), "rev-parse", "HEAD"}));
    write(origin / "README.md", "later\n");
    git({"-C", origin.string(), "add", "."});
    git({"-C", origin.string(), "commit", "--quiet", "-m", "later"});
    later_commit_ = trim(git({"-C", origin.string(), "rev-parse", "HEAD"}));

    root_ = base_ / "app";
    write(root_ / "dependencies.lock.json", lock_text(kRepository, commit_));
    pin_ = {kRepository, commit_};
    target_ = root_ / ".local" / "dependencies" / ("tradingview-mcp-" + commit_);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void save(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  void write_stub(const std::string& name, std::string_view script) {
    const fs::path path = base_ / "bin" / name;
    write(path, script);
    fs::permissions(path, fs::perms::owner_all);
  }

  static std::string git(std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {"git"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdin_mode = Stream::discard;
    return run_checked(options, std::chrono::seconds(60));
  }

  static std::string trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
  }

  std::string log() const { return contents(log_); }
  std::vector<std::string> dependencies_folder() const {
    return listing(root_ / ".local" / "dependencies");
  }
  std::string short_commit() const { return commit_.substr(0, 12); }

  // A fetched checkout of `commit` (clean, HEAD detached there) outside the managed folder.
  fs::path checkout_at(const std::string& commit) {
    const fs::path co = base_ / ("co-" + commit.substr(0, 8));
    git({"init", "--quiet", co.string()});
    git({"-C", co.string(), "remote", "add", "origin", kRepository});
    git({"-C", co.string(), "fetch", "--quiet", "--depth=1", "origin", commit});
    git({"-C", co.string(), "checkout", "--quiet", "--detach", "FETCH_HEAD"});
    return co;
  }

  TemporaryDirectory tmp_;
  fs::path base_, log_, root_, target_;
  std::string commit_, later_commit_;
  DependencyPin pin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qv::install_testing
