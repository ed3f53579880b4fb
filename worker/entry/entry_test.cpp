/*
 * Tests the worker entry. It covers run_worker's command-word check, bundle folder derivation from
 * the executable path, the 1023-byte path limit, how command outcomes become the exit status and
 * error report, the context each command receives, and the simulated clock setting applied before
 * a command runs. The test commands record what they saw in file-level globals. EntryTest resets
 * those globals and the process-wide bundle resources around each test. run_entry wraps run_worker
 * with in-memory streams and a path callback that notes whether it was asked. CorvaltBinaryTest
 * copies the built executable into scratch bundle layouts and runs it as a child process, so real
 * start-up is checked as well.
 */
#include "worker/entry/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <streambuf>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/process.h"
#include "worker/core/stopping.h"
#include "worker/core/utf8.h"
#include "worker/startup/runtime_config.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the test commands saw.
std::vector<std::string> seen_argv;
// Holds bundle_resources() as it stood while a command ran; it is empty when the run was outside a
// bundle.
std::optional<fs::path> seen_resources;
// When set, recording_main writes a line here, which lets a test route command output into a
// failing stream.
std::ostream* command_out = nullptr;

// An empty seen_argv after a run means the command never started, which is how the failure tests
// tell refusal apart from a run.
void recording_main(CommandContext& context) {
  seen_argv = context.argv;
  seen_resources = bundle_resources();
  if (command_out) *command_out << "{}\n";
}
// The report puts the type prefix on the first line only, so its last line is the bare last line
// of the message, as the checks below show.
void multi_line_failure(CommandContext&) {
  throw RuntimeError("first line of the failure\nsecond line\nChart changed during drawing");
}
void chart_changed(CommandContext&) {
  throw RuntimeError("Chart changed during drawing");
}
void os_failure(CommandContext&) {
  throw OSError("[Errno 2] No such file or directory: 'node'", 2);
}
// Messages that quote outside bytes: a file name that is not UTF-8, and a server text holding a
// lone surrogate (kept by the JSON reader in its 3-byte form), as the cause of the error.
void foreign_bytes_failure(CommandContext&) {
  // The quoted file name holds a byte that is not valid UTF-8; the report must replace it.
  throw OSError("[Errno 2] No such file or directory: '/data/caf\xE9.json'", 2);
}
void foreign_bytes_cause(CommandContext&) {
  // The cause travels as an exception_ptr, and the report prints its message on a line of its own;
  // each of its three bytes becomes one U+FFFD there, as checked further down.
  const auto cause = std::make_exception_ptr(RuntimeError("server said \xED\xA0\x80"));
  // The message ends in a truncated sequence, which appears as a single U+FFFD in the report's
  // last line.
  throw RuntimeError("Chart changed during drawing \xF0\x9F", cause);
}
// ExitRequest carries its status through run_worker without any error report; statuses 2 and 0
// both leave err empty.
void asks_status_2(CommandContext&) {
  std::cerr.flush();
  throw ExitRequest(2);
}
void asks_status_0(CommandContext&) { throw ExitRequest(0); }
// Shows what it was given: its word, one variable of its environment and its stop descriptor on
// its output, a line on its error stream.
void context_main(CommandContext& context) {
  const auto probe = context.env.find("QV_PROBE");
  // An absent QV_PROBE prints as "-", so the output tells a missing variable from an empty one.
  context.out << context.argv.at(0) << " " << (probe == context.env.end() ? "-" : probe->second)
              << " " << context.stop_fd << "\n";
  context.err << "note\n";
}

// Writes the wall clock it runs with, in whole seconds.
void clock_main(CommandContext& context) {
  // Reads the clock through system_clock(), which run_worker sets from QUORVANE_SIM_CLOCK in the
  // command's environment before the command starts.
  context.out << static_cast<long long>(system_clock().wall()) << "\n";
}

std::vector<Command> table_with(CommandMain main) {
  // The same main under all three words, so a test can drive any word through one function.
  return {{"quorvane", main}, {"level_inspector", main}, {"level_theme", main}};
}

// A stream buffer whose every write fails, like a standard output on a full disk.
class FailingBuffer : public std::streambuf {
 protected:
  // Returning eof from overflow and -1 from sync sets badbit on a write or a flush, so out.good()
  // is false after run_worker's final flush.
  int overflow(int) override { return traits_type::eof(); }
  int sync() override { return -1; }
};

// A scratch folder holding a bundle layout with a (dummy) executable file.
class EntryTest : public ::testing::Test {
 protected:
  // The globals and the process-wide bundle resources are reset before and after each test, so one
  // test's run cannot leak into the next.
  void SetUp() override {
    seen_argv.clear();
    seen_resources.reset();
    command_out = nullptr;
    set_bundle_resources(std::nullopt);
  }
  void TearDown() override { set_bundle_resources(std::nullopt); }

  static fs::path make_executable(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // An empty file is enough: realpath only needs the path to exist, and nothing executes it.
    std::ofstream(path) << "";
    return path;
  }

  TemporaryDirectory tmp_;
};

// "<base>/ddd.../Contents" of exactly `length` bytes, in folder names short enough for any file
// system.
std::string contents_folder_of_length(std::string folder, std::size_t length) {
  const std::size_t tail = std::string("/Contents").size();
  while (folder.size() + tail < length) {
    std::size_t remaining = length - tail - folder.size();
    // Each pass adds step bytes, a slash plus a name of at most 200. When the remainder after a
    // 200-byte step would be under 2, too short for a slash and a name, 150 is taken instead.
    // Example: a 50-byte base, target 1000, tail 9: four steps of 200 reach 850, then 141 remain
    // and fill to 991, plus "/Contents" gives 1000.
    std::size_t step = remaining <= 201 ? remaining : (remaining - 200 < 2 ? 150 : 200);
    if (step < 2) step = 2;  // cannot happen for the lengths used here
    folder += "/" + std::string(step - 1, 'd');
  }
  return folder + "/Contents";
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
  // True when run_worker called the executable-path callback.
  bool path_asked;
};

// Runs run_worker with the default process environment and no stop descriptor.
Outcome run_entry(const std::vector<std::string>& args, std::optional<std::string> exe,
        std::span<const Command> table) {
  std::ostringstream out, err;
  bool asked = false;
  const int status = run_worker(
      args,
      [&] {
        asked = true;
        return exe;
      },
      table, out, err);
  return {status, out.str(), err.str(), asked};
}

// Words match exactly, including case and trailing spaces, and only in args[1]. A mismatch must
// stop before the executable path is queried or any command runs.
TEST_F(EntryTest, MissingOrWrongCommandWordIsAUsageErrorBeforeAnythingElse) {
  const auto table = table_with(&recording_main);
  const std::vector<std::vector<std::string>> cases = {
      {"corvalt"},
      {"corvalt", "Quorvane"},
      {"corvalt", "QUORVANE"},
      {"corvalt", "level_Theme"},
      {"corvalt", "quorvane "},
      {"corvalt", ""},
      {"corvalt", "level-theme"},
      {"corvalt", "--catalog", "quorvane"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome r = run_entry(args, "/does/not/matter", table);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Expected a Quorvane worker command.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.path_asked);
    EXPECT_TRUE(seen_argv.empty());
  }
}

TEST_F(EntryTest, CommandGetsItsOwnArgumentVectorUntouched) {
  const fs::path exe = make_executable(tmp_.path() / "build" / "entry" / "corvalt");
  const auto table = table_with(&recording_main);
  for (const std::string word : {"quorvane", "level_inspector", "level_theme"}) {
    // Options, a "--" separator and an empty final argument reach the command untouched; only
    // args[0] is dropped.
    const Outcome r = run_entry({"/x/corvalt", word, "-h", "--", "-E", "--level-types", "day_high,pm_low", ""},
                      exe.string(), table);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(seen_argv, ElementsAre(word, "-h", "--", "-E", "--level-types", "day_high,pm_low", ""));
  }
}

// Three routes lead to one executable: through a symlinked bundle folder, through a symlink to the
// executable, and directly. realpath resolves each to the real bundle, so the resources folder and
// runtime_root follow the real location.
TEST_F(EntryTest, SymlinkedBundleDerivesTheRealBundleFolders) {
  // real_path of the scratch folder keeps the comparisons valid even when the scratch folder
  // itself sits behind a symlink.
  const fs::path real = real_path(tmp_.path()) / "Applications" / "Quorvane.app";
  const fs::path exe = make_executable(real / "Contents" / "MacOS" / "corvalt");
  const fs::path link = tmp_.path() / "Desktop" / "Quorvane.app";
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(real, link);
  const fs::path exe_link = tmp_.path() / "corvalt-link";
  fs::create_symlink(link / "Contents" / "MacOS" / "corvalt", exe_link);

  for (const fs::path& invoked : {link / "Contents" / "MacOS" / "corvalt", exe_link, exe}) {
    SCOPED_TRACE(invoked.string());
    const auto folders = bundle_folders(invoked.string());
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->executable, exe.string());
    EXPECT_EQ(folders->contents, (real / "Contents").string());
    EXPECT_EQ(folders->resources, (real / "Contents" / "Resources").string());
    EXPECT_EQ(folders->frameworks, (real / "Contents" / "Frameworks").string());
    EXPECT_EQ(folders->runtime_archive,
              (real / "Contents" / "Resources" / "runtime" / "lib" / "runtime.zip").string());
    EXPECT_TRUE(folders->in_bundle);

    const Outcome r = run_entry({"corvalt", "level_theme", "--theme", "dark"}, invoked.string(),
                      table_with(&recording_main));
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(seen_resources);
    EXPECT_EQ(*seen_resources, real / "Contents" / "Resources");
    EXPECT_EQ(runtime_root(), real / "Contents" / "Resources");
  }
}

TEST_F(EntryTest, OutsideABundleTheRuntimeRootIsTheSourceCheckout) {
  const fs::path exe = make_executable(tmp_.path() / "build" / "worker" / "entry" / "corvalt");
  const auto folders = bundle_folders(exe.string());
  ASSERT_TRUE(folders);
  EXPECT_FALSE(folders->in_bundle);
  // Only a Contents/MacOS pair counts, not either name alone.
  EXPECT_FALSE(bundle_folders(make_executable(tmp_.path() / "a" / "MacOS" / "corvalt").string())
                   ->in_bundle);
  EXPECT_FALSE(
      bundle_folders(make_executable(tmp_.path() / "Contents" / "bin" / "corvalt").string())
          ->in_bundle);

  // A stale resources value set beforehand must be cleared by a run outside a bundle.
  set_bundle_resources(fs::path("/stale"));
  const Outcome r = run_entry({"corvalt", "quorvane"}, exe.string(), table_with(&recording_main));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(seen_resources);
  // With no resources folder set, runtime_root falls back to the build-defined
  // QUORVANE_SOURCE_DIR.
  EXPECT_EQ(runtime_root(), real_path(QUORVANE_SOURCE_DIR));
}

TEST_F(EntryTest, PathsThatDoNotFitEndSilentlyWithStatus2) {
  // The runtime archive (contents + 34 bytes) is the longest location; the executable path itself
  // is contents + 14 bytes. Build contents folders of exact lengths around the limit.
  const std::string base = real_path(tmp_.path()).string();
  const std::string archive_tail = "/Resources/runtime/lib/runtime.zip";
  struct Case {
    std::size_t contents_length;
    bool fits;
  };
  // 1023 minus the 34-byte archive tail gives a contents folder whose archive path is exactly 1023
  // bytes, the largest that fits; one byte more fails. A 1000-byte folder fails by a wide margin
  // even though the executable path, contents plus 14 bytes, still fits.
  for (const Case c : {Case{1023 - archive_tail.size(), true}, Case{1024 - archive_tail.size(), false},
                       Case{1000, false}}) {
    SCOPED_TRACE(c.contents_length);
    const std::string contents = contents_folder_of_length(base, c.contents_length);
    ASSERT_EQ(contents.size(), c.contents_length);
    const fs::path exe = make_executable(fs::path(contents) / "MacOS" / "corvalt");
    // The executable path itself always fits here, so any failure comes from a derived location.
    ASSERT_LE(exe.string().size(), 1023u);

    const Outcome r = run_entry({"corvalt", "quorvane"}, exe.string(), table_with(&recording_main));
    if (c.fits) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(bundle_folders(exe.string())->runtime_archive.size(), 1023u);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(seen_argv.empty()) << "the command must not run";
    }
    // Cleared so the next case's "command must not run" check starts from nothing.
    seen_argv.clear();
  }
}

TEST_F(EntryTest, UnusableExecutablePathsEndSilentlyWithStatus2) {
  const auto table = table_with(&recording_main);
  // An empty optional is what own_executable_path gives for a path that fills its buffer.
  const std::vector<std::optional<std::string>> cases = {
      std::nullopt,                                         // did not fit the buffer
      (tmp_.path() / "gone" / "MacOS" / "corvalt").string(),  // cannot be resolved
      "/" + std::string(1100, 'x'),                         // longer than the buffer
  };
  for (const auto& exe : cases) {
    const Outcome r = run_entry({"corvalt", "level_inspector", "--watch"}, exe, table);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(seen_argv.empty());
  }
}

TEST_F(EntryTest, OutcomesBecomeExitStatusAndErrorReport) {
  const fs::path exe = make_executable(tmp_.path() / "Q.app" / "Contents" / "MacOS" / "corvalt");
  struct Case {
    CommandMain main;
    int status;
    std::string last_line;  // empty: no report at all
  };
  const std::vector<Case> cases = {
      {&multi_line_failure, 1, "Chart changed during drawing"},
      {&chart_changed, 1, "RuntimeError: Chart changed during drawing"},
      {&os_failure, 1, "OSError: [Errno 2] No such file or directory: 'node'"},
      // The report is read as UTF-8: what is not stands as U+FFFD.
      {&foreign_bytes_failure, 1, "OSError: [Errno 2] No such file or directory: '/data/caf\uFFFD.json'"},
      {&foreign_bytes_cause, 1, "RuntimeError: Chart changed during drawing \uFFFD"},
      {&asks_status_2, 2, ""},
      {&asks_status_0, 0, ""},
  };
  for (const Case& c : cases) {
    const Outcome r = run_entry({"corvalt", "quorvane"}, exe.string(), table_with(c.main));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.last_line.empty()) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    // The report ends with a newline. The line before it is compared with the expected one, and
    // the whole report must be valid UTF-8.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    const std::string body = r.err.substr(0, r.err.size() - 1);
    EXPECT_EQ(body.substr(body.rfind('\n') + 1), c.last_line) << r.err;
    EXPECT_TRUE(is_valid_utf8(r.err)) << r.err;
  }
  // The cause's message appears on its own line inside the same report.
  const Outcome cause = run_entry({"corvalt", "quorvane"}, exe.string(), table_with(&foreign_bytes_cause));
  EXPECT_THAT(cause.err, HasSubstr("RuntimeError: server said \uFFFD\uFFFD\uFFFD\n"));
  const Outcome multi = run_entry({"corvalt", "quorvane"}, exe.string(), table_with(&multi_line_failure));
  EXPECT_THAT(multi.err, HasSubstr("RuntimeError: first line of the failure\nsecond line\n"));
}

// The command writes into a failing buffer and still returns normally. run_worker's final flush
// then leaves out not good, which gives status 1 with nothing on err.
TEST_F(EntryTest, FailedFinalFlushOfStandardOutputIsStatus1) {
  const fs::path exe = make_executable(tmp_.path() / "Q.app" / "Contents" / "MacOS" / "corvalt");
  FailingBuffer failing;
  std::ostream out(&failing);
  command_out = &out;
  std::ostringstream err;
  const auto table = table_with(&recording_main);
  const int status = run_worker({"corvalt", "quorvane"}, [&] { return std::optional(exe.string()); },
                                table, out, err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), "");

  // The same run into a working stream succeeds, so the earlier status 1 came from the stream
  // alone.
  std::ostringstream good;
  command_out = &good;
  EXPECT_EQ(run_worker({"corvalt", "quorvane"}, [&] { return std::optional(exe.string()); }, table,
                       good, err),
            0);
  EXPECT_EQ(good.str(), "{}\n");
}

TEST_F(EntryTest, CommandRunsWithTheGivenStreamsEnvironmentAndStopDescriptor) {
  const fs::path exe = make_executable(tmp_.path() / "Q.app" / "Contents" / "MacOS" / "corvalt");
  const auto table = table_with(&context_main);
  std::ostringstream out, err;
  EXPECT_EQ(run_worker({"corvalt", "level_theme"}, [&] { return std::optional(exe.string()); },
                       table, out, err, Environ{{"QV_PROBE", "given"}}, 9),
            0);
  EXPECT_EQ(out.str(), "level_theme given 9\n");
  EXPECT_EQ(err.str(), "note\n");

  // Without an environment the command sees the process's; without a stop descriptor, -1.
  ::setenv("QV_PROBE", "from-process", 1);
  std::ostringstream out2, err2;
  EXPECT_EQ(run_worker({"corvalt", "quorvane"}, [&] { return std::optional(exe.string()); }, table,
                       out2, err2),
            0);
  ::unsetenv("QV_PROBE");
  EXPECT_EQ(out2.str(), "quorvane from-process -1\n");
}

// The simulated desktop's clock setting reaches every command before it runs; a bad value ends the
// run with the setting's ValueError before the command starts.
TEST_F(EntryTest, TheSimClockSettingIsAppliedBeforeTheCommand) {
  const fs::path exe = make_executable(tmp_.path() / "Q.app" / "Contents" / "MacOS" / "corvalt");
  // Outcome's path_asked is set to true unconditionally here because it is never checked in this
  // test.
  const auto run = [&](CommandMain main, const char* word, Environ env) {
    std::ostringstream out, err;
    const int status = run_worker({"corvalt", word}, [&] { return std::optional(exe.string()); },
                                  table_with(main), out, err, std::move(env));
    return Outcome{status, out.str(), err.str(), true};
  };
  for (const char* word : {"quorvane", "level_inspector", "level_theme"}) {
    SCOPED_TRACE(word);
    const Outcome at_moment =
        run(&clock_main, word, {{"QUORVANE_SIM_CLOCK", "2026-12-15T15:30:00-05:00"}});
    ASSERT_EQ(at_moment.status, 0) << at_moment.err;
    // The run must see the setting's moment, within a minute to allow for the time that passes
    // while the test runs.
    const long long seconds = std::stoll(at_moment.out);
    EXPECT_GE(seconds, 1797366600);
    EXPECT_LT(seconds, 1797366600 + 60);

    seen_argv.clear();
    // A bare time is refused before the command starts, so seen_argv stays empty.
    const Outcome refused = run(&recording_main, word, {{"QUORVANE_SIM_CLOCK", "15:30"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "ValueError: QUORVANE_SIM_CLOCK (a setting for the simulated desktop) must be an ISO "
              "8601 date and time with its offset, such as 2026-12-15T15:30:00-05:00, not '15:30'\n");
    EXPECT_TRUE(seen_argv.empty()) << "the command ran";

    // Without the setting the next run is on the system's clock again.
    const Outcome system = run(&clock_main, word, {});
    // A result within two seconds of time(nullptr) shows that the previous run's setting was not
    // kept.
    EXPECT_NEAR(std::stod(system.out), static_cast<double>(std::time(nullptr)), 2.0);
  }
}

// The real command table run in-process answers exactly as the built corvalt does with the same
// arguments and environment.
TEST_F(EntryTest, CorvaltInProcessMatchesTheProcess) {
  Environ env = process_environment();
  // TARNWICK_ variables are dropped so the caller's settings steer neither run. The state folder
  // and an absent TARNWICK_MCP_ROOT then point into the scratch folder.
  for (auto it = env.begin(); it != env.end();)
    it = it->first.rfind("TARNWICK_", 0) == 0 ? env.erase(it) : std::next(it);
  env["TARNWICK_STATE_DIR"] = (tmp_.path() / "state").string();
  env["TARNWICK_MCP_ROOT"] = (tmp_.path() / "no-server").string();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"corvalt", "level_theme", "--theme", "dark"},
           {"corvalt", "quorvane", "--catalog"},
           {"corvalt", "level_THEME"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out, err;
    const int status = corvalt_main(args, out, err, env);

    ProcessOptions options;
    options.argv = args;
    // The child runs the built executable at CORVALT_PATH with the same arguments, and the same
    // environment passed as name=value entries.
    options.argv[0] = CORVALT_PATH;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    options.environment = entries;
    options.stdin_mode = Stream::discard;
    options.stdout_mode = Stream::pipe;
    options.stderr_mode = Stream::pipe;
    const RunResult process = run_process(options, std::chrono::seconds(60));
    EXPECT_EQ(status, process.returncode);
    EXPECT_EQ(out.str(), process.stdout_text);
    EXPECT_EQ(err.str(), process.stderr_text);
    // The catalog needs no server; the other two fail (no command code, no command word).
    EXPECT_EQ(status == 0, args[1] == "quorvane");
  }
}

TEST_F(EntryTest, OwnExecutablePathIsThisProgram) {
  const auto path = own_executable_path();
  ASSERT_TRUE(path);
  // /proc/self/exe names the running test binary, so its file name is the test program's.
  EXPECT_EQ(fs::path(*path).filename(), "entry_tests");
}

// The built corvalt, copied into bundle layouts of its own and run through symbolic links.
class CorvaltBinaryTest : public ::testing::Test {
 protected:
  // Runs `exe` with `args`; TARNWICK_* variables of the caller are left out so nothing points the
  // worker elsewhere.
  static RunResult run_binary(const fs::path& exe, std::vector<std::string> args,
                              const fs::path& state) {
    ProcessOptions options;
    options.argv = {exe.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& [name, value] : process_environment()) {
      // rfind with position 0 matches only at the start, so this is a prefix test.
      if (name.rfind("TARNWICK_", 0) == 0) continue;
      env.push_back(name + "=" + value);
    }
    env.push_back("TARNWICK_STATE_DIR=" + state.string());
    options.environment = env;
    options.stdin_mode = Stream::discard;
    options.stdout_mode = Stream::pipe;
    options.stderr_mode = Stream::pipe;
    return run_process(options, std::chrono::seconds(60));
  }

  // Creates the three bundle folders and copies the built executable into MacOS, returning the
  // copy's path.
  static fs::path install_copy(const fs::path& contents) {
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources");
    fs::create_directories(contents / "Frameworks");
    const fs::path exe = contents / "MacOS" / "corvalt";
    fs::copy_file(CORVALT_PATH, exe);
    return exe;
  }

  TemporaryDirectory tmp_;
};

TEST_F(CorvaltBinaryTest, UsageLineFromASymlinkedBundle) {
  const fs::path real = real_path(tmp_.path()) / "real" / "Quorvane.app";
  install_copy(real / "Contents");
  fs::create_directory_symlink(real, tmp_.path() / "Quorvane.app");
  const fs::path exe = tmp_.path() / "Quorvane.app" / "Contents" / "MacOS" / "corvalt";
  // No command word, a word in the wrong case, and a wrong-case word followed by options each give
  // the usage line.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"Quorvane"}, {"level_THEME", "--theme", "dark"}}) {
    const RunResult r = run_binary(exe, args, tmp_.path() / "state");
    EXPECT_EQ(r.returncode, 2);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "Expected a Quorvane worker command.\n");
  }
}

TEST_F(CorvaltBinaryTest, SymlinkedBundleRunsFromTheRealResourcesFolder) {
  const fs::path real = real_path(tmp_.path()) / "real" / "Quorvane.app";
  install_copy(real / "Contents");
  // A settings file in the real bundle's resources folder (the runtime root) names a server folder
  // that is not there, so the command's first step reports the folder it derived.
  std::ofstream(real / "Contents" / "Resources" / "tarnwick.json") << R"({"mcp_root": "no-server"})";
  fs::create_directory_symlink(real, tmp_.path() / "link.app");

  const RunResult r = run_binary(tmp_.path() / "link.app" / "Contents" / "MacOS" / "corvalt",
                                 {"level_theme", "--theme", "dark", "--scope", "test"},
                                 tmp_.path() / "state");
  // Status 1 with a report whose last line names the folder below the real resources folder, not
  // the link. This shows the runtime root came from the resolved path.
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(r.stdout_text, "");
  ASSERT_FALSE(r.stderr_text.empty());
  const std::string body = r.stderr_text.substr(0, r.stderr_text.size() - 1);
  EXPECT_EQ(body.substr(body.rfind('\n') + 1),
            "RuntimeError: TradingView MCP was not found at " +
                (real / "Contents" / "Resources" / "no-server").string() +
                ". Run glendry --use-pinned, or set TARNWICK_MCP_ROOT or mcp_root in "
                "Tarnwick/tarnwick.json to a developer checkout.");
}

TEST_F(CorvaltBinaryTest, OverLongInstallPathEndsSilently) {
  // The executable path fits its buffer, the runtime archive path below Resources does not.
  const std::string contents = contents_folder_of_length(real_path(tmp_.path()).string(), 1000);
  ASSERT_EQ(contents.size(), 1000u);
  const fs::path exe = install_copy(contents);
  const RunResult r = run_binary(exe, {"quorvane", "--catalog"}, tmp_.path() / "state");
  EXPECT_EQ(r.returncode, 2);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");
}

}  // namespace
}  // namespace qv
