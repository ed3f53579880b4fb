/*
 * Tests the pin reader, the managed folder's location, the ready check, the checkout checks and
 * whole installations. The later tests use the McpInstallTest fixture: `root_` holds the runtime
 * root, `target_` its managed folder, `log()` the recorded runs of stubbed programs, and
 * environment variables such as STUB_NPM and STUB_NODE pick how a stub behaves. Every test goes
 * through the public functions only, and failures are compared as the text `failure_of` returns,
 * the error's type name followed by its message. Each case starts from a cleared folder or a fresh
 * temporary directory, so no case depends on another.
 */
#include "worker/startup/mcp_dependency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/hashing.h"
#include "worker/core/json.h"
#include "worker/core/process.h"
#include "worker/core/testdata/test_support.h"
#include "worker/startup/testdata/install_fixture.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace install_testing;
using testing_support::failure_of;

// Forty lower-case hexadecimal digits, the only form `is_full_commit` accepts; `upper` below
// differs from it only in letter case.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// A failing case shows up in the message in one of three ways. A check inside the reader gives
// `invalid`. A missing key gives the key in quotes, and a missing file gives the errno text.
// Failures from the JSON reader and the type checks are matched on the fixed prefix only. A
// numeric repository fails the repository check before the commit is looked at, so it gives
// `invalid`, while a numeric commit gives the TypeError text after the prefix.
TEST(DependencyPin, ReadsThePinOrFailsWithOneMessage) {
  TemporaryDirectory tmp;
  const fs::path root = tmp.path();
  const std::string prefix = "ValueError: Cannot read the TradingView MCP dependency pin: ";
  const std::string invalid = prefix + "Expected a GitHub HTTPS repository and a full commit SHA";
  const std::string upper = "0123456789ABCDEF0123456789abcdef01234567";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    // Matched with StartsWith, so a failure line only has to begin with this text.
    std::string expected;  // "ok" or the failure line
  };
  const std::vector<Case> cases = {
      {"valid", lock_text(kRepository, kCommit), "ok"},
      {"extra keys ignored",
       R"({"other": 1, "tradingview_mcp": {"note": "x", "commit": ")" + std::string(kCommit) +
           R"(", "repository": ")" + kRepository + "\"}}",
       "ok"},
      {"upper-case commit", lock_text(kRepository, upper), invalid},
      {"39 digits", lock_text(kRepository, std::string(kCommit).substr(1)), invalid},
      {"41 digits", lock_text(kRepository, std::string(kCommit) + "0"), invalid},
      {"short name", lock_text(kRepository, "main"), invalid},
      {"commit as an option", lock_text(kRepository, "--upload-pack=touch /tmp/owned"), invalid},
      {"repository as an option", lock_text("--upload-pack=touch /tmp/owned", kCommit), invalid},
      {"plain address", lock_text("http://github.com/example/tradingview-mcp", kCommit), invalid},
      {"ssh address", lock_text("git@github.com:example/tradingview-mcp", kCommit), invalid},
      {"other site", lock_text("https://github.com.evil.example/x", kCommit), invalid},
      {"repository number",
       R"({"tradingview_mcp": {"repository": 5, "commit": ")" + std::string(kCommit) + "\"}}",
       invalid},
      {"commit number", R"({"tradingview_mcp": {"repository": ")" + std::string(kRepository) +
                            R"(", "commit": 5}})",
       prefix},
      {"no pin", R"({"other": {}})", prefix + "'tradingview_mcp'"},
      {"no commit", R"({"tradingview_mcp": {"repository": ")" + std::string(kRepository) + "\"}}",
       prefix + "'commit'"},
      {"pin not an object", R"({"tradingview_mcp": []})", prefix},
      {"top level list", "[]", prefix},
      {"not json", "{", prefix},
      {"not utf-8", "{\"x\": \"\xfe\"}", prefix},
      {"missing file", std::nullopt,
       prefix + "[Errno 2] No such file or directory: '" +
           (root / "dependencies.lock.json").string() + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so a case without text really finds no file, whatever the case before it
    // wrote.
    fs::remove(root / "dependencies.lock.json");
    if (c.text) write(root / "dependencies.lock.json", *c.text);
    if (c.expected == "ok") {
      const DependencyPin pin = dependency_lock(root);
      // Compared as values, so key order is checked separately on the next lines.
      EXPECT_EQ(pin.to_value(), Value::object({{"repository", kRepository}, {"commit", kCommit}}));
      const Value written = pin.to_value();
      EXPECT_EQ(written.as_object().keys(),
                (std::vector<std::string>{"repository", "commit"}));
    } else {
      EXPECT_THAT(failure_of([&] { dependency_lock(root); }), StartsWith(c.expected));
      // A bare prefix would also match an empty reason, so the failure must be longer than the
      // prefix.
      if (c.expected == prefix) {
        // The reader's own text follows the fixed part.
        EXPECT_GT(failure_of([&] { dependency_lock(root); }).size(), prefix.size());
      }
    }
  }
}

// The two pins share a commit but differ in repository and still give one folder. A link and a
// path through ".." both resolve to the same real root.
TEST(DependencyPin, ManagedFolderDependsOnTheCommitAndTheRealRootOnly) {
  TemporaryDirectory tmp;
  const fs::path real = real_path(tmp.path()) / "app";
  fs::create_directories(real);
  fs::create_directory_symlink(real, tmp.path() / "link");
  const DependencyPin a{kRepository, kCommit};
  const DependencyPin b{"https://github.com/someone-else/fork", kCommit};
  const fs::path expected =
      real / ".local" / "dependencies" / (std::string("tradingview-mcp-") + kCommit);
  EXPECT_EQ(managed_mcp_root(real, a), expected);
  EXPECT_EQ(managed_mcp_root(real, b), expected);
  EXPECT_EQ(managed_mcp_root(tmp.path() / "link", a), expected);
  EXPECT_EQ(managed_mcp_root(tmp.path() / "link" / ".." / "app", a), expected);
  // Computing the path creates nothing.
  EXPECT_FALSE(fs::exists(expected));

  write(real / "dependencies.lock.json", lock_text(kRepository, kCommit));
  // The one-argument overload reads the pin through the link, finding the lock file in the real
  // folder.
  EXPECT_EQ(managed_mcp_root(tmp.path() / "link"), expected);
  fs::remove(real / "dependencies.lock.json");
  EXPECT_THAT(failure_of([&] { managed_mcp_root(real); }),
              StartsWith("ValueError: Cannot read the TradingView MCP dependency pin: "));
}

// A managed checkout as an installation leaves it.
fs::path make_ready_checkout(const fs::path& path, const DependencyPin& pin) {
  // Every piece that `dependency_ready` tests is written here. The marker is written last because
  // `installation_record` hashes the package-lock.json written just before it.
  write(path / "src" / "server.js", "// server\n");
  write(path / "package.json", "{}\n");
  write(path / "package-lock.json", kPackageLock);
  write(path / "node_modules" / ".package-lock.json", "{}\n");
  write(path / READY_FILE, json_document(installation_record(path, pin)) + "\n");
  return path;
}

// Each case builds a fresh ready checkout in its own temporary folder and makes one change. The
// marker is compared as a parsed value, so key order and layout do not matter, but an extra key
// does. `is_file` follows links, so a link to a file passes while a folder in place of a file
// fails.
TEST(DependencyReady, ReadyOnlyWhileEveryPieceMatches) {
  const DependencyPin pin{kRepository, kCommit};
  // Equals the `package_lock_sha256` that make_ready_checkout's marker holds, since both hash
  // kPackageLock.
  const std::string digest = sha256_hex(kPackageLock);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"as installed", [](const fs::path&) {}, true},
      {"marker in another key order on one line",
       [&](const fs::path& p) {
         // Same three keys and values as the installed marker, only reordered and on one line.
         write(p / READY_FILE, R"({"package_lock_sha256": ")" + digest + R"(", "commit": ")" +
                                   kCommit + R"(", "repository": ")" + kRepository + "\"}");
       },
       true},
      {"server entry is a link to a file",
       [](const fs::path& p) {
         write(p / "server-real.js", "");
         fs::remove(p / "src" / "server.js");
         fs::create_symlink(p / "server-real.js", p / "src" / "server.js");
       },
       true},
      {"marker with an additional key",
       [&](const fs::path& p) {
         // A record that would otherwise match, plus one key.
         Value record = installation_record(p, pin);
         record.set("installed_by", "hand");
         write(p / READY_FILE, json_document(record));
       },
       false},
      {"package-lock.json edited",
       [](const fs::path& p) { write(p / "package-lock.json", "{\"lockfileVersion\": 2}\n"); },
       false},
      {"package-lock.json gone", [](const fs::path& p) { fs::remove(p / "package-lock.json"); },
       false},
      {"npm record gone",
       [](const fs::path& p) { fs::remove(p / "node_modules" / ".package-lock.json"); }, false},
      {"marker gone", [](const fs::path& p) { fs::remove(p / READY_FILE); }, false},
      {"marker not json", [](const fs::path& p) { write(p / READY_FILE, "{"); }, false},
      {"marker not utf-8", [](const fs::path& p) { write(p / READY_FILE, "\"\xff\""); }, false},
      {"marker is a folder",
       [](const fs::path& p) {
         fs::remove(p / READY_FILE);
         fs::create_directories(p / READY_FILE);
       },
       false},
      {"server entry is a folder",
       [](const fs::path& p) {
         fs::remove(p / "src" / "server.js");
         fs::create_directories(p / "src" / "server.js");
       },
       false},
      {"marker of another repository",
       [&](const fs::path& p) {
         // Only the repository differs, so a marker left by another pin with the same commit is
         // not accepted.
         write(p / READY_FILE,
               json_document(installation_record(p, {"https://github.com/x/y", kCommit})));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory tmp;
    const fs::path checkout = make_ready_checkout(tmp.path() / "co", pin);
    c.change(checkout);
    EXPECT_EQ(dependency_ready(checkout, pin), c.ready);
  }
  // A folder that does not exist gives false, not an exception.
  EXPECT_FALSE(dependency_ready("/nonexistent/checkout", pin));
}

TEST_F(McpInstallTest, VerifyCheckoutComparesHeadAndTrackedFiles) {
  const fs::path co = checkout_at(commit_);
  EXPECT_NO_THROW(verify_checkout(co, pin_));
  // `git status` runs with --untracked-files=no, so new files such as node_modules content or the
  // ready marker never count as changes.
  write(co / "node_modules" / "x.js", "");  // untracked: no change
  write(co / READY_FILE, "{}");
  EXPECT_NO_THROW(verify_checkout(co, pin_));

  const std::string changed = "RuntimeError: Managed MCP source has changed at " + co.string() +
                              ". Move that directory aside and rerun glendry; it will not be "
                              "overwritten.";
  write(co / "package.json", "{\"edited\": true}\n");
  EXPECT_EQ(failure_of([&] { verify_checkout(co, pin_); }), changed);
  // After restoring the tracked file, the check passes again.
  git({"-C", co.string(), "checkout", "--quiet", "--", "package.json"});
  EXPECT_NO_THROW(verify_checkout(co, pin_));
  fs::remove(co / "src" / "server.js");
  // A deleted tracked file is a change too.
  EXPECT_EQ(failure_of([&] { verify_checkout(co, pin_); }), changed);

  const fs::path later = checkout_at(later_commit_);
  // A clean checkout at another commit fails on the HEAD comparison alone.
  EXPECT_EQ(failure_of([&] { verify_checkout(later, pin_); }),
            "RuntimeError: Managed MCP source has changed at " + later.string() +
                ". Move that directory aside and rerun glendry; it will not be overwritten.");
  // Not a repository at all: git's own failure.
  fs::create_directories(base_ / "plain");
  // Outside a repository, git's own non-zero exit propagates instead of the RuntimeError.
  EXPECT_THAT(failure_of([&] { verify_checkout(base_ / "plain", pin_); }),
              HasSubstr("returned non-zero exit status"));
}

TEST_F(McpInstallTest, VerifyNodeDependenciesRunsTheProbeInTheCheckout) {
  fs::create_directories(base_ / "co");
  verify_node_dependencies(base_ / "co");
  // Each log entry is the program's arguments, then "@" and its working folder, so this also shows
  // the probe ran inside the checkout.
  EXPECT_EQ(log(), "node --input-type=module -e " + std::string(NODE_PROBE_SCRIPT) + " @ " +
                       (base_ / "co").string() + "\n");
  ::setenv("STUB_NODE", "fail", 1);
  // The stub's exit status 3 reaches the failure text unchanged.
  EXPECT_THAT(failure_of([&] { verify_node_dependencies(base_ / "co"); }),
              HasSubstr("returned non-zero exit status 3"));
}

TEST_F(McpInstallTest, InstallsThePinnedCommitThenReusesIt) {
  std::ostringstream out;
  EXPECT_EQ(ensure_dependency(root_, out), target_);
  // A fresh installation writes exactly the one download line.
  EXPECT_EQ(out.str(), "Downloading TradingView MCP " + short_commit() + "…\n");
  // Only the target is left in the dependencies folder; the temporary install folder is gone.
  EXPECT_EQ(dependencies_folder(), std::vector<std::string>{"tradingview-mcp-" + commit_});
  EXPECT_TRUE(dependency_ready(target_, pin_));
  EXPECT_NO_THROW(verify_checkout(target_, pin_));
  EXPECT_FALSE(fs::exists(target_ / "README.md")) << "only the pinned commit";
  // "HEAD" as the abbreviated name means a detached checkout, from `checkout --detach FETCH_HEAD`.
  EXPECT_EQ(trim(git({"-C", target_.string(), "rev-parse", "--abbrev-ref", "HEAD"})), "HEAD");
  // The marker is written with two-space indentation, the keys in record order, and a final
  // newline.
  EXPECT_EQ(contents(target_ / READY_FILE),
            "{\n  \"repository\": \"" + std::string(kRepository) + "\",\n  \"commit\": \"" +
                commit_ + "\",\n  \"package_lock_sha256\": \"" + sha256_hex(kPackageLock) +
                "\"\n}\n");
  // One commit deep.
  EXPECT_EQ(trim(git({"-C", target_.string(), "rev-list", "--count", "HEAD"})), "1");
  // npm ran without install scripts in the checkout, then the probe there, both inside the
  // temporary folder.
  const std::string first = log();
  // The temporary folder's name ends in a varying suffix, so only its prefix is matched.
  EXPECT_THAT(first, HasSubstr("npm ci --ignore-scripts --no-audit --no-fund --include=dev @ " +
                               (root_ / ".local" / "dependencies").string() + "/.mcp-install-"));
  // The probe entry follows npm's directly and uses the same checkout folder.
  EXPECT_THAT(first, HasSubstr("/checkout\nnode --input-type=module -e "));

  // Second run: verified in place, nothing fetched or installed.
  fs::remove(log_);
  std::ostringstream again;
  EXPECT_EQ(ensure_dependency(root_, again), target_);
  EXPECT_EQ(again.str(), "Using TradingView MCP " + short_commit() + " (already installed).\n");
  // The second run fetches nothing and runs no npm; the node probe is the only entry in the log.
  EXPECT_EQ(log(), "node --input-type=module -e " + std::string(NODE_PROBE_SCRIPT) + " @ " +
                       target_.string() + "\n");

  // A ready target whose source changed is reported, not repaired.
  write(target_ / "src" / "server.js", "// edited\n");
  EXPECT_EQ(failure_of([&] { ensure_dependency(root_, again); }),
            "RuntimeError: Managed MCP source has changed at " + target_.string() +
                ". Move that directory aside and rerun glendry; it will not be overwritten.");
  // The edited file is left as found, not restored.
  EXPECT_EQ(contents(target_ / "src" / "server.js"), "// edited\n");
}

// In each case something is placed at the target before installing. The ready check fails before
// any progress line, temporary folder or program. symlink_status looks at the link itself, so a
// dangling link is shown to stay a link.
TEST_F(McpInstallTest, SomethingAlreadyAtTheTargetIsNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"copied by hand", [&] { write(target_ / "src" / "server.js", "// by hand\n"); }},
      {"empty folder", [&] { fs::create_directories(target_); }},
      {"plain file", [&] { write(target_, "not a folder"); }},
      {"dangling link",
       [&] {
         fs::create_directories(target_.parent_path());
         fs::create_symlink(base_ / "nowhere", target_);
       }},
  };
  const std::string message = "RuntimeError: Managed MCP installation is incomplete at " +
                              target_.string() + ". Move that directory aside and rerun glendry.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / ".local");
    c.make();
    const auto before = fs::symlink_status(target_).type();
    std::ostringstream out;
    EXPECT_EQ(failure_of([&] { ensure_dependency(root_, out); }), message);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(fs::symlink_status(target_).type(), before);
    // Only the target's name remains in the dependencies folder, so no temporary folder was made.
    EXPECT_EQ(dependencies_folder(), std::vector<std::string>{target_.filename()});
    EXPECT_EQ(log(), "") << "nothing ran";
  }
}

// Each case makes one step fail after the download line. The dependencies folder must end empty,
// which shows the temporary folder and its checkout are removed on every failure path.
TEST_F(McpInstallTest, FailedInstallationsLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* variable;
    const char* value;
    std::string expected;  // start of the failure line
  };
  // Well-formed, so it passes the pin check and fails only when git fetches it.
  const std::string unknown_commit = "89abcdef0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"npm fails", "STUB_NPM", "fail", "CalledProcessError: Command '['npm', 'ci', '--ignore-scripts'"},
      {"npm changes a tracked file", "STUB_NPM", "edit-tracked",
       "RuntimeError: Managed MCP source has changed at " +
           (root_ / ".local" / "dependencies").string() + "/.mcp-install-"},
      {"npm leaves no package record", "STUB_NPM", "no-record",
       "RuntimeError: npm did not create a complete dependency installation; rerun glendry."},
      {"node probe fails", "STUB_NODE", "fail", "CalledProcessError: Command '['node', '--input-type=module'"},
      {"commit not in the repository", "PIN", unknown_commit.c_str(),
       "CalledProcessError: Command '['git', '-C'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / ".local");
    fs::remove(log_);
    ::unsetenv("STUB_NPM");
    ::unsetenv("STUB_NODE");
    fs::path target = target_;
    // "PIN" marks the case that changes the lock file instead of a stub. The target is recomputed
    // because its name holds the commit.
    if (std::string(c.variable) == "PIN") {
      write(root_ / "dependencies.lock.json", lock_text(kRepository, c.value));
      target = managed_mcp_root(root_);
    } else {
      write(root_ / "dependencies.lock.json", lock_text(kRepository, commit_));
      ::setenv(c.variable, c.value, 1);
    }
    std::ostringstream out;
    EXPECT_THAT(failure_of([&] { ensure_dependency(root_, out); }), StartsWith(c.expected));
    EXPECT_THAT(out.str(), StartsWith("Downloading TradingView MCP "));
    EXPECT_THAT(dependencies_folder(), IsEmpty());
    EXPECT_FALSE(fs::exists(target));
  }
}

// The stub npm hangs and records the pid of a child it started in `pidfile`. Each case then checks
// that this grandchild is gone after the installation fails.
TEST_F(McpInstallTest, TimeOutOrStopEndsEverythingTheProgramStarted) {
  const fs::path pidfile = base_ / "sleeper.pid";
  ::setenv("STUB_NPM", "hang", 1);
  ::setenv("STUB_PIDFILE", pidfile.c_str(), 1);
  struct Case {
    const char* name;
    bool stop;  // write to the stop pipe once npm has started its child; else wait for the time-out
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"time-out", false, "TimeoutExpired: Command '['npm', 'ci', "},
      {"stop", true, "Stopped: Command '['npm', 'ci', "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / ".local");
    fs::remove(pidfile);
    int stop[2];
    // A fresh pipe per case; its read end is the installation's stop_fd.
    ASSERT_EQ(::pipe(stop), 0);
    std::thread stopper([&] {
      if (!c.stop) return;
      // Waits at most 600 × 50 ms = 30 s for the stub to record its child, then makes the read end
      // readable.
      for (int i = 0; i < 600 && contents(pidfile).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(::write(stop[1], "x", 1), 1);
    });
    InstallTimeouts timeouts;
    // In the stop case the 120 s limit is far beyond the test's 60 s bound, so only the stop can
    // end npm in time.
    timeouts.npm = c.stop ? std::chrono::milliseconds(120'000) : std::chrono::milliseconds(3000);
    std::ostringstream out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(failure_of([&] { ensure_dependency(root_, out, timeouts, stop[0]); }),
                StartsWith(c.expected));
    // Joined before the pipe is closed, so the thread never writes to a closed descriptor.
    stopper.join();
    ::close(stop[0]);
    ::close(stop[1]);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_THAT(dependencies_folder(), IsEmpty());

    // The stub's own child, a grandchild of the installer, must have been ended with it.
    const std::string recorded = contents(pidfile);
    ASSERT_FALSE(recorded.empty()) << "the stub npm never started its child";
    const pid_t sleeper = std::stoi(recorded);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      // The third field of /proc/<pid>/stat is the process state. A missing file or state "Z"
      // means the process has ended.
      std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
      std::string pid, name, state;
      gone = !(stat >> pid >> name >> state) || state == "Z";
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A leftover child is killed so it does not outlive the test, and the failure is still
    // reported below.
    if (!gone) ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(gone) << "the program's own child outlived the installation";
  }
}

// The stub creates the empty folder while npm runs, after `ensure_dependency` has found the target
// absent. RENAME_NOREPLACE then makes the final rename fail with an OSError naming the target.
TEST_F(McpInstallTest, FolderAppearingAtTheTargetMeanwhileIsNotReplaced) {
  // npm runs after the existence test; while it runs, someone creates an empty folder at the
  // target. The finished checkout must not take its place.
  ::setenv("STUB_NPM", "occupy", 1);
  ::setenv("STUB_OCCUPY", target_.c_str(), 1);
  std::ostringstream out;
  const std::string failure = failure_of([&] { ensure_dependency(root_, out); });
  EXPECT_THAT(failure, StartsWith("OSError: [Errno "));
  EXPECT_THAT(failure, HasSubstr(target_.string()));
  EXPECT_TRUE(fs::is_directory(target_));
  EXPECT_TRUE(fs::is_empty(target_));
  // The empty folder survives and the temporary folder is removed, so only the target's name
  // remains.
  EXPECT_EQ(dependencies_folder(), std::vector<std::string>{target_.filename()});
}

TEST_F(McpInstallTest, UnreadablePinCreatesNothing) {
  // A commit that begins with "--" fails the pin check before any folder or program is touched.
  write(root_ / "dependencies.lock.json", lock_text(kRepository, "--upload-pack=touch x"));
  std::ostringstream out;
  EXPECT_THAT(failure_of([&] { ensure_dependency(root_, out); }),
              StartsWith("ValueError: Cannot read the TradingView MCP dependency pin: "));
  // The pin is read before `make_directories`, so even .local is never created.
  EXPECT_FALSE(fs::exists(root_ / ".local"));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace qv
