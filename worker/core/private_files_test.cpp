#include "worker/core/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

using testing_support::failure_of;
using testing_support::mode_of;
using testing_support::UmaskScope;

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kHex32 = "0123456789abcdef0123456789abcdef";

TEST(TemporaryNames, BuiltAndRecognised) {
  const std::string a = temporary_name("level-details.json");
  const std::string b = temporary_name("level-details.json");
  EXPECT_NE(a, b);  // two writers never share one
  EXPECT_TRUE(a.starts_with("level-details.json."));
  EXPECT_TRUE(is_temporary_name(a));
  struct Case {
    std::string name;
    bool temporary;
  };
  const Case cases[] = {
      {"0b7e8c6a-5d1f-4e2a-9c3b-7a6d5e4f3a2b.json." + kHex32 + ".tmp", true},
      {"x." + kHex32 + ".tmp", true},
      {"." + kHex32 + ".tmp", false},                      // no name before the digits
      {"x." + kHex32.substr(1) + ".tmp", false},           // 31 digits
      {"x.a" + kHex32 + ".tmp", false},                    // 33 digits
      {"x." + std::string(32, 'A') + ".tmp", false},       // upper case is not ours
      {"x." + kHex32 + ".tmpx", false},
      {"x." + kHex32, false},
      {"notes.tmp", false},
      {"level-details.tmp", false},                         // a fixed temporary name
      {"22222222-2222-4333-8444-555555555555.json.0000.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.temporary) << c.name;

  // A temporary name of one name in particular.
  struct Of {
    std::string file_name;
    std::string name;
    bool temporary;
  };
  const Of of[] = {
      {temporary_name("state.json"), "state.json", true},
      {"state.json." + kHex32 + ".tmp", "state.json", true},
      {"state.json." + kHex32 + ".tmp", "state", false},          // another name's
      {"xstate.json." + kHex32 + ".tmp", "state.json", false},
      {"state.json." + kHex32.substr(1) + ".tmp", "state.json", false},
      {"state.json." + std::string(32, 'A') + ".tmp", "state.json", false},
      {"state.json", "state.json", false},
  };
  for (const Of& c : of)
    EXPECT_EQ(is_temporary_name(c.file_name, c.name), c.temporary) << c.file_name << " of " << c.name;
}

TEST(FolderOf, ABareNameLiesInTheCurrentFolder) {
  EXPECT_EQ(folder_of("level-details.json"), fs::path("."));
  EXPECT_EQ(folder_of("state/level-details.json"), fs::path("state"));
  EXPECT_EQ(folder_of("/s/level-details.json"), fs::path("/s"));
}

TEST(PlainWriters, TemporaryNameReplacesTheExtension) {
  EXPECT_EQ(replacement_temp_path("/s/level-details.json"), fs::path("/s/level-details.tmp"));
  EXPECT_EQ(replacement_temp_path("/s/.quorvane-owned.json"), fs::path("/s/.quorvane-owned.tmp"));
  EXPECT_EQ(replacement_temp_path("/s/theme"), fs::path("/s/theme.tmp"));
}

TEST(PlainWriters, ReplaceFileLeavesOnlyTheTarget) {
  TemporaryDirectory dir;
  const fs::path target = dir.path() / "details.json";
  replace_file(target, "first");
  put(dir.path() / "other.json", "keep");
  replace_file(target, "second");
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"details.json", "other.json"}));
}

TEST(PlainWriters, FailedReplacementKeepsTheOldFile) {
  TemporaryDirectory dir;
  const fs::path target = dir.path() / "details.json";
  put(target, "old");
  // The temporary name is taken by a folder: the write fails before anything is renamed.
  fs::create_directory(dir.path() / "details.tmp");
  EXPECT_THROW(replace_file(target, "new"), OSError);
  EXPECT_EQ(read_file(target), "old");

  // The rename fails (a non-empty folder at the target): the temporary file is removed again.
  fs::remove(dir.path() / "details.tmp");
  const fs::path folder = dir.path() / "folder.json";
  fs::create_directories(folder / "inside");
  EXPECT_THROW(replace_file(folder, "new"), OSError);
  EXPECT_TRUE(is_dir(folder / "inside"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"details.json", "folder.json"}));
}

// A link at the temporary name (put there by whoever can write the folder) is replaced, never
// written through: the file it leads to keeps its content.
TEST(PlainWriters, ReplacementNeverWritesThroughALinkAtTheTemporaryName) {
  TemporaryDirectory dir;
  const fs::path target = dir.path() / "details.json";
  put(dir.path() / "victim", "theirs");
  put(target, "old");
  fs::create_symlink(dir.path() / "victim", dir.path() / "details.tmp");
  replace_file(target, "new");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(dir.path() / "victim"), "theirs");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"details.json", "victim"}));
}

TEST(PlainWriters, ExclusiveCreationNeverTakesAnExistingTemporary) {
  TemporaryDirectory dir;
  const fs::path target = dir.path() / "run.json";
  const fs::path temporary = dir.path() / "run.json.abc.tmp";
  create_exclusive_then_rename(target, "{}", temporary);
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_FALSE(path_present(temporary));

  // Another writer's temporary file is neither written nor removed.
  put(temporary, "theirs");
  try {
    create_exclusive_then_rename(target, "mine", temporary);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
  }
  EXPECT_EQ(read_file(temporary), "theirs");
  EXPECT_EQ(read_file(target), "{}");
}

TEST(PlainWriters, MakeDirectories) {
  TemporaryDirectory dir;
  make_directories(dir.path() / "a" / "b" / "c");
  make_directories(dir.path() / "a" / "b" / "c");  // existing is fine
  EXPECT_TRUE(is_dir(dir.path() / "a" / "b" / "c"));
  put(dir.path() / "file", "x");
  EXPECT_THROW(make_directories(dir.path() / "file"), OSError);
  EXPECT_THROW(make_directories(dir.path() / "file" / "sub"), OSError);
}


// Whatever the umask, new folders are 0700 and new files 0600; folders that were there keep their
// modes.
TEST(PrivateFiles, ModesWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    char umask_text[8];
    std::snprintf(umask_text, sizeof umask_text, "%04o", static_cast<unsigned>(mask));
    SCOPED_TRACE(std::string("umask ") + umask_text);
    TemporaryDirectory dir;
    fs::create_directory(dir.path() / "kept");
    ::chmod((dir.path() / "kept").c_str(), 0750);
    {
      const UmaskScope umask_scope(mask);
      make_directories(dir.path() / "kept" / "a" / "b");
      const OpenFolder archive = *private_folder_at(dir.path() / "kept" / "archive", true);
      replace_in_folder(archive, "one.json", "{}");
      create_in_folder(archive, "two.json", "{}");
      { UniqueFd log = open_for_append(archive, "log"); }
      (void)make_folder_in(archive, "fresh");
      replace_file(dir.path() / "plain.json", "{}");
      create_exclusive_then_rename(dir.path() / "once.json", "{}", dir.path() / "once.json.x.tmp");
    }
    EXPECT_EQ(mode_of(dir.path() / "kept"), "0750");
    for (const char* folder : {"kept/a", "kept/a/b", "kept/archive", "kept/archive/fresh"})
      EXPECT_EQ(mode_of(dir.path() / folder), "0700") << folder;
    for (const char* file : {"kept/archive/one.json", "kept/archive/two.json", "kept/archive/log",
                             "plain.json", "once.json"})
      EXPECT_EQ(mode_of(dir.path() / file), "0600") << file;
  }
}

// A folder to write files into, reached through its way: made when missing (on request), and
// refused when it, or a link on the way to it, is open to others. The check alone refuses the
// same way and makes nothing.
TEST(PrivateFolderAt, FoldersOthersCanWriteAreRefused) {
  const UmaskScope umask_scope(0);
  struct Case {
    const char* name;
    void (*make)(const fs::path& state);  // puts "archive" (and what it needs) into the state folder
    std::string expected;                 // after "Cannot write <state>/archive: ", or "" for none
    const char* lands;                    // where the folder is, below the state folder's parent
  };
  const Case cases[] = {
      {"missing: made", [](const fs::path&) {}, "", "state/archive"},
      {"the user's own folder others may read",
       [](const fs::path& s) {
         fs::create_directory(s / "archive");
         ::chmod((s / "archive").c_str(), 0755);
       },
       "", "state/archive"},
      {"a folder everyone can write",
       [](const fs::path& s) {
         fs::create_directory(s / "archive");
         ::chmod((s / "archive").c_str(), 0777);
       },
       "it is a folder that other users can write", ""},
      {"a folder its group can write",
       [](const fs::path& s) {
         fs::create_directory(s / "archive");
         ::chmod((s / "archive").c_str(), 0770);
       },
       "it is a folder that other users can write", ""},
      {"a link to a private folder", [](const fs::path& s) {
         fs::create_directory(s.parent_path() / "kept");
         ::chmod((s.parent_path() / "kept").c_str(), 0700);
         fs::create_directory_symlink("../kept", s / "archive");
       }, "", "kept"},
      {"a link ending in a separator", [](const fs::path& s) {
         fs::create_directory(s.parent_path() / "kept");
         ::chmod((s.parent_path() / "kept").c_str(), 0700);
         fs::create_directory_symlink("../kept/", s / "archive");
       }, "", "kept"},
      {"a link to a folder everyone can write",
       [](const fs::path& s) {
         fs::create_directory(s.parent_path() / "open");
         ::chmod((s.parent_path() / "open").c_str(), 01777);
         fs::create_directory_symlink("../open", s / "archive");
       },
       "it leads through the folder <root>/open, which other users can write", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    const fs::path state = dir.path() / "state";
    make_directories(state);
    c.make(state);
    const fs::path archive = state / "archive";
    std::string expected = c.expected;
    if (const auto at = expected.find("<root>"); at != std::string::npos)
      expected.replace(at, 6, dir.path().string());
    if (!expected.empty()) expected = "OSError: Cannot write " + archive.string() + ": " + expected;
    const bool missing = !path_present(archive);
    EXPECT_EQ(failure_of([&] { check_private_folder(archive); }),
              expected.empty() ? "<no failure>" : expected);
    if (missing) {
      EXPECT_FALSE(path_present(archive));  // the check makes nothing
      EXPECT_FALSE(private_folder_at(archive, false).has_value());
    }
    std::optional<OpenFolder> folder;
    EXPECT_EQ(failure_of([&] { folder = private_folder_at(archive, true); }),
              expected.empty() ? "<no failure>" : expected);
    if (!folder) continue;
    create_in_folder(*folder, "x.json", "{}");
    EXPECT_EQ(read_file(dir.path() / c.lands / "x.json"), "{}");
    if (missing) {
      EXPECT_EQ(mode_of(dir.path() / c.lands), "0700");
    }
  }
  // Something else than a folder there fails as making the folder would.
  TemporaryDirectory dir;
  put(dir.path() / "archive", "x");
  const std::string exists = "OSError: [Errno 17] File exists: '" + (dir.path() / "archive").string() + "'";
  EXPECT_EQ(failure_of([&] { check_private_folder(dir.path() / "archive"); }), exists);
  EXPECT_EQ(failure_of([&] { private_folder_at(dir.path() / "archive", true); }), exists);
}

// A folder of another user's is refused, however the way reaches it.
TEST(PrivateFolderAt, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TemporaryDirectory dir;
  const fs::path state = dir.path() / "state";
  make_directories(state / "archive");
  ASSERT_EQ(::chown((state / "archive").c_str(), 65534, 65534), 0);
  EXPECT_EQ(failure_of([&] { check_private_folder(state / "archive"); }),
            "OSError: Cannot write " + (state / "archive").string() +
                ": it is a folder owned by another user");
  EXPECT_EQ(failure_of([&] { open_private_folder(state / "archive", false); }),
            "OSError: Cannot use the folder " + (state / "archive").string() +
                ": it is owned by another user");
}

// The writers in a checked folder never follow a link at the name they write, and never take over
// a name another writer holds.
TEST(WritingInAFolder, NoWriterFollowsOrTakesOverAName) {
  TemporaryDirectory dir;
  const fs::path victim = dir.path() / "victim";
  put(victim, "theirs");
  ::chmod(victim.c_str(), 0644);
  const fs::path state = dir.path() / "state";
  make_directories(state);
  const OpenFolder folder = open_private_folder(state, false);

  // A leftover link at a fixed temporary name goes; the file it leads to stays.
  fs::create_symlink(victim, state / "details.tmp");
  replace_in_folder(folder, "details.json", "new", "details.tmp");
  EXPECT_EQ(read_file(state / "details.json"), "new");
  EXPECT_EQ(names_in(state), std::vector<std::string>{"details.json"});

  // A link at the name of a new file: refused, nothing written through it.
  fs::create_symlink(victim, state / "log");
  EXPECT_EQ(failure_of([&] { open_for_append(folder, "log"); }),
            "OSError: [Errno 40] Too many levels of symbolic links: '" + (state / "log").string() + "'");
  EXPECT_EQ(failure_of([&] { create_in_folder(folder, "log", "x"); }),
            "OSError: [Errno 17] File exists: '" + (state / "log").string() + "'");
  EXPECT_EQ(failure_of([&] { make_folder_in(folder, "log"); }),
            "OSError: [Errno 17] File exists: '" + (state / "log").string() + "'");
  EXPECT_EQ(read_file(victim), "theirs");
  EXPECT_EQ(mode_of(victim), "0644");
  EXPECT_TRUE(fs::is_symlink(state / "log"));

  // An existing log is opened as it is, private again, and what it holds can be read back (an
  // append may continue what its last bytes began); a folder is not a log.
  put(state / "names", "line\n");
  ::chmod((state / "names").c_str(), 0644);
  {
    UniqueFd log = open_for_append(folder, "names");
    std::string tail(5, '\0');
    ASSERT_EQ(::pread(log.get(), tail.data(), tail.size(), 0), 5);
    EXPECT_EQ(tail, "line\n");
    write_all_at(log.get(), "more", 5, state / "names");
  }
  EXPECT_EQ(read_file(state / "names"), "line\nmore");
  EXPECT_EQ(mode_of(state / "names"), "0600");
  fs::create_directory(state / "sub");
  EXPECT_EQ(failure_of([&] { open_for_append(folder, "sub"); }).rfind("OSError: [Errno 21]", 0), 0u);

  // A pipe at the name is refused at once: opening it for writing alone would wait for a reader.
  ASSERT_EQ(::mkfifo((state / "pipe").c_str(), 0600), 0);
  auto opening = std::async(std::launch::async, [&] {
    return failure_of([&] { open_for_append(folder, "pipe"); });
  });
  if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the open waited for a reader of the pipe";
    UniqueFd reader(::open((state / "pipe").c_str(), O_RDONLY | O_NONBLOCK));  // lets it end
  }
  EXPECT_EQ(opening.get().rfind("OSError: [Errno 22]", 0), 0u);

  // A failed write leaves no temporary file (a non-empty folder at the target).
  fs::create_directory(state / "sub" / "inside");
  EXPECT_THROW(replace_in_folder(folder, "sub", "x"), OSError);
  EXPECT_TRUE(is_dir(state / "sub" / "inside"));
  for (const std::string& name : names_in(state)) EXPECT_FALSE(is_temporary_name(name)) << name;
}

// A log of another user's in a folder of the user's is not written.
TEST(WritingInAFolder, AnotherUsersFileIsNotAppendedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TemporaryDirectory dir;
  const OpenFolder folder = open_private_folder(dir.path(), false);
  put(dir.path() / "00", "theirs");
  ASSERT_EQ(::chown((dir.path() / "00").c_str(), 65534, 65534), 0);
  EXPECT_EQ(failure_of([&] { open_for_append(folder, "00"); }),
            "OSError: Cannot write " + (dir.path() / "00").string() +
                ": it is a file owned by another user");
  EXPECT_EQ(read_file(dir.path() / "00"), "theirs");
}

// Temporary files that killed writers left go with a sweep; younger ones may be another writer's
// at work and stay, as do files of other names and anything that is not a regular file. File
// times far from now count as well: 1970 is old, and 2300 (past where nanoseconds since 1970 fit
// 64 bits) is younger than an hour ago.
TEST(RemoveStaleTemporaries, OnlyOldTemporaryFilesGo) {
  TemporaryDirectory dir;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto ago = [&](std::chrono::seconds age) { return now_seconds - age.count(); };
  struct Leftover {
    std::string name;
    std::int64_t modified;  // seconds since 1970
    char kind;              // 'f' file, 'l' link, 'd' folder
    bool stays;
  };
  const std::vector<Leftover> leftovers = {
      {"0b7e8c6a-5d1f-4e2a-9c3b-7a6d5e4f3a2b.json." + kHex32 + ".tmp", ago(std::chrono::hours(2)),
       'f', false},
      {"level-details.json." + std::string(32, 'f') + ".tmp", ago(std::chrono::hours(24 * 30)), 'f',
       false},
      {"b.json." + std::string(32, '0') + ".tmp", ago(std::chrono::seconds(5)), 'f', true},
      {"c.json." + kHex32 + ".tmp", ago(std::chrono::minutes(59)), 'f', true},
      {"notes.tmp", ago(std::chrono::hours(2)), 'f', true},
      {"d.json.0000.tmp", ago(std::chrono::hours(2)), 'f', true},
      {"d.json", ago(std::chrono::hours(2)), 'f', true},
      {"e.json." + kHex32 + ".tmp", ago(std::chrono::hours(2)), 'l', true},
      {"f.json." + kHex32 + ".tmp", ago(std::chrono::hours(2)), 'd', true},
      {"g.json." + kHex32 + ".tmp", 10413792000, 'f', true},  // 2300-01-01
      {"h.json." + kHex32 + ".tmp", 0, 'f', false},           // 1970-01-01
  };
  put(dir.path() / "target", "kept");
  for (const Leftover& l : leftovers) {
    const fs::path path = dir.path() / l.name;
    if (l.kind == 'f') put(path, "{\"version\":1,");
    if (l.kind == 'd') fs::create_directory(path);
    if (l.kind == 'l') fs::create_symlink("target", path);
    const struct timespec times[2] = {{l.modified, 0}, {l.modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << l.name;
  }
  remove_stale_temporaries(open_private_folder(dir.path(), false), now);
  for (const Leftover& l : leftovers) EXPECT_EQ(path_present(dir.path() / l.name), l.stays) << l.name;
  EXPECT_EQ(read_file(dir.path() / "target"), "kept");
}

}  // namespace
}  // namespace qv
