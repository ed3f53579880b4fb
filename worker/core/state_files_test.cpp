#include "worker/core/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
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

// Sets the process's umask for a scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : before_(::umask(mask)) {}
  ~UmaskScope() { ::umask(before_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t before_;
};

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

// Several worker processes, each holding its own state folder's lock, read, change and rewrite
// state files, some of them links into another state folder; a reader watches the real files.
// Every write must succeed, every read must see a whole document, and no update may be lost.
TEST(ReplaceStateFile, ProcessesWritingThroughLinksNeitherFailNorTearNorLoseUpdates) {
  struct Writer {
    std::string folder;              // the writer's state folder, below the test folder
    std::vector<std::string> files;  // the state files it rewrites there, in this order
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> link text
    std::vector<Writer> writers;
    std::vector<std::string> real_files;  // where the writes land
    int writes;                           // per writer and file
  };
  const Case cases[] = {
      {"two state folders linking to one file",
       {{"a/level-details.json", "../shared/level-details.json"},
        {"b/level-details.json", "../shared/level-details.json"}},
       {{"a", {"level-details.json"}}, {"b", {"level-details.json"}}},
       {"shared/level-details.json"},
       2000},
      // Each folder's link leads into the other: the two writers need the two folders' locks and
      // would take them in opposite orders if each took its own first.
      {"two state folders linking into each other",
       {{"a/level-details.json", "../b/level-details.json"},
        {"b/.quorvane-owned.json", "../a/.quorvane-owned.json"}},
       {{"a", {"level-details.json", ".quorvane-owned.json"}},
        {"b", {".quorvane-owned.json", "level-details.json"}}},
       {"b/level-details.json", "a/.quorvane-owned.json"},
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    for (const char* folder : {"a", "b", "shared"}) make_directories(dir.path() / folder);
    for (const auto& [link, text] : c.links) fs::create_symlink(text, dir.path() / link);
    for (const std::string& file : c.real_files) write(dir.path() / file, "{}");

    std::vector<std::pair<pid_t, int>> children;  // pid, read end of its report pipe
    for (std::size_t w = 0; w < c.writers.size(); ++w) {
      int report[2];
      ASSERT_EQ(::pipe(report), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(report[0]);
        const Writer& writer = c.writers[w];
        const fs::path folder = dir.path() / writer.folder;
        const std::string tag = "writer " + std::to_string(w);
        int failed = 0;
        std::string first;
        for (int i = 0; i < c.writes; ++i) {
          try {
            StateLock lock(folder);
            for (const std::string& name : writer.files) {
              Value document = read_state_object(folder / name);
              document.set("count", document.get("count", Value(0)).as_int() + 1);
              document.set(tag, i);
              // Documents of changing length, so that a torn file shows.
              document.set("padding", std::string(200 + (i * 997) % 4000, 'x'));
              replace_state_file(folder / name, json_document(document));
            }
          } catch (const std::exception& error) {
            if (failed++ == 0) first = error_report_line(error);
          }
        }
        const std::string line = std::to_string(failed) + " " + first;
        (void)!::write(report[1], line.data(), line.size());
        ::_exit(0);
      }
      ::close(report[1]);
      children.emplace_back(child, report[0]);
    }

    // Read the real files until every writer is done.
    int reads = 0;
    int torn = 0;
    std::string first_torn;
    std::size_t running = children.size();
    std::vector<bool> done(children.size(), false);
    while (running > 0) {
      for (const std::string& file : c.real_files) {
        ++reads;
        try {
          (void)read_state_object(dir.path() / file);
        } catch (const std::exception& error) {
          if (torn++ == 0) first_torn = error_report_line(error);
        }
      }
      // Often enough to catch a torn file, without taking a core from the writers.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      for (std::size_t w = 0; w < children.size(); ++w) {
        int status = 0;
        if (!done[w] && ::waitpid(children[w].first, &status, WNOHANG) == children[w].first) {
          done[w] = true;
          --running;
          EXPECT_EQ(status, 0);
        }
      }
    }
    int failed_writes = 0;
    for (const auto& [pid, fd] : children) {
      std::string report(4096, '\0');
      const ssize_t n = ::read(fd, report.data(), report.size());
      ::close(fd);
      report.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      const int failed = std::atoi(report.c_str());
      EXPECT_EQ(failed, 0) << "writes failed, the first: " << report;
      failed_writes += failed;
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads; the first: " << first_torn;
    std::cout << "[ figures  ] " << c.name << ": " << c.writers.size() << " writers x "
              << c.writes << " writes: " << failed_writes << " failed; " << torn << " of "
              << reads << " reads torn\n";
    const int expected = static_cast<int>(c.writers.size()) * c.writes;
    for (const std::string& file : c.real_files) {
      SCOPED_TRACE(file);
      const Value document = read_state_object(dir.path() / file);
      EXPECT_EQ(document.get("count", Value(0)).as_int(), expected);  // no update lost
    }
    for (const auto& [link, text] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir.path() / link)) << link;
    }
    // No temporary file is left anywhere.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

// A link whose target lies in the same folder, also when that folder is named another way,
// needs no second lock: the process must not wait for the lock it holds itself.
TEST(ReplaceStateFile, LinksIntoTheHeldFolderDoNotWaitForThemselves) {
  TemporaryDirectory dir;
  const fs::path state = dir.path() / "state";
  make_directories(state);
  fs::create_directory_symlink("state", dir.path() / "alias");
  fs::create_symlink("real-details.json", state / "level-details.json");
  fs::create_symlink("../alias/real-owned.json", state / ".quorvane-owned.json");
  const auto started = std::chrono::steady_clock::now();
  {
    StateLock lock(state);
    replace_state_file(state / "level-details.json", "details");
    replace_state_file(state / ".quorvane-owned.json", "owned");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(read_file(state / "real-details.json"), "details");
  EXPECT_EQ(read_file(state / "real-owned.json"), "owned");
  EXPECT_TRUE(fs::is_symlink(state / "level-details.json"));
  EXPECT_TRUE(fs::is_symlink(state / ".quorvane-owned.json"));
}

// The state folder's lock also guards the files its links lead to: while a writer holds it, a
// writer of the target's own folder waits, so the read-modify-write through the link is whole.
TEST(StateLock, AlsoHoldsTheFoldersItsLinksLeadTo) {
  TemporaryDirectory dir;
  const fs::path state = dir.path() / "state";
  const fs::path elsewhere = dir.path() / "elsewhere";
  make_directories(state);
  make_directories(elsewhere);
  fs::create_symlink("../elsewhere/level-details.json", state / "level-details.json");
  StateLock lock(state);
  EXPECT_TRUE(state_lock_held(elsewhere));
  const int other = ::open((elsewhere / ".quorvane.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

// Whatever the umask, the folders and files the worker creates for its state are the user's
// alone: folders 0700, files 0600.
TEST(StateFiles, PrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    char umask_text[8];
    std::snprintf(umask_text, sizeof umask_text, "%04o", static_cast<unsigned>(mask));
    SCOPED_TRACE(std::string("umask ") + umask_text);
    TemporaryDirectory dir;
    const fs::path state = dir.path() / "support" / "state";
    const fs::path elsewhere = dir.path() / "elsewhere";
    {
      const UmaskScope umask_scope(mask);
      StateLock lock(state);
      make_directories(elsewhere);
      fs::create_symlink("../../elsewhere/owned.json", state / ".quorvane-owned.json");
      replace_state_file(state / "level-details.json", "{}");
      replace_state_file(state / ".quorvane-owned.json", "{}");
      replace_file(state / "theme.json", "{}");
      make_directories(state / "level-snapshots");
      create_exclusive_then_rename(state / "level-snapshots" / "x.json", "{}",
                                   state / "level-snapshots" / "x.json.1.tmp");
    }
    const auto mode_of = [](const fs::path& path) {
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
      char text[8];
      std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return std::string(text);
    };
    for (const fs::path& folder :
         {dir.path() / "support", state, elsewhere, state / "level-snapshots"})
      EXPECT_EQ(mode_of(folder), "0700") << folder;
    for (const fs::path& file :
         {state / ".quorvane.lock", state / "level-details.json", elsewhere / "owned.json",
          elsewhere / ".quorvane.lock", state / "theme.json", state / "level-snapshots" / "x.json"})
      EXPECT_EQ(mode_of(file), "0600") << file;
  }
}

// A state file that is a link is written through only when no one else could have put the link
// there: each link of its chain must be the user's own and lie in a folder only the user (or the
// system) can write. Otherwise the write fails naming the file, and neither the link nor the file
// it leads to changes.
TEST(ReplaceStateFile, RefusesLinksThatOthersControl) {
  const uid_t other_user = 65534;
  // As the worker may run: nothing kept from others by the umask.
  const UmaskScope umask_scope(0);
  struct Case {
    const char* name;
    bool foreign_link;       // the state file's link belongs to another user
    mode_t state_mode;       // the mode of the folder that holds the link
    const char* expected;    // the failure after "OSError: Cannot write <path>: ", or "" for none
  };
  const Case cases[] = {
      {"own link in a private folder", false, 0700, ""},
      {"own link in a folder its group may read", false, 0750, ""},
      {"another user's link", true, 0700, "it is a symbolic link owned by another user"},
      {"own link in a folder everyone can write", false, 0777,
       "it is a symbolic link in a folder that other users can write"},
      {"own link in a folder its group can write", false, 0770,
       "it is a symbolic link in a folder that other users can write"},
      {"own link in a sticky folder everyone can write", false, 01777,
       "it is a symbolic link in a folder that other users can write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_link && ::geteuid() != 0) {
      std::cout << "[ note     ] not run as root: no link of another user can be made\n";
      continue;
    }
    TemporaryDirectory dir;
    const fs::path state = dir.path() / "state";
    const fs::path victim = dir.path() / "documents";
    { StateLock made(state); }  // the worker makes its state folder
    make_directories(victim);
    write(victim / "notes.json", R"({"mine": true})");
    const fs::path link = state / "level-details.json";
    fs::create_symlink(victim / "notes.json", link);
    if (c.foreign_link) {
      ASSERT_EQ(::lchown(link.c_str(), other_user, other_user), 0);
    }
    if (c.state_mode != 0700) {
      ASSERT_EQ(::chmod(state.c_str(), c.state_mode), 0);
    }
    const std::string got = failure_of([&] {
      StateLock lock(state);
      replace_state_file(link, "{}");
    });
    if (*c.expected) {
      EXPECT_EQ(got, "OSError: Cannot write " + link.string() + ": " + c.expected);
      EXPECT_EQ(read_file(victim / "notes.json"), R"({"mine": true})");
      EXPECT_FALSE(path_present(victim / ".quorvane.lock"));  // nothing made over there
    } else {
      EXPECT_EQ(got, "<no failure>");
      EXPECT_EQ(read_file(victim / "notes.json"), "{}");
    }
    EXPECT_TRUE(fs::is_symlink(link));
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
  }
  // A chain is refused when any of its links is: the first one here is the user's own, the
  // second, in a folder everyone can write, could lead anywhere.
  TemporaryDirectory dir;
  const fs::path state = dir.path() / "state";
  const fs::path open_folder = dir.path() / "open";
  make_directories(state);
  make_directories(open_folder);
  write(dir.path() / "notes.json", "keep");
  fs::create_symlink(open_folder / "hop.json", state / "level-details.json");
  fs::create_symlink(dir.path() / "notes.json", open_folder / "hop.json");
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  EXPECT_EQ(failure_of([&] { replace_state_file(state / "level-details.json", "{}"); }),
            "OSError: Cannot write " + (state / "level-details.json").string() +
                ": it leads through the symbolic link " + (open_folder / "hop.json").string() +
                ", which lies in a folder that other users can write");
  EXPECT_EQ(read_file(dir.path() / "notes.json"), "keep");
}

}  // namespace
}  // namespace qv
