#include "worker/runs/level_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/hashing.h"
#include "worker/core/json.h"
#include "worker/core/testdata/test_support.h"
#include "worker/testing/fake_clock.h"

namespace qv {
namespace {

using testing_support::failure_of;

const WallClock kWall = [] { return 1710000000.25; };

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Value clear_result() {
  return Value::object({{"symbol", "ACME"},
                        {"scope", "https://x/|ACME|pane:p1"},
                        {"pane", Value()},
                        {"removed", 2},
                        {"levels", Value::list()}});
}

TEST(AtomicFile, WritesOnceAcceptsIdenticalRefusesOther) {
  TemporaryDirectory dir;
  const fs::path path = dir.path() / "a" / "b" / "s.json";
  atomic_file(path, "one");
  EXPECT_EQ(read_file(path), "one");
  // Identical bytes: success, and the file is not touched.
  struct utimbuf old_times {1000000000, 1000000000};
  ASSERT_EQ(::utime(path.c_str(), &old_times), 0);
  atomic_file(path, "one");
  // fstatat, not stat: a tool that shifts the clock (libfaketime) shifts stat's times but not
  // what utime set.
  struct stat st {};
  ASSERT_EQ(::fstatat(AT_FDCWD, path.c_str(), &st, 0), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(failure_of([&] { atomic_file(path, "two"); }),
            "ValueError: Snapshot identity conflicts with existing evidence");
  EXPECT_EQ(read_file(path), "one");
  EXPECT_EQ(names_in(path.parent_path()), (std::vector<std::string>{"s.json"}));
  // A failure while writing (the temporary name is too long for the file system) leaves neither
  // the target nor a temporary file.
  const fs::path long_name = dir.path() / (std::string(230, 'x') + ".json");
  EXPECT_EQ(failure_of([&] { atomic_file(long_name, "x"); }).rfind("OSError: [Errno 36]", 0), 0u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a"}));
}

TEST(RecordCompleted, DocumentEncodingAndCapture) {
  TemporaryDirectory dir;
  const fs::path details = dir.path() / "level-details.json";
  Value result = clear_result();
  result.set("note", "Prior high · 03/08 – day’s top");
  result.set("completed_at", 5);  // replaced in place in the archived copy
  result.set("tail", true);
  const Value before = result.deep_copy();
  const Value capture = record_completed(details, result, "clear", kWall, /*enqueue=*/true);
  EXPECT_EQ(result, before);  // the caller's result is not changed by archiving

  const std::string id(capture.at("id").as_string());
  const fs::path file = dir.path() / "level-snapshots" / (id + ".json");
  const std::string bytes = read_file(file);
  EXPECT_EQ(bytes, "{\"version\":1,\"id\":\"" + id +
                       "\",\"producer\":\"quorvane\",\"kind\":\"clear\",\"symbol\":\"ACME\","
                       "\"scope\":\"https://x/|ACME|pane:p1\",\"completed_at\":1710000000.25,"
                       "\"result\":{\"symbol\":\"ACME\",\"scope\":\"https://x/|ACME|pane:p1\","
                       "\"pane\":null,\"removed\":2,\"levels\":[],"
                       "\"note\":\"Prior high · 03/08 – day’s top\",\"completed_at\":1710000000.25,"
                       "\"tail\":true}}");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(json_line(capture), "{\"id\": \"" + id + "\", \"completed_at\": 1710000000.25, " +
                                    "\"sha256\": \"" + sha256_hex(bytes) + "\"}");
  // The queue copy is byte-identical.
  EXPECT_EQ(read_file(dir.path() / "level-outbox" / (id + ".json")), bytes);

  // Without enqueueing only the archive grows; two runs never share a file.
  record_completed(details, result, "clear", kWall, /*enqueue=*/false);
  EXPECT_EQ(names_in(dir.path() / "level-snapshots").size(), 2u);
  EXPECT_EQ(names_in(dir.path() / "level-outbox").size(), 1u);

  // Without a clock of its own a run is stamped by the worker's clock.
  const testing::SimClockAt clock("2024-03-09T11:00:00-05:00");
  const Value stamped_capture = record_completed(details, result, "clear");
  const double stamped = stamped_capture.at("completed_at").as_number();
  EXPECT_GE(stamped, 1710000000.0);
  EXPECT_LT(stamped, 1710000060.0);
}

TEST(RecordCompleted, SizeLimitAndRefusedResults) {
  TemporaryDirectory dir;
  const fs::path details = dir.path() / "run" / "level-details.json";
  // The document's size without padding, measured once in a scratch folder.
  TemporaryDirectory scratch;
  Value padded = clear_result();
  padded.set("pad", "");
  const Value probe = record_completed(scratch.path() / "d.json", padded, "draw", kWall, false);
  const std::uintmax_t base = fs::file_size(scratch.path() / "level-snapshots" /
                                            (std::string(probe.at("id").as_string()) + ".json"));

  padded.set("pad", std::string(MAX_BYTES - base + 1, 'x'));
  EXPECT_EQ(failure_of([&] { record_completed(details, padded, "draw", kWall); }),
            "ValueError: Completed drawing snapshot is too large");
  EXPECT_FALSE(path_present(dir.path() / "run"));

  padded.set("pad", std::string(MAX_BYTES - base, 'x'));
  const Value capture = record_completed(details, padded, "draw", kWall);
  EXPECT_EQ(fs::file_size(dir.path() / "run" / "level-snapshots" /
                          (std::string(capture.at("id").as_string()) + ".json")),
            MAX_BYTES);

  TemporaryDirectory empty;
  const fs::path nowhere = empty.path() / "level-details.json";
  Value nan = clear_result();
  nan.set("price", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(failure_of([&] { record_completed(nowhere, nan, "draw", kWall); }).rfind("ValueError: ", 0),
            0u);
  Value no_scope = clear_result();
  no_scope.as_object().erase("scope");
  EXPECT_EQ(failure_of([&] { record_completed(nowhere, no_scope, "clear", kWall); }),
            "KeyError: 'scope'");
  EXPECT_TRUE(names_in(empty.path()).empty());
}

TEST(PreserveCompleted, ArchivesQueuesAndFlushesByMode) {
  TemporaryDirectory dir;
  const fs::path details = dir.path() / "panel" / "level-details.json";
  const fs::path inbox = dir.path() / "inbox" / "deep";
  struct Case {
    const char* name;
    bool state_dir_set;
    bool research_bridge;
    std::size_t archived, queued, delivered;
  };
  const Case cases[] = {
      // Installed application: archived only, nothing queued or flushed.
      {"state folder set", true, false, 1, 0, 0},
      // Source checkout: archived, queued, and the queue flushed into the inbox (created).
      {"source checkout", false, true, 2, 0, 1},
      // Queued, but a client without the research bridge does not flush.
      {"queued without flush", false, false, 3, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environ env{{"PLEXMOOR_LEVEL_INBOX", inbox.string()}};
    if (c.state_dir_set) env["TARNWICK_STATE_DIR"] = (dir.path() / "panel").string();
    Value result = clear_result();
    preserve_completed(PaneContext{std::nullopt, details, c.research_bridge}, result, "clear",
                       CaptureSettings{&env, dir.path() / "no-volumes", kWall});
    EXPECT_EQ(result.as_object().keys(),
              (std::vector<std::string>{"symbol", "scope", "pane", "removed", "levels",
                                        "research_capture", "completed_at"}));
    EXPECT_EQ(result.at("completed_at"), Value(1710000000.25));
    EXPECT_EQ(result.at("research_capture").at("completed_at"), Value(1710000000.25));
    EXPECT_EQ(names_in(dir.path() / "panel" / "level-snapshots").size(), c.archived);
    EXPECT_EQ(names_in(dir.path() / "panel" / "level-outbox").size(), c.queued);
    EXPECT_EQ(names_in(inbox).size(), c.delivered);
  }
}

TEST(PreserveCompleted, FailuresBecomeTheSnapshotErrorAndNoDetailsPathDoesNothing) {
  TemporaryDirectory dir;
  const Environ env{{"TARNWICK_STATE_DIR", dir.path().string()}};
  const CaptureSettings settings{&env, dir.path() / "no-volumes", kWall};
  Value result = clear_result();
  preserve_completed(PaneContext{dir.path() / "o.json", std::nullopt, true}, result, "clear",
                     settings);
  EXPECT_EQ(result, clear_result());
  EXPECT_TRUE(names_in(dir.path()).empty());

  Value bad = clear_result();
  bad.set("price", std::numeric_limits<double>::infinity());
  const Value before = bad.deep_copy();
  try {
    preserve_completed(PaneContext{std::nullopt, dir.path() / "level-details.json", false}, bad,
                       "draw", settings);
    FAIL() << "no failure";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(), "Chart updated, but its research snapshot could not be saved");
    EXPECT_TRUE(error.cause());
  }
  EXPECT_EQ(bad, before);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Temporary files that killed writers left in the archive and in its queue go when each is next
// written; younger ones may be another writer's at work and stay.
TEST(RecordCompleted, WritingSweepsTheArchiveAndTheQueueOfStaleTemporaryFiles) {
  TemporaryDirectory dir;
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string stale = "0b7e8c6a-5d1f-4e2a-9c3b-7a6d5e4f3a2b.json." + hex + ".tmp";
  const std::string young = "11111111-2222-4333-8444-555555555555.json." + hex + ".tmp";
  const auto now = std::chrono::system_clock::now();
  for (const char* folder : {"level-snapshots", "level-outbox"}) {
    make_directories(dir.path() / folder);
    for (const auto& [name, age] : {std::pair{stale, std::chrono::seconds(7200)},
                                    std::pair{young, std::chrono::seconds(5)}}) {
      const fs::path path = dir.path() / folder / name;
      std::ofstream(path) << "{\"version\":1,";
      const auto when =
          std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
      struct utimbuf times {when, when};
      ASSERT_EQ(::utime(path.c_str(), &times), 0);
    }
  }
  record_completed(dir.path() / "level-details.json", clear_result(), "clear", kWall, true);
  for (const char* folder : {"level-snapshots", "level-outbox"}) {
    SCOPED_TRACE(folder);
    EXPECT_FALSE(path_present(dir.path() / folder / stale));
    EXPECT_TRUE(path_present(dir.path() / folder / young));
    EXPECT_EQ(names_in(dir.path() / folder).size(), 2u);  // the young one and the new document
  }
}

// Before a run changes the chart it checks every state file it will write by the rule the writes
// apply, failing as the write would: the owned-drawings and details files, the archive, its index
// and, only when the run's archive is queued, the outbox. The archive and the queue themselves are
// written by that rule too.
TEST(CheckStateWrites, EveryFileARunWritesIsChecked) {
  struct Case {
    const char* name;
    const char* open;  // the state folder's entry made a folder everyone can write
    bool queued;       // a source checkout: the run's archive is queued
    bool refused;
  };
  const Case cases[] = {
      {"nothing open", nullptr, true, false},
      {"the archive", "level-snapshots", false, true},
      {"the archive's index", "level-snapshots.index", false, true},
      {"the outbox, queued", "level-outbox", true, true},
      {"the outbox, not queued", "level-outbox", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    const fs::path state = dir.path() / "state";
    make_directories(state);
    Environ env;
    if (!c.queued) env["TARNWICK_STATE_DIR"] = state.string();
    const CaptureSettings settings{&env, dir.path() / "no-volumes", kWall};
    const PaneContext context{state / ".quorvane-owned.json", state / "level-details.json", false};
    if (c.open) {
      make_directories(state / c.open);
      ASSERT_EQ(::chmod((state / c.open).c_str(), 0777), 0);
    }
    const std::string expected =
        c.refused ? "OSError: Cannot write " + (state / c.open).string() +
                        ": it is a folder that other users can write"
                  : "<no failure>";
    EXPECT_EQ(failure_of([&] { check_state_writes(context, settings); }), expected);
    if (!c.open || std::string(c.open) == "level-snapshots.index") continue;
    // The write of the archive or queue is refused the same way, and writes nothing there.
    Value result = clear_result();
    const std::string written = failure_of([&] {
      record_completed(*context.details_path, result, "clear", kWall, c.queued);
    });
    if (c.refused) {
      EXPECT_EQ(written, expected);
      EXPECT_TRUE(names_in(state / c.open).empty());
    }
  }
  // The owned-drawings and details files, each a link into a folder everyone can write.
  for (const char* file : {".quorvane-owned.json", "level-details.json"}) {
    SCOPED_TRACE(file);
    TemporaryDirectory dir;
    const fs::path state = dir.path() / "state";
    make_directories(state);
    make_directories(dir.path() / "open");
    ASSERT_EQ(::chmod((dir.path() / "open").c_str(), 01777), 0);
    fs::create_symlink("../open/file.json", state / file);
    EXPECT_EQ(failure_of([&] {
                check_state_writes(
                    PaneContext{state / ".quorvane-owned.json", state / "level-details.json", false});
              }),
              "OSError: Cannot write " + (state / file).string() + ": it leads through the folder " +
                  (dir.path() / "open").string() + ", which other users can write");
  }
}

// A queue of `count` documents named q00.json, q01.json, ... (as in the listing order).
void queue_documents(const fs::path& outbox, int count) {
  make_directories(outbox);
  for (int i = 0; i < count; ++i) {
    char name[32];  // room for any int: the compiler checks the format against the whole range
    std::snprintf(name, sizeof name, "q%02d.json", i);
    replace_file(outbox / name, "{\"n\":" + std::to_string(i) + "}", outbox / "seed.part");
  }
}

// The queue's "*.json" files in the order a flush lists them.
std::vector<fs::path> listing(const fs::path& outbox) {
  std::vector<fs::path> out;
  for (fs::directory_iterator it(outbox), end; it != end; ++it)
    if (it->path().extension() == ".json") out.push_back(it->path());
  return out;
}

TEST(FlushOutbox, MovesAtMostTheLimitCopyingBeforeDeleting) {
  TemporaryDirectory dir;
  const fs::path details = dir.path() / "level-details.json";
  const fs::path outbox = dir.path() / "level-outbox";
  const fs::path inbox = dir.path() / "not" / "yet" / "inbox";
  queue_documents(outbox, 20);
  replace_file(outbox / "x.json.0123.tmp", "partial", outbox / "seed.part");
  EXPECT_EQ(flush_outbox(details, FlushOptions{inbox}), 16);
  EXPECT_EQ(names_in(inbox).size(), 16u);
  EXPECT_EQ(flush_outbox(details, FlushOptions{inbox}), 4);
  EXPECT_EQ(names_in(inbox).size(), 20u);
  EXPECT_EQ(read_file(inbox / "q07.json"), "{\"n\":7}");
  // Only the temporary file is left; it is never listed.
  EXPECT_EQ(names_in(outbox), (std::vector<std::string>{"x.json.0123.tmp"}));
  EXPECT_EQ(flush_outbox(details, FlushOptions{inbox}), 0);
  // A missing queue folder moves nothing.
  EXPECT_EQ(flush_outbox(dir.path() / "elsewhere" / "d.json", FlushOptions{inbox}), 0);
}

TEST(FlushOutbox, OversizedIdenticalAndConflictingFiles) {
  TemporaryDirectory dir;
  const fs::path details = dir.path() / "level-details.json";
  const fs::path outbox = dir.path() / "level-outbox";
  const fs::path inbox = dir.path() / "inbox";
  queue_documents(outbox, 4);
  const std::vector<fs::path> order = listing(outbox);
  // The first listed file is oversized: it stays and still uses a place of the limit.
  fs::resize_file(order[0], MAX_BYTES + 1);
  // The second is already in the inbox with the same bytes: accepted and deleted from the queue.
  make_directories(inbox);
  replace_file(inbox / order[1].filename(), read_file(order[1]), inbox / "seed.part");
  EXPECT_EQ(flush_outbox(details, FlushOptions{inbox, 2}), 1);
  EXPECT_TRUE(path_present(order[0]));
  EXPECT_FALSE(path_present(order[1]));
  EXPECT_FALSE(path_present(inbox / order[0].filename()));
  // The fourth conflicts with an inbox file of other bytes: the third is moved first, then the
  // flush ends with the conflict and the conflicting file stays queued.
  replace_file(inbox / order[3].filename(), "other", inbox / "seed.part");
  EXPECT_EQ(failure_of([&] { flush_outbox(details, FlushOptions{inbox}); }),
            "ValueError: Snapshot identity conflicts with existing evidence");
  EXPECT_FALSE(path_present(order[2]));
  EXPECT_TRUE(path_present(inbox / order[2].filename()));
  EXPECT_TRUE(path_present(order[3]));
  EXPECT_EQ(read_file(inbox / order[3].filename()), "other");
}

TEST(FlushOutbox, NoInboxLeavesTheQueueAlone) {
  TemporaryDirectory dir;
  queue_documents(dir.path() / "level-outbox", 2);
  const Environ env;  // no PLEXMOOR_LEVEL_INBOX, and no volume holds a checkout
  EXPECT_EQ(flush_outbox(dir.path() / "level-details.json",
                         FlushOptions{std::nullopt, 16, &env, dir.path() / "volumes"}),
            0);
  EXPECT_EQ(names_in(dir.path() / "level-outbox").size(), 2u);
}

TEST(PlexmoorInbox, EnvironmentThenTheSingleMarkedCheckoutUnderTheVolumes) {
  TemporaryDirectory dir;
  const fs::path volumes = dir.path() / "Volumes";
  const auto checkout = [&](const std::string& volume, const std::string& user) {
    const fs::path path = volumes / volume / "Users" / user / "development" / "Plexmoor";
    make_directories(path);
    return path;
  };
  const auto mark = [](const fs::path& path) {
    replace_file(path / "AGENTS.md", "#", path / "AGENTS.tmp");
  };
  const fs::path inbox_tail = fs::path("tools/gleamfeed_viewer/private/level-snapshot-inbox");
  const Environ set{{"PLEXMOOR_LEVEL_INBOX", "relative/inbox"}};
  const Environ empty{{"PLEXMOOR_LEVEL_INBOX", ""}};
  const Environ none;

  EXPECT_EQ(plexmoor_inbox(&set, volumes), fs::path("relative/inbox"));  // unchanged, unchecked
  EXPECT_EQ(plexmoor_inbox(&none, volumes), std::nullopt);             // no volumes folder

  // Near misses: the volume name lacks "Hollowmere", the marker is a folder, the marker is missing.
  mark(checkout("Backup", "ann"));
  make_directories(checkout("Hollowmere HD", "bob") / "AGENTS.md");
  checkout("My Hollowmere", "cy");
  EXPECT_EQ(plexmoor_inbox(&empty, volumes), std::nullopt);

  const fs::path good = checkout("Hollowmere", "dee");
  mark(good);
  EXPECT_EQ(plexmoor_inbox(&empty, volumes), good / inbox_tail);
  EXPECT_EQ(plexmoor_inbox(&none, volumes), good / inbox_tail);

  // Two marked checkouts: no inbox, and a flush leaves the queue as it is.
  mark(checkout("My Hollowmere", "cy"));
  EXPECT_EQ(plexmoor_inbox(&none, volumes), std::nullopt);
  queue_documents(dir.path() / "level-outbox", 1);
  EXPECT_EQ(flush_outbox(dir.path() / "level-details.json",
                         FlushOptions{std::nullopt, 16, &none, volumes}),
            0);
  EXPECT_EQ(names_in(dir.path() / "level-outbox").size(), 1u);
}

}  // namespace
}  // namespace qv
