#include "worker/runs/archive_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/runs/drawing_ownership.h"
#include "worker/runs/runs_test_support.h"

namespace qv {
namespace {

using testing::archive_file;
using testing::draw_snapshot;
using testing::snapshot_text;

const std::string kPrefix = "[Quorvane] ";
const std::vector<std::string> kSymbols = {"ACME", "BOLT"};
constexpr int kIds = 60;

// Generated archives: archived Draws of two symbols over a small pool of entity ids (so ids repeat
// across files), with lines, marks of every shape, prefixed texts, and the files recognition must
// pass over (Clears, other versions and producers, a result of another symbol, broken JSON, a file
// that breaks partway). The pane's drawings copy archived evidence, some of it moved or relabelled.
class GeneratedArchive {
 public:
  explicit GeneratedArchive(unsigned seed) : random_(seed) {}

  const fs::path& details() const { return details_; }

  void add_files(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(next_++) + ".json";
      archive_file(details_, name, file_text());
    }
  }

  void remove_files(int count) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(details_.parent_path() / "level-snapshots"))
      files.push_back(entry.path());
    for (int i = 0; i < count && !files.empty(); ++i) {
      const std::size_t at = pick(files.size());
      fs::remove(files[at]);
      files.erase(files.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  // Candidates: one drawing per pool id, looking like some archived evidence of it (or not).
  Candidates candidates() {
    Candidates out;
    for (int i = 0; i < kIds; ++i) {
      const std::string id = "e" + std::to_string(i);
      std::vector<const Piece*> pieces;
      for (const Piece& p : pieces_)
        if (p.id == id) pieces.push_back(&p);
      LiveDrawing live{"horizontal_line", "mine", Value::list({Value::object({{"price", 1.0}})})};
      if (!pieces.empty() && pick(5) != 0) {
        const Piece& p = *pieces[pick(pieces.size())];
        live = LiveDrawing{p.shape, p.text, p.points.deep_copy()};
        switch (pick(5)) {
          case 0: live.text = kPrefix + *live.text; break;  // prefix on the chart: still a match
          case 1: live.text = *live.text + "!"; break;      // relabelled: no match
          case 2:
            if (live.points.size() > 0)
              live.points.at(std::size_t{0}).set("price", 7777.0);  // moved: no match
            break;
          default: break;
        }
      }
      out.emplace_back(id, std::move(live));
    }
    return out;
  }

 private:
  struct Piece {
    std::string id, shape, text;
    Value points;
  };

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  std::string any_id() { return "e" + std::to_string(pick(kIds)); }
  double price() { return 10.0 + static_cast<double>(pick(400)) * 0.25; }
  Value point() { return Value::object({{"time", 1710000000}, {"price", price()}}); }

  Value level() {
    if (pick(3) == 0) {
      const std::string id = any_id();
      const std::string label = "L" + std::to_string(pick(4));
      const double p = price();
      if (symbol_ok_) pieces_.push_back({id, "horizontal_line", label, Value::list({Value::object({{"price", p}})})});
      return testing::line_level(id, label, p);
    }
    static const char* const shapes[] = {"horizontal_line", "rectangle", "ellipse", "text",
                                         "trend_line"};
    Value marks = Value::list();
    const std::size_t count = 1 + pick(3);
    for (std::size_t m = 0; m < count; ++m) {
      const std::string id = any_id();
      const std::string shape = shapes[pick(5)];
      const std::string text = pick(2) ? "" : "T" + std::to_string(pick(3));
      Value points = Value::list();
      for (std::size_t k = 0, n = 1 + pick(2); k < n; ++k) points.push_back(point());
      Value mark = Value::object({{"shape", shape}, {"points", points}, {"text", text}});
      if (pick(8) != 0) mark.set("entity_id", id);
      if (symbol_ok_ && mark.contains("entity_id")) pieces_.push_back({id, shape, text, points});
      marks.push_back(mark);
    }
    return Value::object({{"price", price()}, {"kind", "support_zone"}, {"marks", marks}});
  }

  std::string file_text() {
    const std::string symbol = kSymbols[pick(kSymbols.size())];
    const std::size_t kind = pick(12);
    symbol_ok_ = kind < 8;  // evidence a scan would use (the partial file's first levels too)
    Value levels = Value::list();
    for (std::size_t l = 0, n = 1 + pick(5); l < n; ++l) levels.push_back(level());
    Value snapshot = draw_snapshot(symbol, levels);
    switch (kind) {
      case 8: snapshot.set("kind", "clear"); break;
      case 9: snapshot.set("producer", "someone"); break;
      case 10: snapshot.at("result").set("symbol", "ZETA"); break;
      case 11: return "{\"version\": 1, \"producer\": \"quorvane\", \"kind\": \"draw\"";
      default: break;
    }
    if (kind == 7) {
      // Breaks after its levels: what came before counts, the rest of the file does not.
      levels.push_back(Value::object({{"marks", 7}}));
      levels.push_back(testing::line_level(any_id(), "never", 1.0));
    }
    return snapshot_text(snapshot);
  }

  TemporaryDirectory dir_;
  fs::path details_ = dir_.path() / "level-details.json";
  std::mt19937 random_;
  std::vector<Piece> pieces_;
  bool symbol_ok_ = true;
  int next_ = 0;
};

fs::path index_folder(const GeneratedArchive& archive) {
  return archive.details().parent_path() / std::string(kArchiveIndexFolder);
}

// Same bytes, other contents: what a disk error or a foreign writer leaves.
void scramble(const fs::path& file) {
  std::string text = read_file(file);
  for (char& c : text) c = c == 'x' ? 'y' : 'x';
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The index answers exactly what a scan of every archive file answers, through every state the
// index can be found in: missing, current, stale (files added behind its back, files removed),
// corrupt (state, evidence logs, names log), with a torn append, and missing again.
TEST(ArchiveIndex, SameAnswersAsTheFullScan) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    GeneratedArchive archive(seed);
    archive.add_files(120);
    Candidates candidates = archive.candidates();
    std::size_t matched = 0;
    const auto compare = [&](const char* stage) {
      SCOPED_TRACE(stage);
      for (const std::string& symbol : kSymbols) {
        const std::set<std::string> scanned =
            scan_archived_owned_ids(archive.details(), symbol, candidates, kPrefix);
        EXPECT_EQ(archived_owned_ids(archive.details(), symbol, candidates, kPrefix), scanned)
            << symbol;
        matched += scanned.size();
      }
    };
    compare("no index yet");
    ASSERT_TRUE(path_exists(index_folder(archive) / "state.json"));
    compare("current");
    archive.add_files(15);
    candidates = archive.candidates();
    compare("stale: files added without the index");
    archive.remove_files(10);
    compare("stale: files removed");
    std::ofstream(index_folder(archive) / "state.json", std::ios::trunc) << "{\"version\": 1, \"fi";
    compare("corrupt state");
    for (const auto& entry : fs::directory_iterator(index_folder(archive)))
      if (entry.path().filename().string().size() == 2) scramble(entry.path());
    compare("corrupt evidence logs");
    scramble(index_folder(archive) / "names");
    archive.add_files(5);
    candidates = archive.candidates();
    compare("corrupt names log");
    for (const auto& entry : fs::directory_iterator(index_folder(archive)))
      if (entry.path().filename().string().size() == 2)
        std::ofstream(entry.path(), std::ios::binary | std::ios::app) << "[\"ACME\",\"e1\",\"f0.js";
    compare("torn appends");
    fs::remove_all(index_folder(archive));
    compare("missing index");
    EXPECT_GT(matched, 40u) << "the generated pane matches too little to show anything";
  }
}

// A stale index catches up by reading only the files it lacks; a torn append is no reason to
// rebuild. Counted by the bytes this process reads.
TEST(ArchiveIndex, CatchingUpReadsOnlyTheNewFiles) {
  GeneratedArchive archive(7);
  archive.add_files(50);
  std::string large = snapshot_text(draw_snapshot("ACME", Value::list()));
  large.append(3'000'000, ' ');
  archive_file(archive.details(), "large.json", large);
  const fs::path root = archive.details().parent_path();
  ASSERT_TRUE(indexed_archive_files(root, "ACME", {"e1"}));
  const auto bytes_read = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
      if (key == "rchar:") return value;
    return std::uint64_t{0};
  };
  archive.add_files(3);
  std::ofstream(index_folder(archive) / "names", std::ios::binary | std::ios::app) << "\"torn";
  const std::uint64_t before = bytes_read();
  ASSERT_TRUE(indexed_archive_files(root, "ACME", {"e1", "e2"}));
  EXPECT_LT(bytes_read() - before, 1'000'000u);
}

TEST(ArchiveIndex, AnEmptyOrMissingArchiveCreatesNoIndex) {
  TemporaryDirectory dir;
  EXPECT_EQ(indexed_archive_files(dir.path(), "ACME", {"e1"}), std::vector<std::string>{});
  make_directories(dir.path() / "level-snapshots");
  EXPECT_EQ(indexed_archive_files(dir.path(), "ACME", {"e1"}), std::vector<std::string>{});
  EXPECT_FALSE(path_present(dir.path() / std::string(kArchiveIndexFolder)));
}

}  // namespace
}  // namespace qv
