#include "worker/entry/glendry_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "worker/core/process.h"
#include "worker/startup/testdata/install_fixture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using install_testing::McpInstallTest;
using ::testing::IsEmpty;

// Sets a signal's disposition for as long as it lives (children inherit an ignored signal).
class ScopedDisposition {
 public:
  ScopedDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_, &action, &saved_);
  }
  ~ScopedDisposition() { ::sigaction(signal_, &saved_, nullptr); }
  ScopedDisposition(const ScopedDisposition&) = delete;
  ScopedDisposition& operator=(const ScopedDisposition&) = delete;

 private:
  int signal_;
  struct sigaction saved_ {};
};

// The process group of `pid` (field 5 of /proc/<pid>/stat), or nothing once it has gone.
std::optional<pid_t> group_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t ppid = 0, group = 0;
  if (!(rest >> state >> ppid >> group)) return std::nullopt;
  return group;
}

// The processes of group `group` that still run (zombies waiting for their parent do not count).
std::vector<pid_t> running_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == group && state != "Z")
      members.push_back(std::stoi(name));
  }
  return members;
}

// glendry's command as a process of its own, at the fixture's runtime root, interrupted or
// terminated while it installs.
class GlendrySignalTest : public McpInstallTest {
 protected:
  // Starts it with SIGINT and SIGTERM at their defaults, or SIGINT ignored (as a shell starts a
  // background job).
  void start(bool interrupt_ignored) {
    ScopedDisposition interrupt(SIGINT, interrupt_ignored ? SIG_IGN : SIG_DFL);
    ScopedDisposition terminate(SIGTERM, SIG_DFL);
    ProcessOptions options;
    options.argv = {GLENDRY_AT_ROOT_PATH, root_.string()};
    options.stdin_mode = Stream::discard;
    options.stdout_mode = Stream::pipe;
    options.stderr_mode = Stream::pipe;
    glendry_.emplace(options);
  }

  // The process group of the hanging npm, once it has started its own child.
  pid_t npm_group() {
    const fs::path pidfile = base_ / "sleeper.pid";
    for (int i = 0; i < 1200; ++i) {
      const std::string recorded = install_testing::contents(pidfile);
      if (!recorded.empty() && recorded.back() == '\n') {
        if (auto group = group_of(std::stoi(recorded))) return *group;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "npm never started its child";
    return 0;
  }

  void send(int signal) { ASSERT_EQ(::kill(glendry_->pid(), signal), 0); }

  // Waits for the end; the exit status, with standard output and error collected.
  int finish() {
    std::optional<int> status = glendry_->wait_for(60s);
    if (!status) {
      glendry_->kill_group();
      ADD_FAILURE() << "glendry did not end";
      return -1;
    }
    glendry_->stdout_reader().fill_available();
    glendry_->stderr_reader().fill_available();
    out_ = glendry_->stdout_reader().take_buffer();
    err_ = glendry_->stderr_reader().take_buffer();
    return *status;
  }

  std::optional<Process> glendry_;
  std::string out_, err_;
};

TEST_F(GlendrySignalTest, InterruptOrTerminateStopsTheInstallationAndCleansUp) {
  struct Case {
    const char* name;
    const char* npm;
    const char* node;
    bool interrupt_ignored;
    std::vector<int> signals;  // sent in turn while npm hangs (none: the node stub interrupts)
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"interrupt while npm runs", "hang", "ok", false, {SIGINT}, 130,
       "glendry: stopped by SIGINT\n"},
      {"terminate while npm runs", "hang", "ok", false, {SIGTERM}, 143,
       "glendry: stopped by SIGTERM\n"},
      {"an interrupt its parent ignores, then terminate", "hang", "ok", true, {SIGINT, SIGTERM},
       143, "glendry: stopped by SIGTERM\n"},
      {"interrupt sent by the last program", "ok", "interrupt", false, {}, 130,
       "glendry: stopped by SIGINT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / ".local");
    fs::remove(base_ / "sleeper.pid");
    ::setenv("STUB_NPM", c.npm, 1);
    ::setenv("STUB_NODE", c.node, 1);
    ::setenv("STUB_PIDFILE", (base_ / "sleeper.pid").c_str(), 1);
    start(c.interrupt_ignored);

    pid_t group = 0;
    if (!c.signals.empty()) {
      group = npm_group();
      ASSERT_GT(group, 0);
      for (size_t i = 0; i < c.signals.size(); ++i) {
        if (i > 0) {
          // The earlier signal changed nothing: the installation still runs.
          std::this_thread::sleep_for(500ms);
          EXPECT_EQ(glendry_->poll(), std::nullopt);
          EXPECT_THAT(running_members(group), ::testing::Not(IsEmpty()));
        }
        send(c.signals[i]);
      }
    }
    EXPECT_EQ(finish(), c.status);
    EXPECT_EQ(err_, c.message);
    EXPECT_EQ(out_, "Downloading TradingView MCP " + short_commit() + "…\n");
    EXPECT_THAT(dependencies_folder(), IsEmpty()) << "no temporary folder, nothing installed";
    EXPECT_FALSE(fs::exists(target_));
    if (group > 0) {
      std::vector<pid_t> left = running_members(group);
      for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        left = running_members(group);
      }
      EXPECT_THAT(left, IsEmpty()) << "npm's process group outlived glendry";
      if (!left.empty()) ::kill(-group, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace qv
