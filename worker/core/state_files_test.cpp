#include "worker/core/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

using testing_support::failure_of;

void write(const fs::path& path, const std::string& text) {
  replace_file(path, text, path.string() + ".w");
}

TEST(ReadStateObject, MissingGivesEmptyAndBadFilesNameThemselves) {
  TemporaryDirectory dir;
  const fs::path file = dir.path() / "state.json";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file; "<dir>": a folder; "<dangling>": a broken link
    std::string expected;  // the document as one line, or the failure line
  };
  const std::string p = file.string();
  const Case cases[] = {
      {"missing", nullptr, "{}"},
      {"dangling link counts as missing", "<dangling>", "{}"},
      {"object", R"({"b": [1], "a": {}})", R"({"b": [1], "a": {}})"},
      {"empty", "",
       "JSONDecodeError: " + p +
           " is not valid JSON: parse error at line 1, column 1: syntax error while parsing value "
           "- unexpected end of input; expected '[', '{', or a literal"},
      {"invalid", "{",
       "JSONDecodeError: " + p +
           " is not valid JSON: parse error at line 1, column 2: syntax error while parsing object "
           "key - unexpected end of input; expected string literal"},
      {"list", "[]", "ValueError: " + p + " must hold a JSON object, not a list"},
      {"text", "\"x\"", "ValueError: " + p + " must hold a JSON object, not a text"},
      {"number", "1.5", "ValueError: " + p + " must hold a JSON object, not a number"},
      {"null", "null", "ValueError: " + p + " must hold a JSON object, not null"},
      {"a folder", "<dir>", "OSError: Cannot read " + p + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    if (c.content && std::string(c.content) == "<dir>") {
      fs::create_directory(file);
    } else if (c.content && std::string(c.content) == "<dangling>") {
      fs::create_symlink(dir.path() / "nowhere", file);
    } else if (c.content) {
      write(file, c.content);
    }
    const std::string before = c.content && is_file(file) ? read_file(file) : "";
    std::string got;
    try {
      got = json_line(read_state_object(file));
    } catch (const std::exception& error) {
      got = error_report_line(error);
    }
    EXPECT_EQ(got, c.expected);
    if (is_file(file)) {
      EXPECT_EQ(read_file(file), before);  // left as it was
    }
  }
}

TEST(StateLock, ReentrantWithinTheProcessAndCreatesTheFolder) {
  TemporaryDirectory dir;
  const fs::path folder = dir.path() / "state" / "panel";
  {
    StateLock outer(folder);
    EXPECT_TRUE(is_file(folder / ".quorvane.lock"));
    EXPECT_TRUE(state_lock_held(folder));
    {
      // A function that locks for itself, called by a run that holds the lock, does not wait.
      StateLock inner(folder / "." / "", std::chrono::milliseconds(0));
      EXPECT_TRUE(state_lock_held(folder));
    }
    EXPECT_TRUE(state_lock_held(folder));  // the inner holder did not release it
  }
  EXPECT_FALSE(state_lock_held(folder));
}

TEST(StateLock, WaitsForAnotherHolderThenFailsNamingTheFolder) {
  TemporaryDirectory dir;
  const fs::path folder = dir.path();
  // Another open file description of the lock file competes like another process would.
  const int other = ::open((folder / ".quorvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { StateLock lock(folder, std::chrono::milliseconds(300)); }),
            "RuntimeError: Another worker kept the state folder " + folder.string() +
                " locked for 1 seconds");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_FALSE(state_lock_held(folder));
  // Once the other holder lets go, the lock is had.
  ::close(other);
  StateLock lock(folder, std::chrono::milliseconds(300));
  EXPECT_TRUE(state_lock_held(folder));
}

TEST(StateLock, SecondProcessWaitsUntilTheFirstReleases) {
  TemporaryDirectory dir;
  const fs::path folder = dir.path();
  const fs::path log = folder / "log";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds the lock for a while and notes when it lets go.
    {
      StateLock lock(folder);
      (void)!::write(ready[1], "x", 1);
      ::usleep(300 * 1000);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      (void)!::write(fd, "child\n", 6);
      ::close(fd);
    }
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  {
    StateLock lock(folder);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    (void)!::write(fd, "parent\n", 7);
    ::close(fd);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(log), "child\nparent\n");
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(ReplaceStateFile, FlushesThenRenamesUnderTheGivenTemporaryName) {
  TemporaryDirectory dir;
  const fs::path target = dir.path() / "owned.json";
  write(target, "old");
  replace_state_file(target, "new", dir.path() / "owned.tmp");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(path_present(dir.path() / "owned.tmp"));
  // A folder that does not exist fails and creates nothing.
  EXPECT_EQ(failure_of([&] {
              replace_state_file(dir.path() / "no" / "x.json", "x", dir.path() / "no" / "x.tmp");
            }).rfind("OSError: ", 0),
            0u);
  EXPECT_FALSE(path_present(dir.path() / "no"));
}

// A state file that is a link (the panel's first-run copy keeps links) stays a link; the file it
// leads to gets the new content, written from a temporary file beside that file.
TEST(ReplaceStateFile, WritesThroughLinks) {
  TemporaryDirectory dir;
  const fs::path state = dir.path() / "state";
  const fs::path elsewhere = dir.path() / "elsewhere";
  make_directories(state);
  make_directories(elsewhere);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link (in state) -> link text
    const char* existing;  // content of the final file before the write; nullptr: none
    std::string final_file;  // where the content must land
  };
  const Case cases[] = {
      {"absolute link", {{"a.json", (elsewhere / "a.json").string()}}, "old", "elsewhere/a.json"},
      {"relative link", {{"b.json", "../elsewhere/b.json"}}, "old", "elsewhere/b.json"},
      {"chain of two links",
       {{"c.json", "c2.json"}, {"c2.json", (elsewhere / "c.json").string()}},
       "old",
       "elsewhere/c.json"},
      {"dangling link: its target is created", {{"d.json", "../elsewhere/d.json"}}, nullptr,
       "elsewhere/d.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [link, text] : c.links) fs::create_symlink(text, state / link);
    const fs::path final_file = dir.path() / c.final_file;
    if (c.existing) write(final_file, c.existing);
    const fs::path target = state / c.links.front().first;
    replace_state_file(target, "new");
    for (const auto& [link, text] : c.links) {
      EXPECT_TRUE(fs::is_symlink(state / link)) << link;
      EXPECT_EQ(fs::read_symlink(state / link), fs::path(text));
    }
    EXPECT_EQ(read_file(final_file), "new");
    EXPECT_EQ(read_file(target), "new");
    // No temporary file is left in either folder.
    for (const fs::path& folder : {state, elsewhere})
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  // A dangling link into a folder that does not exist fails and creates nothing there.
  fs::create_symlink("../missing/e.json", state / "e.json");
  EXPECT_EQ(failure_of([&] { replace_state_file(state / "e.json", "x"); }).rfind("OSError: ", 0),
            0u);
  EXPECT_FALSE(path_present(dir.path() / "missing"));
  EXPECT_TRUE(fs::is_symlink(state / "e.json"));
  // A loop of links fails instead of going round.
  fs::create_symlink("loop2.json", state / "loop1.json");
  fs::create_symlink("loop1.json", state / "loop2.json");
  EXPECT_NE(failure_of([&] { replace_state_file(state / "loop1.json", "x"); })
                .find("Too many levels of symbolic links"),
            std::string::npos);
}

}  // namespace
}  // namespace qv
