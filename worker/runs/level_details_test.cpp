#include "worker/runs/level_details.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/state_files.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

using testing_support::failure_of;

const std::string kTestData = std::string(QUORVANE_TEST_DIR) + "/testdata/";
const std::string kAcme = "https://www.tradingview.com/chart/abc/|ACME|pane:p1";
const std::string kBolt = "https://www.tradingview.com/chart/abc/|BOLT|pane:p2";
const std::string kCove = "https://www.tradingview.com/chart/abc/|COVE|pane:p3";

Value acme_result() {
  return Value::object(
      {{"symbol", "ACME"},
       {"levels", Value::list({Value::object(
                      {{"price", 101.25},
                       {"label", "Prior high · 03/08"},
                       {"explanation", "Sellers stepped in – twice, at the day’s top."},
                       {"entity_ids", Value::list()}})})},
       {"completed_at", 1710000000.5}});
}

Value bolt_result() {
  return Value::object({{"symbol", "BOLT"}, {"levels", Value::list()}, {"note", Value::object()}});
}

TEST(SaveDetails, StoredFormByteForByteAndReadBack) {
  TemporaryDirectory dir;
  // The state folder does not exist yet: the first write creates it.
  const fs::path path = dir.path() / "state" / "panel" / "level-details.json";
  save_details(path, kAcme, Value::object({{"symbol", "placeholder"}}));
  save_details(path, kBolt, bolt_result());
  // Storing under a scope already present keeps its place.
  save_details(path, kAcme, acme_result());
  EXPECT_EQ(read_file(path), read_file(kTestData + "details_expected.json"));
  EXPECT_FALSE(path_present(dir.path() / "state" / "panel" / "level-details.tmp"));
  // Escaped texts read back as the same texts.
  const Value back = read_details(path);
  EXPECT_EQ(back.at(kAcme), acme_result());
}

// A details file that is a link stays one and its target gets each new document; a dangling link
// reads as no file and the first write creates its target.
TEST(SaveDetails, LinkedFileStaysALink) {
  TemporaryDirectory dir;
  const fs::path state = dir.path() / "state";
  const fs::path kept = dir.path() / "kept";
  make_directories(state);
  make_directories(kept);
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path real = kept / (std::string(c.target_exists ? "a" : "b") + "-details.json");
    const fs::path link = state / (std::string(c.target_exists ? "a" : "b") + "-level-details.json");
    if (c.target_exists) save_details(real, kBolt, bolt_result());
    fs::create_symlink(fs::relative(real, state), link);
    save_details(link, kAcme, acme_result());
    EXPECT_TRUE(fs::is_symlink(link));
    const Value back = read_details(real);
    EXPECT_EQ(back.contains(kBolt), c.target_exists);
    EXPECT_EQ(back.at(kAcme), acme_result());
    EXPECT_EQ(read_details(link), back);
  }
}

TEST(SaveDetails, DeletingScopes) {
  TemporaryDirectory dir;
  const fs::path path = dir.path() / "level-details.json";
  // From a missing file: an empty object and nothing else.
  save_details(path, kAcme, std::nullopt);
  EXPECT_EQ(read_file(path), "{}");
  save_details(path, kAcme, acme_result());
  save_details(path, kBolt, bolt_result());
  const std::string both = read_file(path);
  // A scope that is not there: the same entries again.
  save_details(path, kCove, std::nullopt);
  EXPECT_EQ(read_file(path), both);
  save_details(path, kAcme, std::nullopt);
  EXPECT_EQ(json_line(read_details(path)), json_line(Value::object({{kBolt, bolt_result()}})));
  // A scope stored again after its deletion goes last.
  save_details(path, kAcme, acme_result());
  const Value details = read_details(path);
  EXPECT_EQ(details.as_object().keys(), (std::vector<std::string>{kBolt, kAcme}));
}

TEST(SaveDetails, UnusableFileFailsNamingItAndStaysUnchanged) {
  TemporaryDirectory dir;
  const fs::path path = dir.path() / "level-details.json";
  struct Case {
    const char* name;
    const char* content;
    std::string failure;
  };
  const Case cases[] = {
      {"a list", "[1, 2]", "ValueError: " + path.string() + " must hold a JSON object, not a list"},
      {"a text", "\"x\"", "ValueError: " + path.string() + " must hold a JSON object, not a text"},
      {"not JSON", "{\"a\": ",
       "JSONDecodeError: " + path.string() +
           " is not valid JSON: parse error at line 1, column 7: syntax error while parsing value "
           "- unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replace_file(path, c.content, dir.path() / "seed.tmp");
    EXPECT_EQ(failure_of([&] { save_details(path, kAcme, acme_result()); }), c.failure);
    EXPECT_EQ(failure_of([&] { save_details(path, kAcme, std::nullopt); }), c.failure);
    EXPECT_EQ(read_file(path), c.content);
  }
}

// Several worker processes storing at once: each waits for the state folder's lock, so every
// entry survives (without the lock the later rename of an overlapping write drops the other's).
TEST(SaveDetails, ConcurrentProcessesLoseNoEntry) {
  TemporaryDirectory dir;
  const fs::path path = dir.path() / "level-details.json";
  constexpr int kProcesses = 4;
  constexpr int kEntries = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 0;
      try {
        for (int i = 0; i < kEntries; ++i)
          save_details(path, "scope " + std::to_string(p) + "/" + std::to_string(i),
                       Value::object({{"symbol", "ACME"}, {"n", i}}));
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Value details = read_details(path);
  EXPECT_EQ(details.size(), static_cast<std::size_t>(kProcesses * kEntries));
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kEntries; ++i)
      EXPECT_TRUE(details.contains("scope " + std::to_string(p) + "/" + std::to_string(i)));
}

}  // namespace
}  // namespace qv
