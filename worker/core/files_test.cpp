/*
 * Tests for the helpers declared in files.h: whole-file reads and their OSError texts, UTF-8
 * checks in read_text, existence checks and path resolution through symbolic links, and the
 * removal done by TemporaryDirectory. Each test makes its own TemporaryDirectory, so every file it
 * writes is gone when the test ends.
 */
#include "worker/core/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

using testing::HasSubstr;

// Writes in binary mode and truncates any earlier content; the stream closes when the function
// returns, so the file is complete before the caller reads it.
void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(FilesTest, ReadFileErrors) {
  TemporaryDirectory dir;
  // The length-taking constructor keeps the NUL byte, which a plain literal would end at, so the
  // read is checked to return every byte.
  put(dir.path() / "a.bin", std::string("x\0y", 3));
  EXPECT_EQ(read_file(dir.path() / "a.bin"), std::string("x\0y", 3));
  try {
    read_file(dir.path() / "missing.json");
    // Reached only when read_file returned instead of throwing.
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    // The whole message is compared: errno text followed by the full path in single quotes.
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + (dir.path() / "missing.json").string() + "'");
  }
  try {
    // Reading the folder itself must fail instead of returning an empty text.
    read_file(dir.path());
    FAIL();
  } catch (const OSError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Is a directory"));
  }
}

TEST(FilesTest, ReadTextChecksUtf8) {
  TemporaryDirectory dir;
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xc2\xb7 \xe2\x80\xa6 \xf0\x9f\x98\x80", true},  // · … 😀
      {"\xff", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xe2\x82", false},          // truncated
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"a\x80", false},             // stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Each case overwrites the same file, since the stream truncates on opening.
    put(dir.path() / "t.txt", c.bytes);
    if (c.valid)
      EXPECT_EQ(read_text(dir.path() / "t.txt"), c.bytes);
    else
      EXPECT_THROW(read_text(dir.path() / "t.txt"), UnicodeDecodeError);
  }
}

TEST(FilesTest, ChecksFollowLinks) {
  TemporaryDirectory dir;
  put(dir.path() / "file", "x");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // The link points at the test folder itself, so paths through dirlink reach the files made
  // above.
  fs::create_directory_symlink(dir.path(), dir.path() / "dirlink");
  EXPECT_TRUE(is_file(dir.path() / "link"));
  EXPECT_FALSE(is_file(dir.path() / "dirlink"));
  EXPECT_TRUE(is_dir(dir.path() / "dirlink"));
  EXPECT_FALSE(path_exists(dir.path() / "dangling"));
  // A dangling link is absent for path_exists but present for path_present.
  EXPECT_TRUE(path_present(dir.path() / "dangling"));
  EXPECT_FALSE(path_present(dir.path() / "absent"));

  // Expected paths are built from the resolved folder, so a link anywhere in the temporary
  // folder's own path cannot break the comparisons.
  const fs::path real = real_path(dir.path());
  EXPECT_EQ(real_path(dir.path() / "dirlink" / "link"), real / "file");
  // new does not exist, and the following ".." removes it, leaving real / x.
  EXPECT_EQ(real_path(dir.path() / "dirlink" / "new" / ".." / "x"), real / "x");
  // A trailing empty part adds a trailing separator, which the result does not keep.
  EXPECT_EQ(real_path(dir.path() / "dirlink" / ""), real);
  EXPECT_TRUE(absolute_path("a/../b").is_absolute());
  EXPECT_EQ(absolute_path("a/../b").filename(), "b");
}

// A ".." after a symbolic link leaves the link's target, not the folder that holds the link; a
// loop or a dangling link is no error, the unresolved rest is kept as written.
TEST(FilesTest, RealPathResolvesEachLinkBeforeTheStepsAfterIt) {
  TemporaryDirectory dir;
  // Resolved first so every expected path below is free of links.
  const fs::path base = real_path(dir.path());
  fs::create_directories(base / "real" / "inner");
  // The target is relative, so it is read against base: link resolves to base/real/inner.
  fs::create_directory_symlink("real/inner", base / "link");
  fs::create_symlink("loop2", base / "loop1");
  fs::create_symlink("loop1", base / "loop2");
  fs::create_symlink("../nowhere/x", base / "dangling");
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"link/..", base / "real"},
      {"link/../other", base / "real" / "other"},
      {"link/./..", base / "real"},
      {"nope/../link", base / "real" / "inner"},
      {"link/../inner/../../link/", base / "real" / "inner"},
      {"loop1/x", base / "loop1" / "x"},
      {"loop1/../y", base / "y"},
      {"dangling/z", base.parent_path() / "nowhere" / "x" / "z"},
  };
  for (const auto& [relative, expected] : cases) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(real_path(base / relative), expected);
  }
}

TEST(FilesTest, TemporaryDirectoryRemovesItsContents) {
  fs::path kept;
  {
    TemporaryDirectory parent;
    fs::path inner;
    {
      // Nested inside parent with its own prefix, to check both constructor arguments.
      TemporaryDirectory dir(parent.path(), ".mcp-install-");
      inner = dir.path();
      EXPECT_EQ(inner.parent_path(), parent.path());
      EXPECT_THAT(inner.filename().string(), testing::StartsWith(".mcp-install-"));
      make_directories(inner / "checkout" / "node_modules");
      put(inner / "checkout" / "node_modules" / "x", "x");
      // After the move, moved owns the folder; both objects are destroyed at the closing brace.
      TemporaryDirectory moved(std::move(dir));
      EXPECT_EQ(moved.path(), inner);
    }
    // Removal includes the nested folders and file written above.
    EXPECT_FALSE(path_present(inner));
    kept = parent.path();
  }
  EXPECT_FALSE(path_present(kept));
}

}  // namespace
}  // namespace qv
