#include "worker/core/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "worker/core/files.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Status = LineReader::Status;
using testing_support::process_gone;

ProcessOptions sh(const std::string& script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

std::vector<std::string> all_lines(Process& p) {
  std::vector<std::string> lines;
  for (;;) {
    auto r = p.read_line(std::chrono::steady_clock::now() + 10s);
    if (r.status != Status::line) {
      EXPECT_EQ(r.status, Status::eof);
      break;
    }
    lines.push_back(r.text);
  }
  return lines;
}


TEST(ProcessTest, LineFraming) {
  struct Case {
    const char* script;
    std::vector<std::string> lines;
  } cases[] = {
      {"printf 'a\\nb\\n'", {"a", "b"}},
      {"printf 'a\\r\\nb\\r\\n'", {"a", "b"}},
      {"printf 'a\\rb\\rc'", {"a", "b", "c"}},
      {"printf 'a\\r\\rb\\n\\nc'", {"a", "", "b", "", "c"}},
      {"printf 'partial'", {"partial"}},
      {"printf ''", {}},
      {"printf '\\n'", {""}},
      // A "\r" at the end of one write and its "\n" in the next are one terminator.
      {"printf 'x\\r'; sleep 0.2; printf '\\ny\\n'", {"x", "y"}},
      {"printf 'ab'; sleep 0.2; printf 'cd\\n'", {"abcd"}},
      {"printf 'caf\\303\\251 \\342\\200\\246\\n'", {"café …"}},
      // Lines longer than one read, arriving in pieces, with lines before and after them.
      {"printf 'x\\n'; head -c 300000 /dev/zero | tr '\\0' a; sleep 0.1; printf 'b\\r';"
       " sleep 0.1; printf '\\nc\\n'",
       {"x", std::string(300000, 'a') + "b", "c"}},
      {"head -c 200000 /dev/zero | tr '\\0' a; printf '\\n'; head -c 100000 /dev/zero | tr '\\0' z",
       {std::string(200000, 'a'), std::string(100000, 'z')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Process p(sh(c.script));
    EXPECT_EQ(all_lines(p), c.lines);
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST(ProcessTest, LongLineArrivesWhole) {
  Process p(sh("head -c 300000 /dev/zero | tr '\\0' x; echo; echo end"));
  auto lines = all_lines(p);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(300000, 'x'));
  EXPECT_EQ(lines[1], "end");
}

TEST(ProcessTest, DeadlineExpiresAndKeepsPartialData) {
  Process p(sh("printf 'par'; sleep 0.5; printf 'tial\\n'; sleep 30"));
  auto r = p.read_line(std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(r.status, Status::timeout);
  r = p.read_line(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(r.status, Status::line);
  EXPECT_EQ(r.text, "partial");
  // A deadline already past still hands out a buffered line and otherwise times out at once.
  r = p.read_line(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(r.status, Status::timeout);
  EXPECT_EQ(p.kill_group(), -SIGKILL);
}

TEST(ProcessTest, StopDescriptorCutsTheWaitShort) {
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  Process p(sh("sleep 30"));
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(write(stop[1], "x", 1), 1);
  });
  auto r = p.read_line(std::nullopt, stop[0]);
  writer.join();
  EXPECT_EQ(r.status, Status::stopped);
  // The stop descriptor is only polled, never drained: the next wait stops at once too.
  EXPECT_EQ(p.read_line(std::nullopt, stop[0]).status, Status::stopped);
  close(stop[0]);
  close(stop[1]);
  EXPECT_EQ(p.terminate_then_kill(5s), -SIGTERM);
}

TEST(ProcessTest, WritesReachTheChild) {
  Process p(sh("read a; read b; echo \"$b-$a\""));
  p.write_all("one\ntwo\n");
  auto r = p.read_line();
  EXPECT_EQ(r.status, Status::line);
  EXPECT_EQ(r.text, "two-one");
  EXPECT_EQ(p.wait(), 0);
}

TEST(ProcessTest, WriteToEndedChildIsAnErrorNotSigpipeDeath) {
  // The default SIGPIPE disposition would end this test program if the write raised it.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  Process p(sh("exec 0<&-; exit 3"));
  EXPECT_EQ(p.wait(), 3);
  std::string big(1 << 20, 'x');
  try {
    p.write_all(big);
    FAIL() << "the write should fail";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EPIPE);
    EXPECT_STREQ(e.what(), "[Errno 32] Broken pipe");
  }
  // The signal is neither left pending nor left blocked.
  sigset_t pending, mask;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  struct sigaction action {};
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
}

TEST(ProcessTest, WriteToAChildThatDoesNotReadGivesUpAtTheDeadline) {
  Process p(sh("sleep 30"));
  const std::string big(4 << 20, 'x');  // far more than a pipe holds
  EXPECT_FALSE(p.write_all_until(big, std::chrono::steady_clock::now() + 200ms));
  EXPECT_EQ(p.kill_group(), -SIGKILL);
  Process reader(sh("cat >/dev/null"));
  EXPECT_TRUE(reader.write_all_until(big, std::chrono::steady_clock::now() + 60s));
  reader.close_stdin();
  EXPECT_EQ(reader.wait(), 0);
}

TEST(ProcessTest, ChildIgnoringTerminateIsKilled) {
  Process p(sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_EQ(p.read_line().text, "ready");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.terminate_then_kill(300ms), -SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // An ended child gets no signal and returns its status at once.
  EXPECT_EQ(p.terminate_then_kill(5s), -SIGKILL);
}

TEST(ProcessTest, GrandchildEndsWithTheGroup) {
  Process p(sh("trap '' TERM; sleep 30 & echo $!; wait"));
  auto r = p.read_line();
  ASSERT_EQ(r.status, Status::line);
  pid_t grandchild = std::stoi(r.text);
  EXPECT_EQ(getpgid(grandchild), p.pid());
  p.terminate_then_kill(200ms);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ProcessTest, GrandchildIgnoringTerminateEndsWhenTheChildObeys) {
  // The child ends at once on the request; its grandchild ignores it and must not outlive the stop.
  // The child sets its trap before it writes anything, so the request cannot come before it.
  Process p(sh("trap 'exit 0' TERM; (trap '' TERM; echo started; exec sleep 30) & echo $!; "
               "while :; do sleep 0.05; done"));
  // The two lines come in either order: the pid of the grandchild, and its word that it ignores
  // the request.
  pid_t grandchild = 0;
  for (int i = 0; i < 2; ++i) {
    auto r = p.read_line();
    ASSERT_EQ(r.status, Status::line);
    if (r.text != "started") grandchild = std::stoi(r.text);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(p.terminate_then_kill(5s), 0);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ProcessTest, DestructorKillsARunningChild) {
  pid_t pid;
  {
    Process p(sh("sleep 30"));
    pid = p.pid();
  }
  EXPECT_TRUE(process_gone(pid));
}

TEST(ProcessTest, PipesAreNotInheritedByOtherChildren) {
  ProcessOptions o;
  o.argv = {"cat"};
  Process cat(o);
  // A second child started while cat's input pipe is open must not hold that pipe.
  Process other(sh("sleep 30"));
  cat.close_stdin();
  EXPECT_EQ(cat.wait_for(5s), std::optional<int>(0));
  other.kill_group();
}

TEST(ProcessTest, WorkingFolderEnvironmentAndSearchPath) {
  TemporaryDirectory dir;
  make_directories(dir.path() / "bin");
  {
    std::ofstream tool(dir.path() / "bin" / "qv-hello");
    tool << "#!/bin/sh\necho \"hello $QV_NAME from $(pwd)\"\n";
  }
  fs::permissions(dir.path() / "bin" / "qv-hello", fs::perms::owner_all);
  ProcessOptions o;
  o.argv = {"qv-hello"};
  o.cwd = dir.path();
  o.environment = std::vector<std::string>{"QV_NAME=quorvane",
                                           "PATH=/nonexistent:" + (dir.path() / "bin").string()};
  EXPECT_EQ(run_checked(o), "hello quorvane from " + real_path(dir.path()).string() + "\n");

  o.argv = {"qv-no-such-program"};
  try {
    run_checked(o);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'qv-no-such-program'");
  }
  o.argv = {"/bin/true"};
  o.cwd = dir.path() / "missing";
  EXPECT_THROW(run_checked(o), OSError);
}

TEST(ProcessTest, StandardErrorModes) {
  ProcessOptions o = sh("echo out; echo err >&2; exit 4");
  o.stderr_mode = Stream::pipe;
  RunResult r = run_process(o, 10s);
  EXPECT_EQ(r.returncode, 4);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  o.stderr_mode = Stream::discard;
  r = run_process(o, 10s);
  EXPECT_EQ(r.stderr_text, "");
}

TEST(ProcessTest, RunTimeoutKillsTheWholeGroup) {
  // The grandchild holds the output pipe open; only killing the group ends the run.
  ProcessOptions o = sh("sleep 30 & echo $!; sleep 30");
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_process(o, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.returncode, -SIGKILL);
  EXPECT_TRUE(process_gone(std::stoi(r.stdout_text)));
  EXPECT_THROW(
      {
        try {
          run_checked(o, 200ms);
        } catch (const TimeoutExpired& e) {
          EXPECT_EQ(e.kind(), "TimeoutExpired");
          EXPECT_STREQ(e.what(),
                       "Command '['/bin/sh', '-c', 'sleep 30 & echo $!; sleep 30']' timed out "
                       "after 0.2 seconds");
          throw;
        }
      },
      TimeoutExpired);
}

TEST(ProcessTest, StopDescriptorEndsARunsWholeGroupAndRaises) {
  // The child writes its own pid and its child's, then waits; the stop pipe is written once both
  // are known. Every member of the group must be gone when the run returns.
  struct Case {
    const char* name;
    std::string script;
    Stream output;
    int returncode;
    std::chrono::milliseconds at_least;  // the grace a child that ignores SIGTERM gets
  };
  const std::vector<Case> cases = {
      {"output inherited", "sleep 30 & echo $$ $! > \"$PIDS\"; wait", Stream::inherit, -SIGTERM,
       0ms},
      {"output piped, held open by the grandchild", "sleep 30 & echo $$ $! > \"$PIDS\"; wait",
       Stream::pipe, -SIGTERM, 0ms},
      {"grandchild ignores SIGTERM",
       "sh -c \"trap '' TERM; sleep 30\" & echo $$ $! > \"$PIDS\"; wait", Stream::inherit,
       -SIGTERM, 0ms},
      {"child ignores SIGTERM", "trap '' TERM; sleep 30 & echo $$ $! > \"$PIDS\"; wait",
       Stream::inherit, -SIGKILL, kStopGrace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    const fs::path pids = dir.path() / "pids";
    ProcessOptions o = sh(c.script);
    o.stdout_mode = c.output;
    o.environment = std::vector<std::string>{"PIDS=" + pids.string(), "PATH=/usr/bin:/bin"};
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    pid_t child = 0, grandchild = 0;
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
      for (int i = 0; i < 1000 && !(child && grandchild); ++i) {
        std::ifstream in(pids);
        if (!(in >> child >> grandchild)) child = grandchild = 0;
        std::this_thread::sleep_for(10ms);
      }
      stopped_at = std::chrono::steady_clock::now();
      ASSERT_EQ(write(stop[1], "x", 1), 1);
    });
    RunResult r = run_process(o, std::nullopt, stop[0]);
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    stopper.join();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timed_out);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_gone(child));
    EXPECT_TRUE(process_gone(grandchild));
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, kStopGrace + 10s);
    EXPECT_EQ(r.returncode, c.returncode);
    // The pipe stays readable: a stopped program raises, and the next one is never started.
    ProcessOptions mark = sh("touch \"$MARK\"");
    mark.environment = std::vector<std::string>{"MARK=" + (dir.path() / "mark").string()};
    try {
      run_checked(mark, std::nullopt, stop[0]);
      ADD_FAILURE() << "no Stopped error";
    } catch (const Stopped& e) {
      EXPECT_EQ(e.kind(), "Stopped");
      EXPECT_STREQ(e.what(), "Command '['/bin/sh', '-c', 'touch \"$MARK\"']' was stopped.");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "mark"));
    close(stop[0]);
    close(stop[1]);
  }
  // A program that ends before any stop is asked for runs to its end as usual.
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  EXPECT_EQ(run_checked(sh("echo done"), std::nullopt, stop[0]), "done\n");
  close(stop[0]);
  close(stop[1]);
}

TEST(ProcessTest, RunCheckedReportsExitStatus) {
  try {
    run_checked(sh("exit 7"));
    FAIL();
  } catch (const CalledProcessError& e) {
    EXPECT_EQ(e.returncode(), 7);
    EXPECT_STREQ(e.what(), "Command '['/bin/sh', '-c', 'exit 7']' returned non-zero exit status 7.");
  }
  try {
    run_checked(sh("kill -9 $$"));
    FAIL();
  } catch (const CalledProcessError& e) {
    EXPECT_EQ(e.returncode(), -9);
    EXPECT_THAT(e.what(), testing::HasSubstr("died with signal SIGKILL."));
  }
  EXPECT_EQ(format_args({"it's", "a\\b"}), "[\"it's\", 'a\\\\b']");
  // Arguments are quoted as every other message quotes a text: a no-break space and a byte that is
  // not UTF-8 are escaped, a letter outside ASCII stays as it is.
  EXPECT_EQ(format_args({"caf\xc3\xa9", "a\xc2\xa0" "b", "\xff"}), "['caf\xc3\xa9', 'a\\xa0b', '\\xff']");
}

}  // namespace
}  // namespace qv
