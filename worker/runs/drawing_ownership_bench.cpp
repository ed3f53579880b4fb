// Cost of recognising the system's drawings against archives of 100, 1,000 and 10,000 archived
// Draws of the symbol (about 8 KB each, 0.8 to 82 MB; the archive is never pruned). The pane is
// held in memory, so the figures are the worker's own cost (reading the index and archive files,
// matching), without the page round trips a real pane adds per drawing.
//
//   BM_Recognition/<archived>: a whole recognition of a pane of 200 drawings, 199 of them recorded
//     and one the user's (the archive is consulted for it and has nothing), through the index.
//   BM_ArchiveEvidence/<archived>/<0 scan | 1 index>: the archive part alone for that one drawing,
//     by the full scan every file (the old way) and through the index.
//   BM_ArchiveEvidenceStrayName/<archived>: the archive part through the index when the archive
//     also holds one file whose name is not UTF-8 (such a file must not leave every lookup to
//     the full scan).
// The index is built before timing (the first lookup after an upgrade pays one full read).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "worker/core/files.h"
#include "worker/core/value.h"
#include "worker/runs/archive_index.h"
#include "worker/runs/drawing_ownership.h"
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

  // With `stray`, the last file is named in Latin-1 ("café"), not UTF-8.
  Archive(int runs, bool stray) {
    for (int run = 0; run < runs; ++run) {
      const std::string text = testing::snapshot_text(archived_draw(run));
      bytes += text.size();
      const std::string name =
          stray && run == runs - 1 ? "caf\xe9.json" : "run" + std::to_string(run) + ".json";
      testing::archive_file(details, name, text);
    }
    indexed_archive_files(dir.path(), "ACME", {"warm"});  // builds the index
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

void BM_ArchiveEvidence(benchmark::State& state) {
  Archive& a = archive(static_cast<int>(state.range(0)));
  const bool indexed = state.range(1) != 0;
  const Candidates candidates = {
      {"user", LiveDrawing{"horizontal_line", "mine",
                           Value::list({Value::object({{"time", 1}, {"price", 50.0}})})}}};
  for (auto _ : state) {
    const std::set<std::string> found =
        indexed ? archived_owned_ids(a.details, "ACME", candidates, kPrefix)
                : scan_archived_owned_ids(a.details, "ACME", candidates, kPrefix);
    benchmark::DoNotOptimize(found.size());
  }
  state.counters["archive_MB"] = static_cast<double>(a.bytes) / 1e6;
}
BENCHMARK(BM_ArchiveEvidence)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_ArchiveEvidenceStrayName(benchmark::State& state) {
  Archive& a = archive(static_cast<int>(state.range(0)), /*stray=*/true);
  const Candidates candidates = {
      {"user", LiveDrawing{"horizontal_line", "mine",
                           Value::list({Value::object({{"time", 1}, {"price", 50.0}})})}}};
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
