#include "worker/core/state_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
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
using testing_support::mode_of;
using testing_support::UmaskScope;

void write(const fs::path& path, const std::string& text) {
  replace_file(path, text, path.string() + ".w");
}

// Another worker: a forked child that runs `body` and reports what it returns. Parent and child
// wake each other with go() and wait_for_go() (each side waits for the other's go).
class OtherWorker {
 public:
  template <typename Body>
  explicit OtherWorker(Body body) {
    for (int* p : {to_child_, to_parent_, report_})
      if (::pipe(p) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      child_ = true;
      const std::string line = body(*this);
      (void)!::write(report_[1], line.data(), line.size());
      ::_exit(0);
    }
  }
  ~OtherWorker() {
    if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
    for (int* p : {to_child_, to_parent_, report_})
      for (int i : {0, 1}) ::close(p[i]);
  }
  OtherWorker(const OtherWorker&) = delete;
  OtherWorker& operator=(const OtherWorker&) = delete;

  void go() { (void)!::write(child_ ? to_parent_[1] : to_child_[1], "x", 1); }
  bool wait_for_go() {
    char byte;
    return ::read(child_ ? to_child_[0] : to_parent_[0], &byte, 1) == 1;
  }
  // The child's report, once it has ended; "<ended with status N>" when it failed.
  std::string report() {
    ::close(report_[1]);
    report_[1] = -1;
    std::string out(4096, '\0');
    const ssize_t n = ::read(report_[0], out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status == 0 ? out : "<ended with status " + std::to_string(status) + ">";
  }

 private:
  int to_child_[2]{-1, -1}, to_parent_[2]{-1, -1}, report_[2]{-1, -1};
  pid_t pid_ = -1;
  bool child_ = false;
  bool reaped_ = false;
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

TEST(ReplaceStateFile, FlushesThenRenamesUnderItsFixedTemporaryName) {
  TemporaryDirectory dir;
  const fs::path target = dir.path() / "owned.json";
  write(target, "old");
  // What a killed writer left at the temporary name goes, a link there without being followed.
  write(dir.path() / "victim", "keep");
  fs::create_symlink("victim", dir.path() / "owned.tmp");
  replace_state_file(target, "new");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
  EXPECT_FALSE(path_present(dir.path() / "owned.tmp"));
  // Folders that do not exist yet are made, the user's alone, whatever the umask.
  {
    const UmaskScope umask_scope(0);
    replace_state_file(dir.path() / "no" / "worker" / "x.json", "x");
  }
  EXPECT_EQ(read_file(dir.path() / "no" / "worker" / "x.json"), "x");
  EXPECT_EQ(mode_of(dir.path() / "no"), "0700");
  EXPECT_EQ(mode_of(dir.path() / "no" / "worker"), "0700");
  EXPECT_EQ(mode_of(dir.path() / "no" / "worker" / "x.json"), "0600");
}

// The check a run makes before it changes the chart answers as the write would, where folders of
// the file are missing too: a folder the write would make passes (it will be the user's alone),
// what is there is held to the rule, and what would make the write fail fails the check. The
// check makes nothing.
TEST(CheckPrivateWrite, AnswersAsTheWriteWhereFoldersAreMissing) {
  struct Case {
    const char* name;
    const char* file;                     // below the test's folder
    void (*make)(const fs::path& root);   // what is there before
    std::string expected;                 // the failure of both, <root> for the folder; "" none
  };
  const Case cases[] = {
      {"the file's folder missing", "worker/x.json", [](const fs::path&) {}, ""},
      {"two folders missing", "a/worker/x.json", [](const fs::path&) {}, ""},
      {"missing below a folder others can write", "open/worker/x.json",
       [](const fs::path& root) {
         make_directories(root / "open");
         ::chmod((root / "open").c_str(), 01777);
       },
       ""},
      {"the file's folder others can write", "open/x.json",
       [](const fs::path& root) {
         make_directories(root / "open");
         ::chmod((root / "open").c_str(), 0777);
       },
       "OSError: Cannot write <root>/open/x.json: it is in the folder <root>/open, which other "
       "users can write (chmod go-w '<root>/open' mends that)"},
      {"a file where the folder must be", "worker/x.json",
       [](const fs::path& root) { write(root / "worker", "f"); },
       "OSError: [Errno 17] File exists: '<root>/worker'"},
      {"a file above the folder", "a/worker/x.json",
       [](const fs::path& root) { write(root / "a", "f"); },
       "OSError: [Errno 20] Not a directory: '<root>/a/worker'"},
      {"a dangling link of the user's at the folder's name", "worker/x.json",
       [](const fs::path& root) { fs::create_directory_symlink("gone", root / "worker"); },
       "OSError: [Errno 17] File exists: '<root>/worker'"},
      {"a link of the user's to a missing folder's parent", "worker/x.json",
       [](const fs::path& root) { fs::create_directory_symlink("gone/deeper", root / "worker"); },
       "OSError: [Errno 17] File exists: '<root>/worker'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    c.make(dir.path());
    std::string expected = c.expected.empty() ? "<no failure>" : c.expected;
    for (auto at = expected.find("<root>"); at != std::string::npos; at = expected.find("<root>"))
      expected.replace(at, 6, dir.path().string());
    const fs::path file = dir.path() / c.file;
    const auto listing = [&] {
      std::vector<std::string> out;
      for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        out.push_back(entry.path().string());
      std::sort(out.begin(), out.end());
      return out;
    };
    const std::vector<std::string> before = listing();
    EXPECT_EQ(failure_of([&] { check_private_write(file); }), expected);
    EXPECT_EQ(listing(), before) << "the check made something";
    EXPECT_EQ(failure_of([&] { replace_state_file(file, "{}"); }), expected);
    if (c.expected.empty()) {
      EXPECT_EQ(read_file(file), "{}");
      EXPECT_EQ(mode_of(file.parent_path()), "0700");
    }
  }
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
      {"relative link", {{"b.json", "../elsewhere/b.json"}}, "old", "elsewhere/b.json"},
      {"chain of two links",
       {{"c.json", "c2.json"}, {"c2.json", "../elsewhere/c.json"}},
       "old",
       "elsewhere/c.json"},
      {"a link to a folder inside the text",
       {{"f.json", "../to-elsewhere/f.json"}, {"../to-elsewhere", "elsewhere"}},
       "old",
       "elsewhere/f.json"},
      {"dangling link: its target is created", {{"d.json", "../elsewhere/d.json"}}, nullptr,
       "elsewhere/d.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [link, text] : c.links)
      if (!path_present(state / link)) fs::create_symlink(text, state / link);
    const fs::path final_file = dir.path() / c.final_file;
    if (c.existing) write(final_file, c.existing);
    const fs::path target = state / c.links.front().first;
    replace_state_file(target, "new");
    for (const auto& [link, text] : c.links) {
      EXPECT_TRUE(fs::is_symlink(state / link)) << link;
      EXPECT_EQ(fs::read_symlink(state / link), fs::path(text));
    }
    EXPECT_EQ(read_file(final_file), "new");
    EXPECT_EQ(mode_of(final_file), "0600");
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
       400},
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

// A state folder whose details file is a link into the folder "elsewhere" beside it.
struct LinkedStateFolder {
  TemporaryDirectory dir;
  fs::path state = dir.path() / "state";
  fs::path elsewhere = dir.path() / "elsewhere";

  LinkedStateFolder() {
    make_directories(state);
    make_directories(elsewhere);
    fs::create_symlink("../elsewhere/level-details.json", state / "level-details.json");
  }
};

// The state folder's lock also guards the files its links lead to: while a writer holds it, a
// writer of the target's own folder waits, so the read-modify-write through the link is whole. No
// lock file is made there: the folder is locked on its own descriptor.
TEST(StateLock, AlsoHoldsTheFoldersItsLinksLeadTo) {
  const LinkedStateFolder f;
  const fs::path& state = f.state;
  const fs::path& elsewhere = f.elsewhere;
  // The other writer is a process started before this one locks (a forked child inherits locks).
  OtherWorker other([&](OtherWorker& self) {
    if (!self.wait_for_go()) return std::string("<no go>");
    return failure_of([&] { StateLock lock(elsewhere, std::chrono::milliseconds(200)); });
  });
  StateLock lock(state);
  EXPECT_TRUE(state_lock_held(elsewhere));
  EXPECT_FALSE(path_present(elsewhere / ".quorvane.lock"));
  other.go();
  EXPECT_EQ(other.report(), "RuntimeError: Another worker kept the state folder " +
                                elsewhere.string() + " locked for 1 seconds");
}

// The number of descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A lock that cannot be had releases what it had taken and keeps no descriptor open.
TEST(StateLock, ALockNotHadLeavesNothingHeldOrOpen) {
  const LinkedStateFolder f;
  const fs::path& state = f.state;
  const fs::path& elsewhere = f.elsewhere;
  // Another worker writing in the folder the link leads to (another open file description of it
  // competes as another process would).
  const int other = ::open(elsewhere.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  const std::size_t before = open_descriptors();
  EXPECT_EQ(failure_of([&] { StateLock lock(state, std::chrono::milliseconds(100)); }),
            "RuntimeError: Another worker kept the state folder " + elsewhere.string() +
                " locked for 1 seconds");
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(state_lock_held(state));
  for (const fs::path& lockable : {state / ".quorvane.lock", state}) {
    const int fd = ::open(lockable.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << lockable;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << lockable;
    ::close(fd);
  }
  ::close(other);
}

// True when process `pid` holds a flock on the file or folder with inode number `inode`, as
// /proc/locks lists it ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a
// waiter's line has "->" after the number and holds nothing).
bool holds_flock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  if (!locks) throw std::runtime_error("cannot read /proc/locks");
  const std::string owner = std::to_string(pid);
  const std::string id_end = ":" + std::to_string(inode);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream text(line);
    const std::vector<std::string> words{std::istream_iterator<std::string>(text), {}};
    if (words.size() < 6 || words[1] != "FLOCK") continue;
    const std::string& id = words[5];
    if (words[4] == owner && id.size() > id_end.size() &&
        id.compare(id.size() - id_end.size(), id_end.size(), id_end) == 0)
      return true;
  }
  return false;
}

// A forked worker of one state folder, driven by one-letter orders and answering each with a line,
// over a socket pair (a pipe that refuses a write to a process that has ended with an error rather
// than SIGPIPE). "h": holds the folder's own lock on a descriptor of its own (as another writer of
// that folder would) and answers "held". "l": lets that hold go, takes StateLock(folder, wait),
// lets it go and answers "locked", or the error line and then ends. "q", or the end of the orders,
// ends it. It always leaves through _exit, so nothing of the test process runs twice; finish()
// kills a child that has not ended within its ceiling.
class LockingWorker {
 public:
  LockingWorker(const fs::path& folder, std::chrono::milliseconds wait) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ends[0]);
      serve(folder, wait, ends[1]);
    }
    ::close(ends[1]);
    channel_ = ends[0];
  }
  ~LockingWorker() { finish(); }
  LockingWorker(const LockingWorker&) = delete;
  LockingWorker& operator=(const LockingWorker&) = delete;

  pid_t pid() const noexcept { return pid_; }
  void order(char what) { (void)::send(channel_, &what, 1, MSG_NOSIGNAL); }

  // The answer to the latest order, without its newline, or why none came within `ceiling`.
  std::string answer(std::chrono::seconds ceiling) {
    const auto deadline = std::chrono::steady_clock::now() + ceiling;
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{channel_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return "<no answer within " + std::to_string(ceiling.count()) + " s>";
      char byte;
      const ssize_t n = ::read(channel_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return "<the worker ended without an answer>";
      if (byte == '\n') return line;
      line += byte;
    }
  }

  // Tells the child to end and reaps it: its exit status, or nothing when it had to be killed
  // because it did not end within `ceiling`.
  std::optional<int> finish(std::chrono::seconds ceiling = std::chrono::seconds(120)) {
    if (pid_ <= 0) return status_;
    order('q');
    // The channel ends when the child does (a forked sibling may hold this end, not the child's);
    // what it still says does not matter now.
    bool ended = false;
    for (const auto deadline = std::chrono::steady_clock::now() + ceiling; !ended;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{channel_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      ended = ::read(channel_, buffer, sizeof buffer) <= 0;
    }
    ::close(channel_);
    if (!ended) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (ended && WIFEXITED(status)) status_ = WEXITSTATUS(status);
    return status_;
  }

 private:
  [[noreturn]] static void serve(const fs::path& folder, std::chrono::milliseconds wait,
                                 int channel) {
    int status = 0;
    try {
      int held = -1;
      char what;
      for (bool going = true; going && ::read(channel, &what, 1) == 1 && what != 'q';) {
        std::string line;
        if (what == 'h') {
          held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (held < 0 || ::flock(held, LOCK_EX) != 0) throw std::runtime_error("hold");
          line = "held";
        } else {
          if (held >= 0) ::close(held);
          held = -1;
          try {
            StateLock lock(folder, wait);
            line = "locked";
          } catch (const std::exception& error) {
            line = error_report_line(error);
            going = false;
          }
        }
        line += '\n';
        if (::send(channel, line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size()))
          going = false;
      }
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }

  pid_t pid_ = -1;
  int channel_ = -1;
  std::optional<int> status_;
};

// Lock order. Each of two state folders holds a link of the user's to a file in the other, so a
// StateLock on either needs its own folder's locks and the other folder's lock, and two processes
// locking one each need the two folders the other way round. Were each to take its own folder
// first, they could each hold one and wait for the other until the wait ran out. Every round
// makes that meeting as likely as it can be: the process of the folder that comes first in the
// lock order (device, then inode) locks while another writer holds the second folder, so it waits
// there holding what comes before; then the second process lets its hold go and locks at once,
// long before the first one tries again. In one order for everyone the second process waits for
// the first, which gets the folder it waited for and finishes.
TEST(StateLock, ProcessesNeedingEachOthersFoldersNeverWaitForEachOther) {
  TemporaryDirectory dir;
  fs::path first = dir.path() / "a";
  fs::path second = dir.path() / "b";
  make_directories(first);
  make_directories(second);
  fs::create_symlink("../b/level-details.json", first / "level-details.json");
  fs::create_symlink("../a/.quorvane-owned.json", second / ".quorvane-owned.json");
  // Each folder's lock holds the other folder too, or there would be no order to get wrong.
  for (const auto& [own, other] : {std::pair{first, second}, std::pair{second, first}}) {
    StateLock lock(own);
    ASSERT_TRUE(state_lock_held(other)) << own;
  }
  const auto inode = [](const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
    return st.st_ino;
  };
  // Both lie on one device, so their inode numbers tell their places in the lock order.
  if (inode(second) < inode(first)) std::swap(first, second);

  // Long beside a lock held for microseconds; short beside the test's time when it runs out.
  constexpr std::chrono::milliseconds kWait = std::chrono::seconds(5);
  constexpr std::chrono::seconds kCeiling(120);
  constexpr int kRounds = 20;
  LockingWorker of_first(first, kWait);
  LockingWorker of_second(second, kWait);
  std::string failure;
  int round = 0;
  while (failure.empty() && round < kRounds) {
    ++round;
    of_second.order('h');
    ASSERT_EQ(of_second.answer(kCeiling), "held");
    of_first.order('l');
    // The first process holds its own folder and waits for the second, which is held.
    for (const auto deadline = std::chrono::steady_clock::now() + kCeiling;
         !holds_flock(of_first.pid(), inode(first));) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the process of " << first << " never held that folder's lock";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    of_second.order('l');
    for (LockingWorker* worker : {&of_first, &of_second}) {
      const std::string answer = worker->answer(kCeiling);
      if (answer != "locked" && failure.empty()) failure = answer;
    }
  }
  EXPECT_EQ(failure, "") << "in round " << round << " of " << kRounds;
  EXPECT_EQ(of_first.finish(), 0);
  EXPECT_EQ(of_second.finish(), 0);
}

// Whatever the umask, the folders and files the worker creates for its state are the user's
// alone: folders 0700, files 0600.
TEST(StateFiles, PrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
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
    for (const fs::path& folder :
         {dir.path() / "support", state, elsewhere, state / "level-snapshots"})
      EXPECT_EQ(mode_of(folder), "0700") << folder;
    for (const fs::path& file :
         {state / ".quorvane.lock", state / "level-details.json", elsewhere / "owned.json",
          state / "theme.json", state / "level-snapshots" / "x.json"})
      EXPECT_EQ(mode_of(file), "0600") << file;
    EXPECT_FALSE(path_present(elsewhere / ".quorvane.lock"));  // lock files only in state folders
  }
}

// Another user, for the cases only root can set up.
constexpr uid_t kOtherUser = 65534;

// The state folder, the documents a link may lead to, and a folder everyone can write (like /tmp,
// but the test's own), as the cases of the way rule set them up.
struct WayFixture {
  TemporaryDirectory dir;
  fs::path state = dir.path() / "state";
  fs::path documents = dir.path() / "documents";
  fs::path open = dir.path() / "open";
  fs::path victim = documents / "notes.json";
  fs::path file = state / "level-details.json";

  WayFixture() {
    make_directories(state);
    make_directories(documents);
    make_directories(open);
    ::chmod(open.c_str(), 01777);
    write(victim, R"({"mine": true})");
    ::chmod(victim.c_str(), 0644);
  }
  // `text` with "<root>" standing for the test's folder.
  std::string rooted(std::string text) const {
    for (auto at = text.find("<root>"); at != std::string::npos; at = text.find("<root>"))
      text.replace(at, 6, dir.path().string());
    return text;
  }
  // Everything below `folder` (the test's folder unless given) with its owner, mode and content
  // (links as their text).
  std::vector<std::string> listing(const fs::path& folder = {}) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder.empty() ? dir.path() : folder)) {
      const fs::path& p = entry.path();
      struct stat st {};
      ::lstat(p.c_str(), &st);
      std::string line = p.string() + " " + std::to_string(st.st_uid) + " " + mode_of(p);
      if (fs::is_symlink(p))
        line += " -> " + fs::read_symlink(p).string();
      else if (fs::is_regular_file(p))
        line += " " + read_file(p);
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A state file is written through a link only when no one else could have made or redirected any
// part of the way: every link of it must be the user's own in a folder only the user (or the
// system) can write, and so must every folder from the link to the file. Otherwise the write fails
// naming the file and the part of the way, and nothing changes anywhere; the check a run makes
// beforehand fails the same way.
TEST(ReplaceStateFile, RefusesWaysOthersCouldRedirect) {
  // As the worker may run: nothing kept from others by the umask.
  const UmaskScope umask_scope(0);
  struct Case {
    const char* name;
    const char* link;   // the state file's link text ("<root>": the test's folder); null: a file
    mode_t state_mode;  // the state folder's mode
    void (*more)(WayFixture& f);  // what else the way needs, or null
    std::string expected;  // after "OSError: Cannot write <file>: "; "" for a write; "*": any folder
  };
  const char* const to_documents = "../documents/notes.json";
  const std::string in_open_folder = "it is a symbolic link in a folder that other users can write";
  const Case cases[] = {
      {"the user's own link to the user's own file", to_documents, 0700, nullptr, ""},
      {"the user's own link, in a state folder its group may read", to_documents, 0750, nullptr, ""},
      {"a link in a state folder everyone can write", to_documents, 0777, nullptr, in_open_folder},
      {"a link in a state folder its group can write", to_documents, 0770, nullptr, in_open_folder},
      {"a link in a sticky state folder everyone can write", to_documents, 01777, nullptr,
       in_open_folder},
      {"a plain file in a state folder everyone can write", nullptr, 0777,
       [](WayFixture& f) { write(f.file, "{}"); },
       "it is in the folder <root>/state, which other users can write (chmod go-w "
       "'<root>/state' mends that)"},
      {"a chain through a link in a folder everyone can write", "../open/hop.json", 0700,
       [](WayFixture& f) { fs::create_symlink("../documents/notes.json", f.open / "hop.json"); },
       "it leads through the symbolic link <root>/open/hop.json, which lies in a folder that other "
       "users can write"},
      {"a link to a file of the user's directly in a folder everyone can write",
       "../open/notes.json", 0700,
       [](WayFixture& f) { write(f.open / "notes.json", R"({"mine": true})"); },
       "it leads through the folder <root>/open, which other users can write"},
      {"a dangling link into a folder everyone can write", "../open/new.json", 0700, nullptr,
       "it leads through the folder <root>/open, which other users can write"},
      {"a way through a folder everyone can write", "../open/private/notes.json", 0700,
       [](WayFixture& f) { make_directories(f.open / "private"); },
       "it leads through the folder <root>/open, which other users can write"},
      {"a link to a folder inside the text, in a folder everyone can write",
       "../open/to-documents/notes.json", 0700,
       [](WayFixture& f) { fs::create_directory_symlink("../documents", f.open / "to-documents"); },
       "it leads through the symbolic link <root>/open/to-documents, which lies in a folder that "
       "other users can write"},
      {"an absolute link text, checked from the root down", "<root>/open/private/notes.json", 0700,
       [](WayFixture& f) { make_directories(f.open / "private"); }, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WayFixture f;
    if (c.link) fs::create_symlink(f.rooted(c.link), f.file);
    if (c.more) c.more(f);
    ASSERT_EQ(::chmod(f.state.c_str(), c.state_mode), 0);
    const std::vector<std::string> before = f.listing();
    const std::string checked = failure_of([&] { check_private_write(f.file); });
    const std::string written = failure_of([&] { replace_state_file(f.file, "{}"); });
    if (c.expected.empty()) {
      EXPECT_EQ(checked, "<no failure>");
      EXPECT_EQ(written, "<no failure>");
      EXPECT_EQ(read_file(f.victim), "{}");
      continue;
    }
    const std::string prefix = "OSError: Cannot write " + f.file.string() + ": ";
    if (c.expected == "*") {
      EXPECT_EQ(written.rfind(prefix + "it leads through the folder ", 0), 0u) << written;
      EXPECT_TRUE(written.ends_with(", which other users can write")) << written;
    } else {
      EXPECT_EQ(written, prefix + f.rooted(c.expected));
    }
    EXPECT_EQ(checked, written);
    EXPECT_EQ(f.listing(), before);  // nothing made, nothing changed, anywhere
  }
}

// The same for parts of the way that belong to another user (only root can make them here).
TEST(ReplaceStateFile, RefusesWaysThroughAnotherUsersPart) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link or folder to another user";
  struct Case {
    const char* name;
    void (*setup)(WayFixture& f);
    std::string expected;  // after "OSError: Cannot write <file>: "
  };
  const Case cases[] = {
      {"another user's link",
       [](WayFixture& f) {
         fs::create_symlink("../documents/notes.json", f.file);
         ASSERT_EQ(::lchown(f.file.c_str(), kOtherUser, kOtherUser), 0);
       },
       "it is a symbolic link owned by another user"},
      {"a link to another user's file in that user's folder",
       [](WayFixture& f) {
         const fs::path theirs = f.dir.path() / "theirs";
         make_directories(theirs);
         ::chmod(theirs.c_str(), 0755);
         write(theirs / "notes.json", R"({"theirs": true})");
         ::chmod((theirs / "notes.json").c_str(), 0644);
         ASSERT_EQ(::chown((theirs / "notes.json").c_str(), kOtherUser, kOtherUser), 0);
         ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
         fs::create_symlink("../theirs/notes.json", f.file);
       },
       "it leads through the folder <root>/theirs, which is owned by another user"},
      {"another user's link to a folder inside the text",
       [](WayFixture& f) {
         make_directories(f.dir.path() / "middle");
         fs::create_directory_symlink("../documents", f.dir.path() / "middle" / "to-documents");
         ASSERT_EQ(::lchown((f.dir.path() / "middle" / "to-documents").c_str(), kOtherUser, kOtherUser), 0);
         fs::create_symlink("../middle/to-documents/notes.json", f.file);
       },
       "it leads through the symbolic link <root>/middle/to-documents, which is owned by another "
       "user"},
      {"a plain file in another user's state folder",
       [](WayFixture& f) {
         write(f.file, "{}");
         ASSERT_EQ(::chown(f.state.c_str(), kOtherUser, kOtherUser), 0);
       },
       "it is in the folder <root>/state, which is owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WayFixture f;
    c.setup(f);
    const std::vector<std::string> before = f.listing();
    const std::string expected = "OSError: Cannot write " + f.file.string() + ": " + f.rooted(c.expected);
    EXPECT_EQ(failure_of([&] { check_private_write(f.file); }), expected);
    EXPECT_EQ(failure_of([&] { replace_state_file(f.file, "{}"); }), expected);
    EXPECT_EQ(f.listing(), before);  // the other user's file keeps its content, mode and place
  }
}

// The user's state folder must be the user's alone to write: one that group or others can write
// (as a worker before folders were made private left it under umask 000) is refused with a way to
// mend it, and left as it is: no lock file is made in it and its mode stays.
TEST(StateLock, RefusesAStateFolderOthersCanWrite) {
  struct Case {
    mode_t mode;
    bool refused;
  };
  for (const Case c : {Case{0777, true}, Case{0770, true}, Case{01777, true}, Case{0755, false},
                       Case{0700, false}}) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(std::string("mode ") + text);
    TemporaryDirectory dir;
    const fs::path state = dir.path() / "state";
    make_directories(state);
    ASSERT_EQ(::chmod(state.c_str(), c.mode), 0);
    const std::string got = failure_of([&] { StateLock lock(state); });
    if (!c.refused) {
      EXPECT_EQ(got, "<no failure>");
      continue;
    }
    EXPECT_EQ(got, "OSError: Cannot use the folder " + state.string() +
                       ": other users can write it (chmod go-w '" + state.string() +
                       "' mends that)");
    EXPECT_FALSE(path_present(state / ".quorvane.lock"));
    EXPECT_EQ(mode_of(state), text);
  }
}

TEST(StateLock, RefusesAnotherUsersStateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TemporaryDirectory dir;
  const fs::path state = dir.path() / "state";
  make_directories(state);
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  EXPECT_EQ(failure_of([&] { StateLock lock(state); }),
            "OSError: Cannot use the folder " + state.string() + ": it is owned by another user");
  EXPECT_FALSE(path_present(state / ".quorvane.lock"));
}

// The state folder's own name, in a folder everyone may add names to (like /tmp, sticky). What
// only the user could have put there is used: the user's own folder, or a link of the user's. A
// link that another user placed there first (to a private folder of the user's, where the worker
// could write) is refused by every step that would use the folder, before anything is made or
// written, as the chain through such a link is.
struct NamedStateFolder {
  const char* name;
  bool root_only;  // needs another user
  // Puts the state folder's name into `open` (a sticky folder everyone can write); `mine` is a
  // private folder of the user's.
  void (*make)(const fs::path& open, const fs::path& mine);
  std::string refused;  // after "<what>: ", with <name> and <open> for those paths; "" when used
};

const std::vector<NamedStateFolder>& named_state_folders() {
  static const std::vector<NamedStateFolder> forms = {
      {"the user's folder", false,
       [](const fs::path& open, const fs::path&) {
         make_directories(open / "x");
       },
       ""},
      {"a link of the user's to a private folder", false,
       [](const fs::path& open, const fs::path& mine) {
         fs::create_directory_symlink(mine, open / "x");
       },
       ""},
      {"another user's link to a private folder of the user's", true,
       [](const fs::path& open, const fs::path& mine) {
         fs::create_directory_symlink(mine, open / "x");
         ASSERT_EQ(::lchown((open / "x").c_str(), 65534, 65534), 0);
       },
       "owned"},
      {"a link of the user's to another user's link there", true,
       [](const fs::path& open, const fs::path& mine) {
         fs::create_directory_symlink(mine, open / "theirs");
         ASSERT_EQ(::lchown((open / "theirs").c_str(), 65534, 65534), 0);
         fs::create_directory_symlink("theirs", open / "x");
       },
       "it leads through the symbolic link <open>/theirs, which is owned by another user"},
  };
  return forms;
}

void expect_state_folder_name_rule(bool root_forms) {
  bool ran = false;
  for (const NamedStateFolder& form : named_state_folders()) {
    if (form.root_only != root_forms) continue;
    SCOPED_TRACE(form.name);
    ran = true;
    TemporaryDirectory dir;
    const fs::path open = dir.path() / "open";
    const fs::path mine = dir.path() / "mine";
    make_directories(open);
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    make_directories(mine);
    form.make(open, mine);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path state = open / "x";
    const auto expect = [&](const std::string& what, const std::string& reason_at_the_name,
                            const std::function<void()>& step) {
      std::string reason = form.refused == "owned" ? reason_at_the_name : form.refused;
      if (const auto at = reason.find("<open>"); at != std::string::npos)
        reason.replace(at, 6, open.string());
      EXPECT_EQ(failure_of(step), form.refused.empty() ? "<no failure>" : "OSError: " + what + reason)
          << what;
    };
    const std::string in_folder = "it is in the folder " + state.string() + ", which is owned by another user";
    expect("Cannot use the folder " + state.string() + ": ", "it is owned by another user",
           [&] { StateLock lock(state); });
    expect("Cannot use the folder " + state.string() + ": ", "it is owned by another user",
           [&] { open_private_folder(state, /*create=*/false); });
    expect("Cannot write " + (state / "a.json").string() + ": ", in_folder,
           [&] { check_private_write(state / "a.json"); });
    expect("Cannot write " + (state / "level-snapshots").string() + ": ", in_folder,
           [&] { check_private_folder(state / "level-snapshots"); });
    expect("Cannot write " + (state / "a.json").string() + ": ", in_folder,
           [&] { replace_state_file(state / "a.json", "{}"); });
    expect("Cannot write " + (state / "level-snapshots").string() + ": ", in_folder,
           [&] { private_folder_at(state / "level-snapshots", /*create=*/true); });
    if (form.refused.empty()) {
      // Used: the writes land where the user's name leads.
      const fs::path lands = fs::is_symlink(state) ? mine : state;
      EXPECT_EQ(read_file(lands / "a.json"), "{}");
      EXPECT_TRUE(is_dir(lands / "level-snapshots"));
    } else {
      // Nothing is made or written where the other user's link leads.
      EXPECT_TRUE(fs::is_empty(mine)) << "the private folder got something";
    }
  }
  EXPECT_TRUE(ran);
}

TEST(StateFolderName, WhatOnlyTheUserCouldPutThereIsUsed) { expect_state_folder_name_rule(false); }

TEST(StateFolderName, AnotherUsersLinkThereIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  expect_state_folder_name_rule(true);
}

// A link the way rule refuses adds no lock: a lock file another user holds where it leads (a
// folder like /tmp) neither makes the state folder's lock wait nor gets company. The write through
// the link is then refused on its own.
TEST(StateLock, NeverWaitsOnOrMakesALockWhereARefusedLinkLeads) {
  WayFixture f;
  fs::create_symlink("../open/notes.json", f.file);
  write(f.open / "notes.json", R"({"mine": true})");
  const int theirs = ::open((f.open / ".quorvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(theirs, 0);
  ASSERT_EQ(::flock(theirs, LOCK_EX), 0);
  const int their_folder = ::open(f.open.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(their_folder, 0);
  ASSERT_EQ(::flock(their_folder, LOCK_EX), 0);
  const std::vector<std::string> before = f.listing(f.open);
  // With the full wait: a lock that waited would end in the time-out's message instead.
  EXPECT_EQ(failure_of([&] {
              StateLock lock(f.state);
              replace_state_file(f.file, "{}");
            }),
            "OSError: Cannot write " + f.file.string() + ": it leads through the folder " +
                f.open.string() + ", which other users can write");
  EXPECT_EQ(f.listing(f.open), before);
  ::close(theirs);
  ::close(their_folder);
}

// Lock order: a link made after the state folder's lock was taken leads into a folder that lock
// does not hold. Waiting for that folder while holding the state folder could deadlock with a
// writer doing the same the other way round, so a busy folder fails the write at once.
TEST(ReplaceStateFile, ALinkMadeAfterTheLockFailsAtOnceWhenItsFolderIsBusy) {
  TemporaryDirectory dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  make_directories(a);
  make_directories(b);
  write(b / "level-details.json", "theirs");
  // Another worker holds its own state folder b until told to stop.
  OtherWorker other([&](OtherWorker& self) {
    StateLock lock(b);
    self.go();
    self.wait_for_go();
    return std::string("done");
  });
  ASSERT_TRUE(other.wait_for_go());
  {
    StateLock lock(a);
    fs::create_symlink("../b/level-details.json", a / "level-details.json");
    EXPECT_EQ(failure_of([&] { replace_state_file(a / "level-details.json", "mine"); }),
              "RuntimeError: Another worker is using the folder " + b.string() +
                  ", which this run had not locked when it began; run again");
  }
  other.go();
  EXPECT_EQ(other.report(), "done");
  EXPECT_EQ(read_file(b / "level-details.json"), "theirs");
}

}  // namespace
}  // namespace qv
