// Cost of recognising the system's drawings against archives of archived Draws of the symbol
// (about 8 KB each, 8 MB per thousand; the archive is never pruned). The pane is held in memory, so
// the figures are the worker's own cost (reading the index and archive files, matching), without
// the page round trips a real pane adds per drawing.
//
//   BM_Recognition/<archived>: a whole recognition of a pane of 200 drawings, 199 of them recorded
//     and one the user's (the archive is consulted for it and has nothing), through the index.
//   BM_ArchiveLookup/<archived>/<way>: the archive part alone for that one drawing, at 1,000,
//     10,000 and 30,000 archived Draws (and 100,000 with QUORVANE_RUNS_BENCH_100K=1 in the
//     environment: that archive takes about 1 GB of the temporary folder and minutes to write).
//     way 0 "scan": every file read (what recognition does where no index can be kept);
//     way 1 "warm": through the index, nothing changed since the last lookup;
//     way 2 "added": through the index, after one archive file was added behind its back (the
//       lookup must find that file's drawing, which is a candidate too);
//     way 3 "removed": through the index, after one archive file was removed behind its back;
//     way 4 "rebuild": through the index after its state was lost: a full rebuild, then the lookup;
//     way 5 "archived": through the index, after a Draw was archived the usual way (which adds it
//       to the index as it writes it): what every Draw's lookup after an earlier Draw pays;
//     way 6 "replaced": through the index, after one archive file was deleted and written again
//       under its name behind its back, now holding a drawing that is a candidate (the lookup must
//       find it; counter old_inode: the share of files that got their old inode number back).
//   BM_ArchiveEvidenceStrayName/<archived>: the archive part through the index when the archive
//     also holds one file whose name is not UTF-8 (such a file must not leave every lookup to
//     the full scan).
// The index is built before timing, once the archive folder's last change is older than the time
// granularity a lookup allows for (as in a user's archive between Draws). Run one size, e.g.:
//   runs_bench --benchmark_filter='BM_ArchiveLookup/30000/'
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "worker/core/files.h"
#include "worker/core/value.h"
#include "worker/runs/archive_index.h"
#include "worker/runs/drawing_ownership.h"
#include "worker/runs/level_capture.h"
#include "worker/runs/runs_test_support.h"

namespace qv {
namespace {

using testing::FakePane;

constexpr int kDrawings = 200;
constexpr int kLevelsPerDraw = 24;
const std::string kPrefix = "[Quorvane] ";

std::string id_of(int run, int level) {
  return "d" + std::to_string(run) + "-" + std::to_string(level);
}

double price_of(int run, int level) { return 20.0 + run * 0.01 + level * 0.25; }

// An archived Draw shaped like a real one: labelled lines with explanations and styles, and one
// support zone with its marks.
Value archived_draw(int run) {
  Value levels = Value::list();
  for (int l = 0; l < kLevelsPerDraw; ++l) {
    Value level = testing::line_level(id_of(run, l), "Prior high · 03/0" + std::to_string(l % 9),
                                      price_of(run, l));
    level.set("explanation",
              "Sellers stepped in here twice in the last month – the second time the day’s "
              "rally stalled a few cents below it before the close.");
    level.set("style", Value::object({{"color", "#f23645"}, {"width", 2}, {"line_style", 0}}));
    levels.push_back(level);
  }
  Value marks = Value::list();
  for (int m = 0; m < 6; ++m)
    marks.push_back(Value::object(
        {{"shape", "ellipse"},
         {"points", Value::list({Value::object({{"time", 1710000000 + m * 60}, {"price", 21.0}}),
                                 Value::object({{"time", 1710000300 + m * 60}, {"price", 21.5}})})},
         {"text", ""},
         {"overrides", "{\"color\": \"#089981\"}"},
         {"entity_id", "m" + std::to_string(run) + "-" + std::to_string(m)}}));
  levels.push_back(Value::object({{"price", 21.0}, {"kind", "support_hold"}, {"marks", marks}}));
  return testing::draw_snapshot("ACME", levels);
}

struct Archive {
  TemporaryDirectory dir;
  fs::path details = dir.path() / "level-details.json";
  std::uintmax_t bytes = 0;
  int added = 0;     // files the benchmarks added behind the index's back
  int replaced = 0;  // files the benchmarks replaced under their names

  // With `stray`, the last file is named in Latin-1 ("café"), not UTF-8.
  Archive(int runs, bool stray) {
    for (int run = 0; run < runs; ++run) {
      const std::string text = testing::snapshot_text(archived_draw(run));
      bytes += text.size();
      const std::string name =
          stray && run == runs - 1 ? "caf\xe9.json" : "run" + std::to_string(run) + ".json";
      testing::archive_file(details, name, text);
    }
    settle();
    indexed_archive_files(dir.path(), "ACME", {"warm"});  // builds the index
  }

  fs::path folder() const { return dir.path() / "level-snapshots"; }

  // Waits until the archive folder's last change lies further back than the time granularity
  // that makes a lookup list the folder again.
  void settle() const {
    struct stat st {};
    if (::stat(folder().c_str(), &st) != 0) return;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::seconds(3));
    const auto now = std::chrono::system_clock::now();
    if (changed > now) std::this_thread::sleep_for(changed - now);
  }

  // Writes one more archived Draw whose only line is drawing `id`, behind the index's back.
  void add(const std::string& name, const std::string& id) {
    Value levels = Value::list({testing::line_level(id, "Added", 42.5)});
    testing::archive_file(details, name,
                          testing::snapshot_text(testing::draw_snapshot("ACME", levels)));
  }
};

Archive& archive(int runs, bool stray = false) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Archive>> made;
  auto& slot = made[{runs, stray}];
  if (!slot) slot = std::make_unique<Archive>(runs, stray);
  return *slot;
}

void BM_Recognition(benchmark::State& state) {
  Archive& a = archive(static_cast<int>(state.range(0)));
  FakePane pane;
  std::vector<std::string> owned;
  for (int i = 0; i < kDrawings - 1; ++i) {
    owned.push_back("e" + std::to_string(i));
    pane.line(owned.back(), "Prior high", 20.0 + i);
  }
  pane.line("user", "mine", 50.0);
  std::size_t found = 0;
  for (auto _ : state) {
    const std::vector<std::string> ids = managed_drawing_ids(pane, a.details, "ACME", owned, kPrefix);
    found = ids.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["own"] = static_cast<double>(found);
  state.counters["archive_MB"] = static_cast<double>(a.bytes) / 1e6;
}
BENCHMARK(BM_Recognition)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

LiveDrawing user_drawing() {
  return LiveDrawing{"horizontal_line", "mine",
                     Value::list({Value::object({{"time", 1}, {"price", 50.0}})})};
}

void BM_ArchiveLookup(benchmark::State& state) {
  static const char* const ways[] = {"scan",    "warm",     "added",   "removed",
                                     "rebuild", "archived", "replaced"};
  Archive& a = archive(static_cast<int>(state.range(0)));
  const int way = static_cast<int>(state.range(1));
  state.SetLabel(ways[way]);
  const fs::path index = a.dir.path() / std::string(kArchiveIndexFolder);
  Candidates candidates = {{"user", user_drawing()}};
  if (way == 1) {
    a.settle();
    archived_owned_ids(a.details, "ACME", candidates, kPrefix);  // records the settled folder
  }
  int old_inode = 0;
  for (auto _ : state) {
    std::string added;
    if (way >= 2) {
      state.PauseTiming();
      const int n = way == 6 ? a.replaced++ : a.added++;
      if (way == 2) {
        added = "added-" + std::to_string(n);
        a.add(added + ".json", added);
        candidates = {{"user", user_drawing()},
                      {added, LiveDrawing{"horizontal_line", "Added",
                                          Value::list({Value::object({{"price", 42.5}})})}}};
      } else if (way == 3) {
        const std::string name = "removed-" + std::to_string(n) + ".json";
        a.add(name, "removed-" + std::to_string(n));
        archived_owned_ids(a.details, "ACME", candidates, kPrefix);  // indexed first
        fs::remove(a.folder() / name);
      } else if (way == 4) {
        fs::remove(index / "state.json");
      } else if (way == 6) {
        const fs::path file = a.folder() / ("run" + std::to_string(n) + ".json");
        struct stat st {};
        const ino_t was = ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
        fs::remove(file);
        added = "replaced-" + std::to_string(n);
        a.add(file.filename().string(), added);
        old_inode += ::stat(file.c_str(), &st) == 0 && st.st_ino == was;
        candidates = {{"user", user_drawing()},
                      {added, LiveDrawing{"horizontal_line", "Added",
                                          Value::list({Value::object({{"price", 42.5}})})}}};
      } else {
        const Value level = testing::line_level("archived-" + std::to_string(n), "A", 1.0);
        const Value result = Value::object(
            {{"symbol", "ACME"}, {"scope", "s"}, {"levels", Value::list({level})}});
        record_completed(a.details, result, "draw", system_wall_seconds, false);
      }
      state.ResumeTiming();
    }
    const std::set<std::string> found =
        way == 0 ? scan_archived_owned_ids(a.details, "ACME", candidates, kPrefix)
                 : archived_owned_ids(a.details, "ACME", candidates, kPrefix);
    if (!added.empty() && !found.count(added)) {
      state.SkipWithError("the added file's drawing was not found");
      break;
    }
    benchmark::DoNotOptimize(found.size());
  }
  state.counters["archive_MB"] = static_cast<double>(a.bytes) / 1e6;
  if (way == 6)
    state.counters["old_inode"] =
        static_cast<double>(old_inode) / static_cast<double>(std::max<benchmark::IterationCount>(
                                             state.iterations(), 1));
}

void lookup_sizes(benchmark::internal::Benchmark* b) {
  std::vector<std::int64_t> sizes = {1000, 10000, 30000};
  if (const char* large = std::getenv("QUORVANE_RUNS_BENCH_100K"); large && *large == '1')
    sizes.push_back(100000);
  for (const std::int64_t size : sizes)
    for (std::int64_t way = 0; way < 7; ++way) b->Args({size, way});
}
BENCHMARK(BM_ArchiveLookup)->Apply(lookup_sizes)->Unit(benchmark::kMillisecond);

void BM_ArchiveEvidenceStrayName(benchmark::State& state) {
  Archive& a = archive(static_cast<int>(state.range(0)), /*stray=*/true);
  const Candidates candidates = {{"user", user_drawing()}};
  for (auto _ : state) {
    const std::set<std::string> found = archived_owned_ids(a.details, "ACME", candidates, kPrefix);
    benchmark::DoNotOptimize(found.size());
  }
  state.counters["archive_MB"] = static_cast<double>(a.bytes) / 1e6;
}
BENCHMARK(BM_ArchiveEvidenceStrayName)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Every drawing recorded in the owned-drawings file: the archive is not consulted.
void BM_RecognitionAllRecorded(benchmark::State& state) {
  Archive& a = archive(1000);
  FakePane pane;
  std::vector<std::string> owned;
  for (int i = 0; i < kDrawings; ++i) {
    owned.push_back("e" + std::to_string(i));
    pane.line(owned.back(), "Prior high", 20.0 + i);
  }
  for (auto _ : state) {
    const std::vector<std::string> ids = managed_drawing_ids(pane, a.details, "ACME", owned, kPrefix);
    benchmark::DoNotOptimize(ids.data());
  }
}
BENCHMARK(BM_RecognitionAllRecorded)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
