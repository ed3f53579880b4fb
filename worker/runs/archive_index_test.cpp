#include "worker/runs/archive_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/runs/drawing_ownership.h"
#include "worker/runs/level_capture.h"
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


// A pane of one horizontal line per id, each looking exactly like the archived line of that id.
Candidates lines_of(const std::vector<std::pair<std::string, double>>& lines) {
  Candidates out;
  for (const auto& [id, price] : lines)
    out.emplace_back(id, LiveDrawing{"horizontal_line", "L " + id,
                                     Value::list({Value::object({{"price", price}})})});
  return out;
}

// An archived Draw of `symbol` that drew one line per id, at the prices of lines_of.
std::string draw_of(const std::vector<std::pair<std::string, double>>& lines,
                    const std::string& symbol = "ACME") {
  Value levels = Value::list();
  for (const auto& [id, price] : lines) levels.push_back(testing::line_level(id, "L " + id, price));
  return snapshot_text(draw_snapshot(symbol, levels));
}

void set_mtime(const fs::path& file, std::chrono::seconds since_epoch) {
  const timespec times[2] = {{since_epoch.count(), 0}, {since_epoch.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::chrono::seconds mtime_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return std::chrono::seconds(st.st_mtim.tv_sec);
}

// Archive files whose content changed under a name the index already covers, while their names,
// their count and so the digest of the names stayed the same; and a state whose log table was
// emptied. The index must answer what the full scan answers, and the scan must find something.
TEST(ArchiveIndex, ContentChangedUnderACoveredName) {
  const std::vector<std::pair<std::string, double>> first = {{"a1", 10.0}, {"a2", 11.0}};
  const std::vector<std::pair<std::string, double>> second = {{"b1", 12.0}, {"b2", 13.0}};
  struct Case {
    const char* name;
    // Prepares the archive before the first lookup, then changes it after.
    std::function<void(const fs::path& details)> before, after;
    std::size_t recognised;  // by the full scan, after the change
  };
  const std::vector<Case> cases = {
      {"copied in by hand while a lookup ran, completed afterwards",
       [&](const fs::path& details) {
         archive_file(details, "old.json", draw_of(first));
         // The copy has its full length already (space reserved first), but no content yet.
         const fs::path copy = archive_file(details, "copy.json", std::string(draw_of(second).size(), '\0'));
         set_mtime(copy, std::chrono::seconds(1600000000));
       },
       [&](const fs::path& details) {
         // Same size and, on a coarse clock, the same modification time: only its failed parse
         // tells the index that it must look again.
         const fs::path copy = archive_file(details, "copy.json", draw_of(second));
         set_mtime(copy, std::chrono::seconds(1600000000));
       },
       4},
      {"copied in partly while a lookup ran, completed afterwards",
       [&](const fs::path& details) {
         archive_file(details, "old.json", draw_of(first));
         const std::string text = draw_of(second);
         archive_file(details, "copy.json", text.substr(0, text.size() / 2));
       },
       [&](const fs::path& details) { archive_file(details, "copy.json", draw_of(second)); },
       4},
      {"two files' contents swapped",
       [&](const fs::path& details) {
         const fs::path a = archive_file(details, "a.json", draw_of(first));
         const fs::path b = archive_file(details, "b.json", draw_of(second, "BOLT"));
         ASSERT_EQ(fs::file_size(a), fs::file_size(b));
         set_mtime(a, std::chrono::seconds(1600000000));
         set_mtime(b, std::chrono::seconds(1600000100));
       },
       [&](const fs::path& details) {
         const fs::path folder = details.parent_path() / "level-snapshots";
         fs::rename(folder / "a.json", folder / "swap");
         fs::rename(folder / "b.json", folder / "a.json");
         fs::rename(folder / "swap", folder / "b.json");
       },
       2},
      {"one file rewritten with other content of the same size",
       [&](const fs::path& details) { archive_file(details, "a.json", draw_of(first, "BOLT")); },
       [&](const fs::path& details) {
         // The same Draw for the other symbol, written later: its time differs.
         const fs::path a = details.parent_path() / "level-snapshots" / "a.json";
         const auto was = mtime_of(a);
         const std::string text = draw_of(first);
         ASSERT_EQ(text.size(), fs::file_size(a));
         archive_file(details, "a.json", text);
         set_mtime(a, was + std::chrono::seconds(1));
       },
       2},
      {"a valid state whose log table was emptied",
       [&](const fs::path& details) {
         archive_file(details, "a.json", draw_of(first));
         archive_file(details, "b.json", draw_of(second));
       },
       [&](const fs::path& details) {
         const fs::path state = details.parent_path() / std::string(kArchiveIndexFolder) / "state.json";
         Value document = parse_json(read_file(state));
         document.set("logs", Value::object());
         std::ofstream(state, std::ios::binary | std::ios::trunc) << json_line(document);
       },
       4},
      {"an index left by the older version, which knew no sizes or times",
       [&](const fs::path& details) { archive_file(details, "a.json", draw_of(first, "BOLT")); },
       [&](const fs::path& details) {
         const fs::path folder = details.parent_path() / std::string(kArchiveIndexFolder);
         Value document = parse_json(read_file(folder / "state.json"));
         document.set("version", 1);
         std::ofstream(folder / "state.json", std::ios::binary | std::ios::trunc) << json_line(document);
         const fs::path a = details.parent_path() / "level-snapshots" / "a.json";
         const auto was = mtime_of(a);
         archive_file(details, "a.json", draw_of(first));
         set_mtime(a, was);
       },
       2},
  };
  std::vector<std::pair<std::string, double>> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const Candidates candidates = lines_of(all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    const fs::path details = dir.path() / "level-details.json";
    c.before(details);
    EXPECT_EQ(archived_owned_ids(details, "ACME", candidates, kPrefix),
              scan_archived_owned_ids(details, "ACME", candidates, kPrefix));
    ASSERT_TRUE(path_exists(dir.path() / std::string(kArchiveIndexFolder) / "state.json"));
    c.after(details);
    const std::set<std::string> scanned = scan_archived_owned_ids(details, "ACME", candidates, kPrefix);
    EXPECT_EQ(scanned.size(), c.recognised);
    EXPECT_EQ(archived_owned_ids(details, "ACME", candidates, kPrefix), scanned);
    // Once caught up, the index stays right (and keeps no stale verdict).
    EXPECT_EQ(archived_owned_ids(details, "ACME", candidates, kPrefix), scanned);
  }
}

// An archive file name that is not UTF-8 is indexed like any other: the lookup keeps using the
// index (it does not give up and leave every lookup to the full scan) and finds that file's Draw.
TEST(ArchiveIndex, ANameThatIsNotUtf8IsIndexed) {
  TemporaryDirectory dir;
  const fs::path details = dir.path() / "level-details.json";
  archive_file(details, "plain.json", draw_of({{"p1", 10.0}}));
  const std::string odd = "caf\xe9 \xff.json";  // Latin-1 and a byte that never occurs in UTF-8
  archive_file(details, odd, draw_of({{"o1", 20.0}}));
  const Candidates candidates = lines_of({{"p1", 10.0}, {"o1", 20.0}});
  const std::set<std::string> scanned = scan_archived_owned_ids(details, "ACME", candidates, kPrefix);
  ASSERT_EQ(scanned, (std::set<std::string>{"p1", "o1"}));
  for (const char* stage : {"building the index", "the index current", "after one more file"}) {
    SCOPED_TRACE(stage);
    if (std::string_view(stage) == "after one more file")
      archive_file(details, "caf\xe9 2.json", draw_of({{"o2", 21.0}}));
    EXPECT_EQ(indexed_archive_files(dir.path(), "ACME", {"o1"}), std::vector<std::string>{odd});
    EXPECT_EQ(archived_owned_ids(details, "ACME", candidates, kPrefix), scanned);
  }
}

// The index's folder and logs are private to the user whatever the umask.
TEST(ArchiveIndex, IndexFilesArePrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{0022}, mode_t{0222}}) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mask));
    SCOPED_TRACE(std::string("umask ") + octal);
    TemporaryDirectory dir;
    const fs::path details = dir.path() / "level-details.json";
    archive_file(details, "a.json", draw_of({{"a1", 10.0}}));
    const mode_t was = ::umask(mask);
    const auto lookup = indexed_archive_files(dir.path(), "ACME", {"a1"});
    archive_file(details, "b.json", draw_of({{"b1", 10.0}}));
    const auto again = indexed_archive_files(dir.path(), "ACME", {"b1"});  // appends
    ::umask(was);
    EXPECT_TRUE(lookup && again);
    const fs::path folder = dir.path() / std::string(kArchiveIndexFolder);
    const auto mode = [](const fs::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(folder), 0700u);
    std::size_t logs = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name == "state.json") continue;  // replaced through the core's state-file writer
      ++logs;
      EXPECT_EQ(mode(entry.path()), 0600u) << name;
    }
    EXPECT_GE(logs, 2u);
  }
}

}  // namespace
}  // namespace qv
