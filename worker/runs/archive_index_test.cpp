#include "worker/runs/archive_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/state_files.h"
#include "worker/runs/archived_draws.h"
#include "worker/runs/drawing_ownership.h"
#include "worker/runs/level_capture.h"
#include "worker/runs/runs_test_support.h"

namespace qv {
namespace {

using testing::archive_file;
using testing::bytes_read;
using testing::clock_ahead;
using testing::draw_snapshot;
using testing::snapshot_text;
using testing::TimesInPlace;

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
        // Answered by the index, not by the scan it falls back to.
        EXPECT_TRUE(indexed_archive_files(archive.details().parent_path(), symbol, {"e1"}))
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

// One change, one update: a stale index catches up by reading only the files it lacks, and drops
// a removed file without rebuilding (which would read every file); a torn append is no reason to
// rebuild either, nor are logs grown by many appends of every length (their committed digests
// must still hold). Counted by the bytes this process reads, with a large file in the archive.
// Every change lies well back when the index looks: a file changed within the guard of the clock
// is read on every lookup until it is not (TimesWithinTheGuardProveNothing).
TEST(ArchiveIndex, CatchingUpReadsOnlyWhatChanged) {
  struct Case {
    const char* name;
    std::function<void(GeneratedArchive&)> change;
    int rounds = 1;  // of a change and a lookup
  };
  const std::vector<Case> cases = {
      {"three files added, a torn append in the names log",
       [](GeneratedArchive& archive) {
         archive.add_files(3);
         std::ofstream(index_folder(archive) / "names", std::ios::binary | std::ios::app)
             << "\"torn";
       }},
      {"one file removed",
       [](GeneratedArchive& archive) {
         fs::remove(archive.details().parent_path() / "level-snapshots" / "f7.json");
       }},
      {"one file added before each of many lookups",
       [](GeneratedArchive& archive) { archive.add_files(1); }, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimesInPlace later(clock_ahead(std::chrono::seconds(10)));
    GeneratedArchive archive(7);
    archive.add_files(50);
    std::string large = snapshot_text(draw_snapshot("ACME", Value::list()));
    large.append(3'000'000, ' ');
    archive_file(archive.details(), "large.json", large);
    const fs::path root = archive.details().parent_path();
    ASSERT_TRUE(indexed_archive_files(root, "ACME", {"e1"}));
    for (int round = 0; round < c.rounds; ++round) {
      c.change(archive);
      const std::uint64_t before = bytes_read();
      ASSERT_TRUE(indexed_archive_files(root, "ACME", {"e1", "e2", "e3"}));
      EXPECT_LT(bytes_read() - before, 1'000'000u) << "round " << round;
    }
    const Candidates candidates = archive.candidates();
    EXPECT_EQ(archived_owned_ids(archive.details(), "ACME", candidates, kPrefix),
              scan_archived_owned_ids(archive.details(), "ACME", candidates, kPrefix));
  }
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

// A file's (device, inode).
using FileId = std::pair<std::uint64_t, std::uint64_t>;

// Shows the archive index, through its stat seam, a file that replaced another under its name
// with the device and inode number of the file it replaced, whatever numbers the file system
// gave: ext4 often hands a freed number to the next new file, tmpfs and btrfs never do. The number
// the replacing file really has is then shown for no other file, and the one the replaced file
// had is shown as a number of its own from then on, so no two files ever show one number. Every
// other file shows what the file system gives. Put in place over the clock and times in place.
class InodesHandedBack {
 public:
  InodesHandedBack() : was_(set_archive_index_times({})) {
    ArchiveIndexTimes times = was_;
    times.file_id = [this](FileId id) { return shown(id); };
    set_archive_index_times(std::move(times));
  }
  ~InodesHandedBack() { set_archive_index_times(std::move(was_)); }
  InodesHandedBack(const InodesHandedBack&) = delete;
  InodesHandedBack& operator=(const InodesHandedBack&) = delete;

  // What the file system gives for `file`.
  static FileId id_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }

  // What the index is shown for a file the file system gives `id`.
  FileId shown(FileId id) const {
    const auto it = shown_.find(id);
    return it == shown_.end() ? id : it->second;
  }

  // `file` replaced the file the file system gave `replaced` under its name: it shows what that
  // file showed.
  void hand_back(const fs::path& file, FileId replaced) {
    const FileId was_shown = shown(replaced);
    shown_[replaced] = {replaced.first, kOwnNumbers | next_++};
    shown_[id_of(file)] = was_shown;
  }

 private:
  // Far above the numbers file systems hand out.
  static constexpr std::uint64_t kOwnNumbers = std::uint64_t{1} << 62;
  ArchiveIndexTimes was_;
  std::map<FileId, FileId> shown_;
  std::uint64_t next_ = 0;
};

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// An archive on a file system that keeps its times in whole seconds, and a clock that the test
// moves: the index sees every time of the archive as the second the clock showed when the change
// was made, and reads the clock as that second and a half. Where a second ends is marked by the
// change time of a file the test writes (the kernel's own clock for file times), so the second a
// change falls in never depends on how fast the test runs.
class SimulatedSeconds {
 public:
  static constexpr std::int64_t kStart = 1'700'000'000;
  // The second of times set before the clock was made (or set back to such a time).
  static constexpr std::int64_t kEarlier = kStart - 1000;

  explicit SimulatedSeconds(const fs::path& folder) : folder_(folder) {
    make_directories(folder_);
    mark(kStart);
  }

  // Moves the clock on: changes made from now on show the new second.
  void advance(std::chrono::seconds by) { mark(second_ + by.count()); }

  // A time of the archive as the index sees it.
  timespec seen(const timespec& t) const {
    std::int64_t second = kEarlier;
    for (const auto& [from, s] : seconds_) {
      if (earlier(t, from)) break;
      second = s;
    }
    return {static_cast<time_t>(second), 0};
  }

 private:
  timespec change_time_of(const std::string& name) {
    const fs::path file = folder_ / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << name;
    // Read as the index reads an archive file's times (fstatat), so a tool that shifts the times
    // some stat calls give (libfaketime shifts stat's, not fstatat's) cannot set the two apart.
    struct stat st {};
    if (::fstatat(AT_FDCWD, file.c_str(), &st, 0) != 0)
      throw std::runtime_error("cannot stat " + file.string());
    return st.st_ctim;
  }

  // The new second begins after every change made so far: at the change time of a file written
  // once the kernel's clock has moved past that of a file written after them.
  void mark(std::int64_t second) {
    const timespec last = change_time_of("last");
    timespec from = change_time_of("mark");
    while (!earlier(last, from)) from = change_time_of("mark");
    seconds_.emplace_back(from, second);
    second_ = second;
  }

  fs::path folder_;
  std::vector<std::pair<timespec, std::int64_t>> seconds_;
  std::int64_t second_ = kStart;
  TimesInPlace times_{ArchiveIndexTimes{
      [this] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(second_) +
                                                     std::chrono::milliseconds(500));
      },
      [this](const timespec& t) { return seen(t); },
      {}}};
};

constexpr std::size_t kFileSize = 1024;

// `text` padded with blanks to kFileSize bytes, so that sizes never tell files apart.
std::string padded(std::string text) {
  EXPECT_LE(text.size(), kFileSize);
  text.resize(kFileSize, ' ');
  return text;
}

// The "*.json" files of `folder` whose archived Draw holds evidence under one of `ids`, of
// `symbol` (or of any symbol without one): what reading every archive file shows.
std::set<std::string> files_holding(const fs::path& folder, const std::vector<std::string>& ids,
                                    const std::optional<std::string>& symbol) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    const std::optional<ArchivedDraw> draw = read_archived_draw(entry.path());
    if (!draw || (symbol && draw->symbol != *symbol)) continue;
    for (const DrawingEvidence& evidence : draw->evidence)
      if (evidence.id.is_string() &&
          std::find(ids.begin(), ids.end(), evidence.id.as_string()) != ids.end())
        out.insert(name);
  }
  return out;
}

std::string listed(const std::set<std::string>& names) {
  std::string out = "{";
  for (const std::string& name : names) out += (out.size() > 1 ? ", " : "") + name;
  return out + "}";
}

// Seeded random changes of the kinds a user's tools make behind the index's back (a restore, a
// sync, a copy back), on a file system that keeps whole-second times: files added and removed,
// deleted and written again under their names, replaced by a temporary renamed over them (once or
// twice), each replacement shown to the index half the time with the inode number of the file it
// replaced (as ext4 often numbers it, and tmpfs and btrfs never do), swapped, and files a lookup
// checks rewritten in place with their size and modification time as they were (in the second
// their key was taken, or once the clock has moved past the guard and a lookup has taken every
// key anew); meanwhile the clock stands, moves a second, past the guard or past the daily check.
// After every step a lookup of one or two ids names exactly the files that reading every archive
// file shows to hold them for its symbol.
TEST(ArchiveIndex, AnswersAsReadingEveryFileThroughRandomChanges) {
  const std::vector<std::string> pool = {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"};
  // What the sweep met, so that the faults it is for could show.
  int inodes_back = 0;           // replacements the index saw with the replaced file's inode
  int same_second_rewrites = 0;  // rewrites in place that left a file's size, times and inode
  int other_id_rewrites = 0;     // rewrites in place that gave a file that held a looked-up id
                                 // another one, of the symbol looked up
  int answers = 0;               // lookups that the archive answers with a file
  for (unsigned seed = 1; seed <= 12; ++seed) {
    TemporaryDirectory dir;
    SimulatedSeconds clock(dir.path() / "clock");
    InodesHandedBack inodes;
    const fs::path folder = dir.path() / "level-snapshots";
    make_directories(folder);
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const auto draw = [](const std::string& symbol, const std::vector<std::string>& ids) {
      Value levels = Value::list();
      for (std::size_t i = 0; i < ids.size(); ++i)
        levels.push_back(testing::line_level(ids[i], "L", 10.0 + static_cast<double>(i)));
      return draw_snapshot(symbol, levels);
    };
    // A Draw of either symbol over up to three ids of the pool; now and then a Clear, or a file
    // cut short as one still being copied in.
    const auto content = [&] {
      std::vector<std::string> ids;
      for (std::size_t i = 0, n = pick(4); i < n; ++i) ids.push_back(pool[pick(pool.size())]);
      Value snapshot = draw(kSymbols[pick(kSymbols.size())], ids);
      switch (pick(10)) {
        case 0: return padded(snapshot_text(snapshot).substr(0, 60));
        case 1: snapshot.set("kind", "clear"); break;
        default: break;
      }
      return padded(snapshot_text(snapshot));
    };
    const auto write = [&](const std::string& name) {
      std::ofstream(folder / name, std::ios::binary) << content();
    };
    const auto stat_of = [&](const std::string& name) {
      struct stat st {};
      EXPECT_EQ(::stat((folder / name).c_str(), &st), 0) << name;
      return st;
    };
    const auto names = [&] {
      std::vector<std::string> out;
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".json") out.push_back(entry.path().filename().string());
      std::sort(out.begin(), out.end());
      return out;
    };
    std::vector<std::string> history;
    // Looks `ids` up for `symbol`; false, with the failure reported, unless the index names
    // exactly the files that hold them.
    const auto agrees = [&](const std::string& symbol, const std::vector<std::string>& ids) {
      std::string looked_up = "look up " + symbol;
      for (const std::string& id : ids) looked_up += " " + id;
      history.push_back(looked_up);
      std::string trail;
      for (std::size_t i = history.size() > 12 ? history.size() - 12 : 0; i < history.size(); ++i)
        trail += "\n  " + history[i];
      const std::optional<std::vector<std::string>> answer =
          indexed_archive_files(dir.path(), symbol, ids);
      if (!answer) {
        ADD_FAILURE() << "seed " << seed << ": the index did not answer" << trail;
        return false;
      }
      const std::set<std::string> named(answer->begin(), answer->end());
      const std::set<std::string> holding = files_holding(folder, ids, symbol);
      if (named != holding || named.size() != answer->size()) {
        ADD_FAILURE() << "seed " << seed << ": the index named " << listed(named) << " ("
                      << answer->size() << " names), reading every file " << listed(holding)
                      << trail;
        return false;
      }
      answers += !holding.empty();
      return true;
    };
    int next = 0;
    for (; next < 8; ++next) write("f" + std::to_string(next) + ".json");
    for (int step = 0; step < 60; ++step) {
      switch (pick(12)) {
        case 0: clock.advance(std::chrono::seconds(1)); history.push_back("+1 s"); break;
        case 1: clock.advance(std::chrono::seconds(3)); history.push_back("+3 s"); break;
        case 2:
          if (pick(4) == 0) {
            clock.advance(kArchiveFullCheckInterval + std::chrono::hours(1));
            history.push_back("+25 h");
          }
          break;
        default: break;
      }
      const std::string symbol = kSymbols[pick(kSymbols.size())];
      std::vector<std::string> ids = {pool[pick(pool.size())]};
      if (pick(2) == 0) {
        const std::string& other = pool[pick(pool.size())];
        if (other != ids[0]) ids.push_back(other);
      }
      const std::vector<std::string> present = names();
      std::size_t op = present.size() < 2 ? 0 : pick(7);
      if (op == 6) {  // in place, a file the lookup checks (one that holds an id of it now)
        const std::set<std::string> checked = files_holding(folder, ids, std::nullopt);
        if (checked.empty()) {
          op = 2;
        } else {
          if (pick(2) == 0) {
            clock.advance(std::chrono::seconds(3));
            history.push_back("+3 s");
            if (!agrees(symbol, ids)) break;
          }
          const std::string name = *std::next(checked.begin(), pick(checked.size()));
          std::vector<std::string> lacking;
          for (const std::string& id : ids)
            if (!files_holding(folder, {id}, std::nullopt).count(name)) lacking.push_back(id);
          std::string text = content();
          if (!lacking.empty() && pick(2) == 0)
            text = padded(snapshot_text(draw(symbol, {lacking[pick(lacking.size())]})));
          history.push_back("rewrite " + name + " in place");
          const struct stat before = stat_of(name);
          const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0) << name;
          ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
          ::close(fd);
          const timespec times[2] = {before.st_atim, before.st_mtim};
          ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0), 0);
          const struct stat after = stat_of(name);
          const auto same = [&](const timespec& a, const timespec& b) {
            return clock.seen(a).tv_sec == clock.seen(b).tv_sec;
          };
          if (after.st_ino == before.st_ino && after.st_size == before.st_size &&
              same(after.st_mtim, before.st_mtim) && same(after.st_ctim, before.st_ctim))
            ++same_second_rewrites;
          if (!lacking.empty() && files_holding(folder, lacking, symbol).count(name))
            ++other_id_rewrites;
        }
      }
      const std::string name = present.empty() ? "" : present[pick(present.size())];
      // Replaces `name` as `change` does; half the time the index is shown the replacing file
      // with the device and inode number of the file it replaced (the file system may have given
      // it that number anyway).
      const auto replace = [&](const std::function<void()>& change) {
        const FileId was = InodesHandedBack::id_of(folder / name);
        const FileId was_shown = inodes.shown(was);
        change();
        if (pick(2) == 0) {
          inodes.hand_back(folder / name, was);
          history.back() += " (handed its old number)";
        }
        if (inodes.shown(InodesHandedBack::id_of(folder / name)) == was_shown)
          ++inodes_back, history.back() += " (its old inode)";
      };
      switch (op) {
        case 0:
          history.push_back("add f" + std::to_string(next) + ".json");
          write("f" + std::to_string(next++) + ".json");
          break;
        case 1:
          history.push_back("remove " + name);
          fs::remove(folder / name);
          break;
        case 2: {
          history.push_back("delete and write again " + name);
          replace([&] {
            fs::remove(folder / name);
            write(name);
          });
          break;
        }
        case 3:
        case 4: {
          const int times = static_cast<int>(op) - 2;
          history.push_back("rename a temporary over " + name + (times == 2 ? " twice" : ""));
          replace([&] {
            for (int i = 0; i < times; ++i) {
              const std::string temporary = "t" + std::to_string(i) + ".tmp";
              write(temporary);
              fs::rename(folder / temporary, folder / name);
            }
          });
          break;
        }
        case 5: {
          std::string other = present[pick(present.size())];
          if (other == name)
            other = present[static_cast<std::size_t>(
                                std::find(present.begin(), present.end(), name) - present.begin() +
                                1) %
                            present.size()];
          history.push_back("swap " + name + " and " + other);
          fs::rename(folder / name, folder / "swap.tmp");
          fs::rename(folder / other, folder / name);
          fs::rename(folder / "swap.tmp", folder / other);
          break;
        }
        default: break;
      }
      if (!agrees(symbol, ids)) break;
    }
  }
  EXPECT_GT(inodes_back, 0) << "no name got its old inode number back";
  EXPECT_GT(same_second_rewrites, 0) << "no rewrite in place kept a file's size, times and inode";
  EXPECT_GT(other_id_rewrites, 0) << "no rewrite in place gave a checked file another id";
  EXPECT_GT(answers, 100) << "too few lookups found a file";
}

// On a file system that keeps 1-second times, a change made in the second that times were read
// leaves them as they were: the folder's times when a file is added, a file's size and times when
// it is rewritten in place with its modification time kept. Times read within the guard of the
// clock prove nothing, so the next lookup looks again: it lists the folder, and reads the file
// again (which the lookup does not check otherwise: the logs name it for x1 only).
TEST(ArchiveIndex, TimesWithinTheGuardProveNothing) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& folder);
    std::vector<std::string> named;  // by the lookup of a1 after the change
  };
  const std::vector<Case> cases = {
      {"a file added in the second the folder's times were read",
       [](const fs::path& folder) {
         std::ofstream(folder / "b.json", std::ios::binary) << draw_of({{"a1", 10.0}});
       },
       {"b.json"}},
      {"a file rewritten in place in the second its key was taken, its size and time kept",
       [](const fs::path& folder) {
         const fs::path a = folder / "a.json";
         struct stat st {};
         ASSERT_EQ(::stat(a.c_str(), &st), 0);
         const std::string text = draw_of({{"a1", 10.0}});
         ASSERT_EQ(text.size(), static_cast<std::size_t>(st.st_size));
         std::ofstream(a, std::ios::binary) << text;
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
       },
       {"a.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    SimulatedSeconds clock(dir.path() / "clock");
    const fs::path details = dir.path() / "level-details.json";
    archive_file(details, "a.json", draw_of({{"x1", 10.0}}));
    ASSERT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}), std::vector<std::string>{});
    c.change(details.parent_path() / "level-snapshots");
    EXPECT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}), c.named);
    clock.advance(std::chrono::seconds(3));
    EXPECT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}), c.named) << "past the guard";
  }
}

// A file whose key was taken within the guard is read on every lookup, but only until a key of
// it is taken well after its last change: from then on the key is trusted and a lookup reads
// nothing. Counted by the bytes this process reads, the file being large.
TEST(ArchiveIndex, AKeyTakenWellAfterTheChangeIsTrusted) {
  TemporaryDirectory dir;
  SimulatedSeconds clock(dir.path() / "clock");
  const fs::path details = dir.path() / "level-details.json";
  std::string large = draw_of({{"x1", 10.0}});
  large.append(3'000'000, ' ');
  archive_file(details, "large.json", large);
  ASSERT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}), std::vector<std::string>{});
  clock.advance(std::chrono::seconds(3));
  ASSERT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}), std::vector<std::string>{});
  const std::uint64_t before = bytes_read();
  for (int lookup = 0; lookup < 3; ++lookup)
    ASSERT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}), std::vector<std::string>{});
  EXPECT_LT(bytes_read() - before, 1'000'000u);
}

// A file replaced under its own name often gets the inode number it had (ext4 hands a freed inode
// to the next new file; tmpfs and btrfs never do): the folder's names and inodes look as they were,
// and only the folder's times and the file's key show the change. Each replacement is shown to the
// index with its old number handed back through the index's stat seam, so that this holds on any
// file system, and with the numbers the file system gave, where the old one may or may not have
// come back: the index must answer right either way. A file renamed away, rewritten and renamed
// back keeps its inode number whatever the file system does. Every time here lies well back when
// the index looks, so no guard makes it read anything again.
TEST(ArchiveIndex, AFileReplacedUnderItsNameWithItsOldInodeNumber) {
  struct Case {
    const char* name;
    void (*replace)(const fs::path& file, const std::string& text);
  };
  const std::vector<Case> cases = {
      {"deleted and written again",
       [](const fs::path& file, const std::string& text) {
         fs::remove(file);
         std::ofstream(file, std::ios::binary) << text;
       }},
      {"a temporary renamed over it twice",
       [](const fs::path& file, const std::string& text) {
         for (const char* temporary : {"first.tmp", "second.tmp"}) {
           std::ofstream(file.parent_path() / temporary, std::ios::binary) << text;
           fs::rename(file.parent_path() / temporary, file);
         }
       }},
      {"deleted and written again while another file was added",
       [](const fs::path& file, const std::string& text) {
         fs::remove(file);
         std::ofstream(file, std::ios::binary) << text;
         std::ofstream(file.parent_path() / "c.json", std::ios::binary) << draw_of({{"c1", 12.0}});
       }},
      {"renamed away, rewritten and renamed back",
       [](const fs::path& file, const std::string& text) {
         const fs::path away = file.parent_path() / "away.tmp";
         fs::rename(file, away);
         std::ofstream(away, std::ios::binary) << text;
         fs::rename(away, file);
       }},
  };
  for (const Case& c : cases)
    for (const bool handed_back : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (handed_back ? ", its old number handed back"
                                                      : ", numbered by the file system"));
      TemporaryDirectory dir;
      const TimesInPlace later(clock_ahead(std::chrono::seconds(10)));
      std::optional<InodesHandedBack> inodes;
      if (handed_back) inodes.emplace();
      const fs::path details = dir.path() / "level-details.json";
      const fs::path a = archive_file(details, "a.json", draw_of({{"x1", 10.0}}));
      archive_file(details, "b.json", draw_of({{"b1", 11.0}}));
      ASSERT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}), std::vector<std::string>{});
      const FileId was = InodesHandedBack::id_of(a);
      c.replace(a, draw_of({{"a1", 10.0}}));
      if (inodes) inodes->hand_back(a, was);
      EXPECT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}),
                std::vector<std::string>{"a.json"});
      EXPECT_EQ(archived_owned_ids(details, "ACME", lines_of({{"a1", 10.0}}), kPrefix),
                std::set<std::string>{"a1"});
    }
}

// A file the lookup checks (the logs name it for one of the ids) that is rewritten, and so read
// again, answers for every id it holds now: here it held the drawing e7 and now holds e0, which
// the logs never named it for. Every time lies well back, so only the lookup's check reads it.
TEST(ArchiveIndex, AFileReadAgainAnswersForEveryIdItHoldsNow) {
  struct Case {
    const char* name;
    std::string before;  // a.json when the index is built
  };
  const std::vector<Case> cases = {
      {"it held e7 of the symbol looked up", draw_of({{"e7", 10.0}})},
      {"it held e7 of another symbol", draw_of({{"e7", 10.0}}, "BOLT")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    const TimesInPlace later(clock_ahead(std::chrono::seconds(10)));
    const fs::path details = dir.path() / "level-details.json";
    archive_file(details, "a.json", c.before);
    archive_file(details, "b.json", draw_of({{"b1", 11.0}}));
    ASSERT_TRUE(indexed_archive_files(dir.path(), "ACME", {"e0", "e7"}));
    archive_file(details, "a.json", draw_of({{"e0", 10.0}}));  // in place: the folder stays
    EXPECT_EQ(indexed_archive_files(dir.path(), "ACME", {"e0", "e7"}),
              std::vector<std::string>{"a.json"});
    EXPECT_EQ(archived_owned_ids(details, "ACME", lines_of({{"e0", 10.0}, {"e7", 10.0}}), kPrefix),
              std::set<std::string>{"e0"});
  }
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
      {"two files of one size and the same whole-second times swapped by renaming",
       [&](const fs::path& details) {
         const fs::path a = archive_file(details, "a.json", draw_of(first));
         const fs::path b = archive_file(details, "b.json", draw_of(second, "BOLT"));
         ASSERT_EQ(fs::file_size(a), fs::file_size(b));
         set_mtime(a, std::chrono::seconds(1600000000));
         set_mtime(b, std::chrono::seconds(1600000000));
       },
       [&](const fs::path& details) {
         // As a restore from a tar archive leaves them: names, sizes and times as they were.
         const fs::path folder = details.parent_path() / "level-snapshots";
         fs::rename(folder / "a.json", folder / "swap");
         fs::rename(folder / "b.json", folder / "a.json");
         fs::rename(folder / "swap", folder / "b.json");
         set_mtime(folder / "a.json", std::chrono::seconds(1600000000));
         set_mtime(folder / "b.json", std::chrono::seconds(1600000000));
       },
       2},
      {"a file the lookup checks rewritten in place with the same size and time",
       [&](const fs::path& details) {
         const fs::path a = archive_file(details, "a.json", draw_of(first, "BOLT"));
         set_mtime(a, std::chrono::seconds(1600000000));
       },
       [&](const fs::path& details) {
         // Its ids were the other symbol's: the lookup checks it, and only its change time tells.
         const fs::path a = details.parent_path() / "level-snapshots" / "a.json";
         const std::string text = draw_of(first);
         ASSERT_EQ(text.size(), fs::file_size(a));
         archive_file(details, "a.json", text);
         set_mtime(a, std::chrono::seconds(1600000000));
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
    EXPECT_TRUE(indexed_archive_files(dir.path(), "ACME", {"a1"})) << "the scan answered";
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
      ++logs;
      EXPECT_EQ(mode(entry.path()), 0600u) << name;
    }
    EXPECT_GE(logs, 3u);
  }
}

// A file rewritten in place leaves its folder's times as they were, and a lookup checks only the
// files the index names for its ids: such a rewrite of another file is found by the full check
// that the first lookup a day makes. The file's key was taken well after its last change (a key
// taken within the guard is no reason to trust the file, which is then read on every lookup).
TEST(ArchiveIndex, TheDailyFullCheckFindsAFileRewrittenInPlace) {
  TemporaryDirectory dir;
  const TimesInPlace later(clock_ahead(std::chrono::seconds(10)));
  const fs::path details = dir.path() / "level-details.json";
  const fs::path a = archive_file(details, "a.json", draw_of({{"x1", 10.0}}));
  set_mtime(a, std::chrono::seconds(1600000000));
  const auto now = archive_index_now();
  ASSERT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}, now), std::vector<std::string>{});
  // Same size, same time; now the Draw of a1.
  const std::string text = draw_of({{"a1", 10.0}});
  ASSERT_EQ(text.size(), fs::file_size(a));
  archive_file(details, "a.json", text);
  set_mtime(a, std::chrono::seconds(1600000000));
  ASSERT_EQ(scan_archived_owned_ids(details, "ACME", lines_of({{"a1", 10.0}}), kPrefix),
            std::set<std::string>{"a1"});
  EXPECT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}, now + kArchiveFullCheckInterval),
            std::vector<std::string>{"a.json"});
}

// The daily full check also clears what killed workers left: index build and put-aside folders in
// the state folder, and temporary state files in the index, once they are an hour old. Younger
// ones may be another worker's at work, and names of another form are not the index's.
TEST(ArchiveIndex, TheFullCheckRemovesWhatKilledWorkersLeft) {
  TemporaryDirectory dir;
  const fs::path details = dir.path() / "level-details.json";
  archive_file(details, "a.json", draw_of({{"a1", 10.0}}));
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(indexed_archive_files(dir.path(), "ACME", {"a1"}, now));
  const fs::path index = dir.path() / std::string(kArchiveIndexFolder);
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "00", std::ios::binary) << "kept\n";
  const std::string hex(32, 'a');
  const std::string build = std::string(kArchiveIndexFolder) + "." + hex + ".tmp";
  struct Leftover {
    fs::path path;
    char kind;  // 'f' file, 'd' folder holding index files, 'l' link to `elsewhere`
    std::chrono::seconds age;
    bool stays;
  };
  const std::vector<Leftover> leftovers = {
      {dir.path() / build, 'd', std::chrono::hours(2), false},
      {dir.path() / (std::string(kArchiveIndexFolder) + "." + std::string(32, 'b') + ".tmp"), 'd',
       std::chrono::minutes(1), true},
      {dir.path() / (std::string(kArchiveIndexFolder) + "." + std::string(32, 'c') + ".tmp"), 'l',
       std::chrono::hours(2), false},
      {dir.path() / (std::string(kArchiveIndexFolder) + "." + hex.substr(1) + ".tmp"), 'd',
       std::chrono::hours(2), true},
      {dir.path() / ("notes." + hex + ".tmp"), 'd', std::chrono::hours(2), true},
      {index / ("state.json." + hex + ".tmp"), 'f', std::chrono::hours(2), false},
      {index / ("state.json." + std::string(32, 'b') + ".tmp"), 'f', std::chrono::minutes(1), true},
  };
  for (const Leftover& l : leftovers) {
    if (l.kind == 'f') std::ofstream(l.path, std::ios::binary) << "{\"version\": 3";
    if (l.kind == 'l') fs::create_symlink(elsewhere, l.path);
    if (l.kind == 'd') {
      fs::create_directory(l.path);
      std::ofstream(l.path / "00", std::ios::binary) << "[\"ACME\"]\n";
      std::ofstream(l.path / "state.json", std::ios::binary) << "{}";
    }
    const auto when =
        std::chrono::duration_cast<std::chrono::seconds>((now - l.age).time_since_epoch());
    const timespec times[2] = {{when.count(), 0}, {when.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, l.path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << l.path;
  }
  EXPECT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}, now + kArchiveFullCheckInterval),
            std::vector<std::string>{"a.json"});
  for (const Leftover& l : leftovers) EXPECT_EQ(path_present(l.path), l.stays) << l.path;
  EXPECT_EQ(read_file(elsewhere / "00"), "kept\n");  // a link is removed, never followed
}

// A rebuild reads the archive without the state folder's lock: another worker can take the lock
// meanwhile (as a Draw would, to archive its run), and the files it adds then are found.
TEST(ArchiveIndex, ARebuildReadsTheArchiveWithoutTheLock) {
  TemporaryDirectory dir;
  const fs::path details = dir.path() / "level-details.json";
  archive_file(details, "a.json", draw_of({{"a1", 10.0}}));
  // An archive file whose reader waits until the test writes it: the rebuild stops there.
  const fs::path fifo = dir.path() / "level-snapshots" / "slow.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::optional<std::vector<std::string>> answer;
  std::atomic<bool> done{false};
  std::thread lookup([&] {
    answer = indexed_archive_files(dir.path(), "ACME", {"a1", "b1"});
    done = true;
  });
  // A writer can open the FIFO without waiting once a reader has opened it.
  int writer = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (writer < 0 && !done && std::chrono::steady_clock::now() < deadline) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (writer < 0) {
    ADD_FAILURE() << "the lookup did not read the archive (within 60 seconds)";
  } else {
    // Another worker's lock, on a descriptor of its own as another process has.
    const int other = ::open((dir.path() / std::string(kStateLockName)).c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the rebuild holds the state folder's lock";
    archive_file(details, "b.json", draw_of({{"b1", 11.0}}));
    ::close(other);
  }
  // The FIFO's content, for this read and any later one, until the lookup is done. A reader that
  // closes just as it is written to makes the write fail, not end the test.
  const std::string text = draw_of({{"c1", 12.0}});
  const auto was = ::signal(SIGPIPE, SIG_IGN);
  while (!done) {
    if (writer < 0) writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    (void)!::write(writer, text.data(), text.size());
    ::close(writer);
    writer = -1;
  }
  lookup.join();
  ::signal(SIGPIPE, was);
  ASSERT_TRUE(answer);
  std::sort(answer->begin(), answer->end());
  EXPECT_EQ(*answer, (std::vector<std::string>{"a.json", "b.json"}));
}

// Under a lock its caller holds (a run's), a lookup never builds the index, which would keep
// every other worker waiting: it answers none and the caller scans. The preparation a run makes
// before it takes the lock builds it.
TEST(ArchiveIndex, UnderTheCallersLockTheIndexIsNotBuilt) {
  TemporaryDirectory dir;
  const fs::path details = dir.path() / "level-details.json";
  archive_file(details, "a.json", draw_of({{"a1", 10.0}}));
  const fs::path index = dir.path() / std::string(kArchiveIndexFolder);
  {
    StateLock lock(dir.path());
    EXPECT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}), std::nullopt);
    prepare_archive_index(dir.path());
    EXPECT_FALSE(path_present(index));
    EXPECT_EQ(archived_owned_ids(details, "ACME", lines_of({{"a1", 10.0}}), kPrefix),
              std::set<std::string>{"a1"});
  }
  prepare_archive_index(dir.path());
  StateLock lock(dir.path());
  EXPECT_EQ(indexed_archive_files(dir.path(), "ACME", {"a1"}), std::vector<std::string>{"a.json"});
}

// The contents and mode of a file, for before-and-after comparisons.
struct FileShape {
  std::string text;
  mode_t mode = 0;
  bool operator==(const FileShape&) const = default;
  friend void PrintTo(const FileShape& shape, std::ostream* out) {
    *out << shape.text.size() << " bytes, mode " << std::oct << shape.mode << std::dec;
  }
};

FileShape shape_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return FileShape{read_file(file), st.st_mode & 07777};
}

// A file of the user's that links in the index lead to (112 bytes, mode 0644).
fs::path make_victim(const fs::path& folder) {
  const fs::path victim = folder / "victim.txt";
  std::ofstream(victim, std::ios::binary) << std::string(111, 'v') << "\n";
  ::chmod(victim.c_str(), 0644);
  return victim;
}

// Gives the index in `folder` the valid state of an empty index (no file covered, every log of
// length 0 with the digest an empty log has), as someone who wants the next lookup to append to
// every log it needs, without reading any first, would write it; and makes every log the state
// lists a link to `victim`.
void empty_index_with_logs_to(const fs::path& folder, const fs::path& victim) {
  Value state = parse_json(read_file(folder / "state.json"));
  Value empty;
  for (const auto& [name, log] : state.at("logs").as_object())
    if (log.at(std::size_t{0}) == Value(0)) empty = log;
  ASSERT_FALSE(empty.is_null());
  std::vector<std::string> logs;
  for (const auto& [name, log] : state.at("logs").as_object())
    logs.emplace_back(std::string_view(name));
  for (const std::string& name : logs) {
    state.at("logs").set(name, empty);
    fs::remove(folder / name);
    fs::create_symlink(victim, folder / name);
  }
  state.set("files", 0);
  state.set("unparsed", Value::list());
  fs::remove(folder / "state.json");
  std::ofstream(folder / "state.json", std::ios::binary) << json_line(state);
}

// After a lookup that met an index someone else could have changed: the lookup answered as the
// scan does, through a fresh index folder of the user's alone with no link in it.
void expect_fresh_private_index(const fs::path& details) {
  const Candidates candidates = lines_of({{"a1", 10.0}, {"b1", 11.0}});
  const std::set<std::string> scanned =
      scan_archived_owned_ids(details, "ACME", candidates, kPrefix);
  EXPECT_EQ(scanned.size(), 2u);
  EXPECT_EQ(archived_owned_ids(details, "ACME", candidates, kPrefix), scanned);
  const fs::path root = details.parent_path();
  EXPECT_TRUE(indexed_archive_files(root, "ACME", {"a1"}));
  const fs::path index = root / std::string(kArchiveIndexFolder);
  struct stat st {};
  ASSERT_EQ(::lstat(index.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& entry : fs::directory_iterator(index))
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
}

// An index folder that someone else could have changed is neither read nor written: its logs may
// lead anywhere. It is put aside and the index is rebuilt in a fresh private folder; what its
// links lead to stays as it was.
TEST(ArchiveIndex, AnIndexOthersCouldHaveChangedIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& index, const fs::path& victim)> spoil;
  };
  const std::vector<Case> cases = {
      {"its logs are links to a file of the user's", empty_index_with_logs_to},
      {"it is a link to a folder elsewhere whose logs are such links",
       [](const fs::path& index, const fs::path& victim) {
         const fs::path elsewhere = index.parent_path() / "elsewhere";
         fs::rename(index, elsewhere);
         empty_index_with_logs_to(elsewhere, victim);
         fs::create_symlink(elsewhere, index);
       }},
      {"group and others can write it (an older worker made it under umask 000)",
       [](const fs::path& index, const fs::path& victim) {
         ::chmod(index.c_str(), 0777);
         empty_index_with_logs_to(index, victim);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    const fs::path details = dir.path() / "level-details.json";
    archive_file(details, "a.json", draw_of({{"a1", 10.0}}));
    ASSERT_TRUE(indexed_archive_files(dir.path(), "ACME", {"a1"}));
    const fs::path victim = make_victim(dir.path());
    const FileShape before = shape_of(victim);
    c.spoil(dir.path() / std::string(kArchiveIndexFolder), victim);
    archive_file(details, "b.json", draw_of({{"b1", 11.0}}));  // the next lookup appends
    expect_fresh_private_index(details);
    EXPECT_EQ(shape_of(victim), before);
  }
}

// As root, the case that needs another user: another user has moved the index aside and put in a
// folder of its own with a valid, empty state whose logs all link to a file of the worker's user
// (as it could in a state folder anyone can write, which a worker made under umask 000). The next
// lookup must leave that file as it was. In a state folder that others can write, which the state
// lock refuses, the lookup uses and makes nothing at all.
TEST(ArchiveIndex, AnotherUsersIndexFolderIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  constexpr uid_t kNobody = 65534;
  TemporaryDirectory dir;
  const fs::path details = dir.path() / "level-details.json";
  archive_file(details, "a.json", draw_of({{"a1", 10.0}}));
  ASSERT_TRUE(indexed_archive_files(dir.path(), "ACME", {"a1"}));
  const fs::path index = dir.path() / std::string(kArchiveIndexFolder);
  const fs::path victim = make_victim(dir.path());
  const FileShape before = shape_of(victim);

  fs::rename(index, dir.path() / "moved-aside");
  ASSERT_EQ(::mkdir(index.c_str(), 0755), 0);
  fs::copy_file(dir.path() / "moved-aside" / "state.json", index / "state.json");
  empty_index_with_logs_to(index, victim);
  for (const auto& entry : fs::directory_iterator(index))
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(index.c_str(), kNobody, kNobody), 0);

  archive_file(details, "b.json", draw_of({{"b1", 11.0}}));  // the next lookup appends
  expect_fresh_private_index(details);
  EXPECT_EQ(shape_of(victim), before);
  // The other user's folder is left whole, aside.
  std::size_t foreign = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == kNobody) {
      ++foreign;
      EXPECT_EQ(std::distance(fs::directory_iterator(entry.path()), fs::directory_iterator()), 258);
    }
  }
  EXPECT_EQ(foreign, 1u);

  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  archive_file(details, "c.json", draw_of({{"c1", 12.0}}));
  const auto contents = testing::folder_contents(dir.path());
  EXPECT_FALSE(indexed_archive_files(dir.path(), "ACME", {"c1"})) << "answered from a folder others can write";
  EXPECT_EQ(testing::folder_contents(dir.path()), contents);
  EXPECT_EQ(shape_of(victim), before);
}

// File times after 2262 (nanoseconds since 1970 no longer fit 64 bits): files and an archive
// folder touched to 2300-01-01 are indexed and checked like any others.
TEST(ArchiveIndex, FileTimesAfter2262) {
  const std::chrono::seconds year_2300(10413792000);
  TemporaryDirectory dir;
  const fs::path details = dir.path() / "level-details.json";
  const fs::path a = archive_file(details, "a.json", draw_of({{"a1", 10.0}}));
  const fs::path b = archive_file(details, "b.json", draw_of({{"b1", 11.0}}, "BOLT"));
  set_mtime(a, year_2300);
  set_mtime(b, year_2300);
  const Candidates candidates = lines_of({{"a1", 10.0}, {"b1", 11.0}, {"c1", 12.0}});
  EXPECT_EQ(archived_owned_ids(details, "ACME", candidates, kPrefix), std::set<std::string>{"a1"});
  // A rewrite a second later, and the archive folder's own times in 2300 too.
  archive_file(details, "b.json", draw_of({{"b1", 11.0}}));
  set_mtime(b, year_2300 + std::chrono::seconds(1));
  set_mtime(dir.path() / "level-snapshots", year_2300);
  EXPECT_EQ(archived_owned_ids(details, "ACME", candidates, kPrefix),
            (std::set<std::string>{"a1", "b1"}));
  archive_file(details, "c.json", draw_of({{"c1", 12.0}}));
  set_mtime(dir.path() / "level-snapshots", year_2300);
  EXPECT_EQ(archived_owned_ids(details, "ACME", candidates, kPrefix),
            (std::set<std::string>{"a1", "b1", "c1"}));
  EXPECT_TRUE(indexed_archive_files(dir.path(), "ACME", {"a1"})) << "the scan answered";
}

}  // namespace
}  // namespace qv
