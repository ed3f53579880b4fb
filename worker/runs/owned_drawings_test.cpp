/*
 * Tests the owned-drawings functions on four things: the exact stored bytes, writes through a
 * symbolic link, every read failure message, and the entry rules of record_drawn, settle_drawn and
 * forget_removed. File tests work inside a TemporaryDirectory. The expected bytes come from a
 * fixture under the test data folder.
 */
#include "worker/runs/owned_drawings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

using testing_support::failure_of;
using Ids = std::vector<std::string>;

// The test data folder is located from the compile-time QUORVANE_TEST_DIR.
const std::string kTestData = std::string(QUORVANE_TEST_DIR) + "/testdata/";
const std::string kChartKey = "https://www.tradingview.com/chart/abc/|ACME";
// The scope extends the chart key, so the two keys differ and settle_drawn's chart-key pruning
// applies.
const std::string kScope = kChartKey + "|pane:p1";

// forget_removed drops e2 from the scope and the chart key. The third key has a non-ASCII
// character to exercise escaping and keeps its list.
TEST(OwnedDrawings, StoredFormByteForByte) {
  TemporaryDirectory dir;
  const fs::path path = dir.path() / ".quorvane-owned.json";
  const Value owned = Value::object({{kScope, Value::list({"e1", "e2", "e3"})},
                                     {kChartKey, Value::list({"e2"})},
                                     {"other é|pane", Value::list({"x"})}});
  // The shallow copy is edited, so owned itself stays unchanged.
  Value changed = owned.shallow_copy();
  forget_removed(changed, kScope, kChartKey, "e2");
  write_owned(path, changed);
  EXPECT_EQ(read_file(path), read_file(kTestData + "owned_expected.json"));
  EXPECT_FALSE(path_present(dir.path() / ".quorvane-owned.tmp"));
  // Reading the written file back must give the same document.
  EXPECT_EQ(read_owned(path), changed);
  // A missing folder is made, the user's alone (a fresh bundle has no folder for the file).
  write_owned(dir.path() / "gone" / "o.json", changed);
  EXPECT_EQ(read_file(dir.path() / "gone" / "o.json"), read_file(kTestData + "owned_expected.json"));
  EXPECT_EQ(testing_support::mode_of(dir.path() / "gone"), "0700");
}

// An owned-drawings file that is a link stays one: each rewrite goes to the file it leads to.
TEST(OwnedDrawings, LinkedFileStaysALink) {
  TemporaryDirectory dir;
  const fs::path real = dir.path() / "kept" / "owned-real.json";
  const fs::path link = dir.path() / ".quorvane-owned.json";
  make_directories(real.parent_path());
  write_owned(real, Value::object({{kScope, Value::list({"e1"})}}));
  // The link target is relative to the link's own folder, so it resolves to the real file.
  fs::create_symlink(fs::relative(real, link.parent_path()), link);
  Value owned = read_owned(link);
  record_drawn(owned, kScope, owned_ids(owned, kScope), {"e2"});
  write_owned(link, owned);
  // After the write the link must still be a link, the new list must be readable through the real
  // path, and neither folder may keep a temporary file.
  EXPECT_TRUE(fs::is_symlink(link));
  const Value stored = read_owned(real);
  EXPECT_EQ(stored.at(kScope), Value::list({"e1", "e2"}));
  EXPECT_FALSE(path_present(dir.path() / "kept" / "owned-real.tmp"));
  EXPECT_FALSE(path_present(dir.path() / ".quorvane-owned.tmp"));
}

TEST(OwnedDrawings, ReadingTable) {
  TemporaryDirectory dir;
  const fs::path path = dir.path() / ".quorvane-owned.json";
  const std::string p = path.string();
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string expected;
  };
  // Each case gives file content (nullptr for no file) and the expected line: the document as
  // json_line prints it, or the error as error_report_line formats it.
  const Case cases[] = {
      {"missing file", nullptr, "{}"},
      {"lists of ids", R"({"b": ["1", "2"], "a": []})", R"({"b": ["1", "2"], "a": []})"},
      {"empty file", "",
       "JSONDecodeError: " + p +
           " is not valid JSON: parse error at line 1, column 1: syntax error while parsing value "
           "- unexpected end of input; expected '[', '{', or a literal"},
      {"an open brace only", "{",
       "JSONDecodeError: " + p +
           " is not valid JSON: parse error at line 1, column 2: syntax error while parsing object "
           "key - unexpected end of input; expected string literal"},
      {"a list at the top", R"(["e1"])", "ValueError: " + p + " must hold a JSON object, not a list"},
      {"a text where a list of ids belongs", R"({"k": "e1"})",
       "ValueError: " + p + " must hold a list of drawing ids under \"k\", not a text"},
      {"an object where a list of ids belongs", R"({"k": {}})",
       "ValueError: " + p + " must hold a list of drawing ids under \"k\", not an object"},
      {"a number among the ids", R"({"k": ["e1", 7]})",
       "ValueError: " + p + " must hold only text drawing ids under \"k\", not an integer"},
      {"null among the ids", R"({"k": [null]})",
       "ValueError: " + p + " must hold only text drawing ids under \"k\", not null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before each case so the missing-file case starts with no file; seed.tmp
    // is the temporary name for writing the content.
    fs::remove(path);
    if (c.content) replace_file(path, c.content, dir.path() / "seed.tmp");
    std::string got;
    try {
      got = json_line(read_owned(path));
    } catch (const std::exception& error) {
      got = error_report_line(error);
    }
    EXPECT_EQ(got, c.expected);
    // A failed read must leave the file's bytes exactly as seeded.
    if (c.content) {
      EXPECT_EQ(read_file(path), c.content);
    }
  }
  // No ownership path: nothing is read.
  EXPECT_EQ(json_line(read_owned(std::nullopt)), "{}");
}

TEST(OwnedDrawings, DrawAndClearEntryRules) {
  // Draw: while drawing, old ids then new ids, each once; after replacing, only the new ids, and
  // the older chart key loses the replaced ids (another pane's id stays).
  Value owned = Value::object({{"other", Value::list({"o1"})},
                               {kChartKey, Value::list({"a", "b", "far"})},
                               {kScope, Value::list({"a", "a"})}});
  // Old a, a, b then n1: the duplicate a is dropped, giving a, b, n1; the scope's earlier a, a is
  // replaced, not merged.
  record_drawn(owned, kScope, {"a", "a", "b"}, {"n1"});
  EXPECT_EQ(owned_ids(owned, kScope), (Ids{"a", "b", "n1"}));
  record_drawn(owned, kScope, {"a", "b"}, {"n1", "n2"});
  EXPECT_EQ(owned_ids(owned, kScope), (Ids{"a", "b", "n1", "n2"}));
  // Settling leaves only n1, n2 under the scope and prunes a and b from the chart key, keeping
  // far; other keeps o1.
  settle_drawn(owned, kScope, kChartKey, {"a", "b"}, {"n1", "n2"});
  EXPECT_EQ(json_line(owned), json_line(Value::object({{"other", Value::list({"o1"})},
                                                       {kChartKey, Value::list({"far"})},
                                                       {kScope, Value::list({"n1", "n2"})}})));
  // A pane without pane information: the scope is the chart key, and no pruning happens.
  Value single = Value::object({{kChartKey, Value::list({"a"})}});
  // With the scope equal to the chart key only the replacement happens.
  settle_drawn(single, kChartKey, kChartKey, {"a"}, {"n"});
  EXPECT_EQ(owned_ids(single, kChartKey), (Ids{"n"}));
  // A new scope is appended last.
  Value fresh = Value::object({{"other", Value::list()}});
  record_drawn(fresh, kScope, {}, {"n"});
  // keys() lists insertion order, so the new scope follows other.
  EXPECT_EQ(fresh.as_object().keys(), (Ids{"other", kScope}));

  // Clear: every occurrence leaves both keys; emptied lists stay; other keys are untouched.
  Value cleared = Value::object({{kScope, Value::list({"x", "y", "x"})},
                                 {kChartKey, Value::list({"x"})},
                                 {"other", Value::list({"x"})}});
  // Both occurrences of x leave the scope, the chart key's list becomes empty but stays, and other
  // still holds x.
  forget_removed(cleared, kScope, kChartKey, "x");
  EXPECT_EQ(json_line(cleared), json_line(Value::object({{kScope, Value::list({"y"})},
                                                         {kChartKey, Value::list()},
                                                         {"other", Value::list({"x"})}})));
  // Keys that are absent are not created.
  Value none = Value::object();
  forget_removed(none, kScope, kChartKey, "x");
  EXPECT_EQ(json_line(none), "{}");
}

TEST(OwnedDrawings, StateFolderIsTheDetailsFolderFirst) {
  // The first field is the owned-drawings path and the second the details path; the details folder
  // is chosen when both are given.
  EXPECT_EQ(state_folder(PaneContext{fs::path("/a/worker/o.json"), fs::path("/s/d.json"), true}),
            fs::path("/s"));
  EXPECT_EQ(state_folder(PaneContext{fs::path("/a/worker/o.json"), std::nullopt, false}),
            fs::path("/a/worker"));
  EXPECT_EQ(state_folder(PaneContext{}), std::nullopt);
}

}  // namespace
}  // namespace qv
