// Cost of recognising the system's drawings on a busy pane against a grown archive: 200 drawings
// on the pane and 1,000 archived Draws of the symbol in `level-snapshots` (the archive is never
// pruned). The pane is held in memory, so the figures are the worker's own cost (reading and
// parsing archive files, matching), without the page round trips a real pane adds per drawing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "worker/core/files.h"
#include "worker/core/value.h"
#include "worker/runs/drawing_ownership.h"
#include "worker/runs/runs_test_support.h"

namespace qv {
namespace {

using testing::FakePane;

constexpr int kArchived = 1000;
constexpr int kDrawings = 200;
constexpr int kLevelsPerDraw = 24;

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

struct Fixture {
  TemporaryDirectory dir;
  fs::path details = dir.path() / "level-details.json";
  std::uintmax_t archive_bytes = 0;

  Fixture() {
    for (int run = 0; run < kArchived; ++run) {
      const std::string text = testing::snapshot_text(archived_draw(run));
      archive_bytes += text.size();
      testing::archive_file(details, "run" + std::to_string(run) + ".json", text);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// range(0): how many of the 200 drawings are the user's own (never matched, so the whole archive
// is read); the others are lines of archived Draws spread over the archive.
void BM_ManagedDrawingIds(benchmark::State& state) {
  Fixture& f = fixture();
  const int users = static_cast<int>(state.range(0));
  FakePane pane;
  for (int i = 0; i < kDrawings - users; ++i) {
    const int run = (i * 997) % kArchived;
    const int level = i % kLevelsPerDraw;
    pane.line(id_of(run, level), "Prior high · 03/0" + std::to_string(level % 9),
              price_of(run, level));
  }
  for (int i = 0; i < users; ++i) pane.line("user" + std::to_string(i), "mine", 50.0 + i);
  std::size_t found = 0;
  for (auto _ : state) {
    const std::vector<std::string> ids =
        managed_drawing_ids(pane, f.details, "ACME", {}, "[Quorvane] ");
    found = ids.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["own"] = static_cast<double>(found);
  state.counters["archive_MB"] = static_cast<double>(f.archive_bytes) / 1e6;
}
BENCHMARK(BM_ManagedDrawingIds)->Arg(0)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

// Every drawing recorded in the owned-drawings file: the archive is not read.
void BM_ManagedDrawingIdsAllRecorded(benchmark::State& state) {
  Fixture& f = fixture();
  FakePane pane;
  std::vector<std::string> owned;
  for (int i = 0; i < kDrawings; ++i) {
    owned.push_back("e" + std::to_string(i));
    pane.line(owned.back(), "Prior high", 20.0 + i);
  }
  for (auto _ : state) {
    const std::vector<std::string> ids =
        managed_drawing_ids(pane, f.details, "ACME", owned, "[Quorvane] ");
    benchmark::DoNotOptimize(ids.data());
  }
}
BENCHMARK(BM_ManagedDrawingIdsAllRecorded)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
