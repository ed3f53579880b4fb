// Test support of the runs folder: a chart pane held in memory that answers the tools the
// recognition and the Clear use, and writers of archived Draw snapshots.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "worker/core/chart_client.h"
#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/uuid.h"
#include "worker/core/testdata/test_support.h"
#include "worker/core/value.h"
#include "worker/runs/archive_index.h"

namespace qv::testing {

class FakePane : public ChartClient {
 public:
  struct Drawing {
    std::string id;
    std::string name;
    Value properties;
    Value points;
  };

  std::string symbol = "ACME";
  std::string url = "https://www.tradingview.com/chart/abc/";
  std::vector<Drawing> drawings;
  // The n-th removal (1-based) answers {"removed": false} and leaves the drawing; 0: none.
  int refuse_removal = 0;
  // Ids the page noted as made by a worker (draw_noted answers those still on the pane).
  std::vector<std::string> noted;

  // A horizontal line labelled `text` at `price`.
  void line(const std::string& id, const std::string& text, Value price) {
    drawings.push_back({id, "horizontal_line", Value::object({{"text", text}}),
                        Value::list({Value::object({{"time", 1710000000}, {"price", price}})})});
  }

  Value call(std::string_view name, const Value& arguments) override {
    calls_.push_back(std::string(name) + " " + json_line(arguments));
    if (name == "chart_get_state")
      return Value::object({{"symbol", symbol}, {"resolution", "D"}, {"chartType", 1}});
    if (name == "ui_evaluate") return Value::object({{"result", url}});
    if (name == "draw_list") {
      Value shapes = Value::list();
      for (const Drawing& d : drawings)
        shapes.push_back(Value::object({{"id", d.id}, {"name", d.name}}));
      return Value::object({{"shapes", shapes}});
    }
    if (name == "draw_noted") {
      Value ids = Value::list();
      for (const std::string& id : noted)
        for (const Drawing& d : drawings)
          if (d.id == id) ids.push_back(id);
      return Value::object({{"ids", ids}});
    }
    const std::string id(arguments.at("entity_id").as_string());
    if (name == "draw_get_properties") {
      for (const Drawing& d : drawings)
        if (d.id == id) return Value::object({{"properties", d.properties}, {"points", d.points}});
      throw RuntimeError("There is no shape with id " + id);
    }
    if (name == "draw_remove_one") {
      if (++removals_ == refuse_removal) return Value::object({{"removed", false}});
      std::erase_if(drawings, [&](const Drawing& d) { return d.id == id; });
      return Value::object({{"removed", true}});
    }
    throw RuntimeError("FakePane has no tool " + std::string(name));
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const Drawing& d : drawings) out.push_back(d.id);
    return out;
  }
  const std::vector<std::string>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }

 private:
  std::vector<std::string> calls_;
  int removals_ = 0;
};

// An archived Draw of `symbol` holding `levels`, as the archive stores it (compact JSON).
inline Value draw_snapshot(const std::string& symbol, const Value& levels) {
  const std::string id = uuid4();
  return Value::object(
      {{"version", 1},
       {"id", id},
       {"producer", "quorvane"},
       {"kind", "draw"},
       {"symbol", symbol},
       {"scope", "https://www.tradingview.com/chart/abc/|" + symbol + "|pane:p1"},
       {"completed_at", 1710000000.5},
       {"result", Value::object({{"symbol", symbol}, {"levels", levels}})}});
}

inline std::string snapshot_text(const Value& snapshot) {
  return to_json(snapshot, {JsonLayout::Compact, false, false});
}

// Writes `text` as `name` in the archive folder beside `details_path`.
inline fs::path archive_file(const fs::path& details_path, const std::string& name,
                             const std::string& text) {
  const fs::path folder = details_path.parent_path() / "level-snapshots";
  make_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << text;
  return folder / name;
}

// Details files a run cannot rewrite, in the forms they take on a user's disk: each writes itself
// at `path` (the link form also writes its target beside it).
struct BadDetailsForm {
  const char* name;
  void (*write)(const fs::path& path);
};

inline const std::vector<BadDetailsForm>& bad_details_forms() {
  static const std::vector<BadDetailsForm> forms = {
      {"truncated",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << "{\n  \"https://x|ACME\": {\n    \"symbol\": \"AC";
       }},
      {"binary",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\xff\xfe", 12);
       }},
      {"a list", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "[{\"symbol\": 1}]"; }},
      {"empty", [](const fs::path& p) { std::ofstream(p, std::ios::binary); }},
      {"a link to bad JSON",
       [](const fs::path& p) {
         const fs::path target = p.parent_path() / "details-elsewhere.json";
         std::ofstream(target, std::ios::binary) << "{";
         fs::create_symlink(target.filename(), p);
       }},
  };
  return forms;
}

// Another local user, for the link forms only root can make.
inline constexpr uid_t kOtherUser = 65534;

// State files that are symbolic links another local user could redirect, in the forms a run must
// refuse before it changes the chart. Each makes `file`, a state file in the state folder `state`,
// such a link, its content (or "{}" when there was none) moved to where the link leads, all within
// the state folder so that the way never passes anything else. `reason` is the refusal's reason,
// "<state>" standing for the state folder.
struct RedirectableLink {
  const char* name;
  bool needs_root;  // it gives a file, folder or link to another user
  void (*make)(const fs::path& state, const fs::path& file);
  const char* reason;
};

// `file`'s content, and `file` gone.
inline std::string take_content(const fs::path& file) {
  std::string content = "{}";
  if (fs::is_regular_file(file)) {
    std::ifstream in(file, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::remove(file);
  return content;
}

inline void put_file(const fs::path& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// `file`'s content moved into the private folder "mine" of the state folder; the new file's name
// there relative to the state folder.
inline fs::path move_to_private_folder(const fs::path& state, const fs::path& file) {
  const std::string content = take_content(file);
  fs::create_directory(state / "mine");
  ::chmod((state / "mine").c_str(), 0700);
  put_file(state / "mine" / file.filename(), content, 0600);
  return fs::path("mine") / file.filename();
}

// A folder of the test's own that everyone can write, like /tmp.
inline fs::path open_folder(const fs::path& state) {
  const fs::path open = state / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 01777);
  return open;
}

inline const std::vector<RedirectableLink>& redirectable_links() {
  static const std::vector<RedirectableLink> forms = {
      {"a link owned by another user", true,
       [](const fs::path& state, const fs::path& file) {
         fs::create_symlink(move_to_private_folder(state, file), file);
         if (::lchown(file.c_str(), kOtherUser, kOtherUser) != 0) throw std::runtime_error("lchown");
       },
       "it is a symbolic link owned by another user"},
      {"a chain through a link in a folder everyone can write", false,
       [](const fs::path& state, const fs::path& file) {
         const fs::path mine = move_to_private_folder(state, file);
         const fs::path hop = open_folder(state) / ("hop-" + file.filename().string());
         fs::create_symlink(".." / mine, hop);
         fs::create_symlink(fs::path("open") / hop.filename(), file);
       },
       "it leads through the symbolic link <state>/open/hop-<name>, which lies in a folder that "
       "other users can write"},
      {"a link to another user's file in that user's folder", true,
       [](const fs::path& state, const fs::path& file) {
         const std::string content = take_content(file);
         const fs::path theirs = state / "theirs";
         fs::create_directory(theirs);
         ::chmod(theirs.c_str(), 0755);
         put_file(theirs / file.filename(), content, 0644);
         if (::chown((theirs / file.filename()).c_str(), kOtherUser, kOtherUser) != 0 ||
             ::chown(theirs.c_str(), kOtherUser, kOtherUser) != 0)
           throw std::runtime_error("chown");
         fs::create_symlink(fs::path("theirs") / file.filename(), file);
       },
       "it leads through the folder <state>/theirs, which is owned by another user"},
      {"a link to a file of the user's directly in a folder everyone can write", false,
       [](const fs::path& state, const fs::path& file) {
         const std::string content = take_content(file);
         put_file(open_folder(state) / file.filename(), content, 0600);
         fs::create_symlink(fs::path("open") / file.filename(), file);
       },
       "it leads through the folder <state>/open, which other users can write"},
  };
  return forms;
}

// The refusal a run gives for `form` made of `file` in `state`.
inline std::string redirect_refusal(const RedirectableLink& form, const fs::path& state,
                                    const fs::path& file) {
  std::string reason = form.reason;
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<state>", state.string()},
                                    {"<name>", file.filename().string()}})
    for (auto at = reason.find(mark); at != std::string::npos; at = reason.find(mark))
      reason.replace(at, mark.size(), value);
  return "OSError: Cannot write " + file.string() + ": " + reason;
}

// A state folder name in a folder everyone can add names to (like /tmp, sticky), taken first by
// another user (uid 65534, so only root can make it) with a symbolic link of theirs to a private
// folder of the user's, where the worker could write: `state` is the name the run is given.
struct PlacedStateFolder {
  TemporaryDirectory dir;
  fs::path open = dir.path() / "open";
  fs::path mine = dir.path() / "mine";
  fs::path state = open / "x";

  PlacedStateFolder() {
    fs::create_directory(open);
    ::chmod(open.c_str(), 01777);
    fs::create_directory(mine);
    ::chmod(mine.c_str(), 0700);
    fs::create_directory_symlink(mine, state);
    if (::lchown(state.c_str(), 65534, 65534) != 0)
      throw std::runtime_error("cannot give the link to another user");
  }

  // What a run refuses it with.
  std::string refusal() const {
    return "OSError: Cannot use the folder " + state.string() + ": it is owned by another user";
  }
  // Every entry below the test's folder (the link's target included), to show that nothing was
  // made or changed anywhere.
  std::vector<std::string> everything() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      out.push_back(entry.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The lock files below the state folder `state` other than its own.
inline std::vector<std::string> stray_lock_files(const fs::path& state) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(state))
    if (entry.path().filename() == ".quorvane.lock" && entry.path().parent_path() != state)
      out.push_back(entry.path().string());
  return out;
}

// Every entry below `folder` as "<relative name> <owner> <mode>" (links not followed; the state
// folder's lock file left out), for before-and-after comparisons of what else than content changed.
inline std::vector<std::string> owners_and_modes(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == ".quorvane.lock") continue;
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out.push_back(entry.path().lexically_relative(folder).string() + " " +
                  std::to_string(st.st_uid) + " " + testing_support::mode_of(entry.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `run_one(form, file name)` for every form of redirectable_links() that needs root exactly
// when `root_forms`, on the owned-drawings file and on the details file, each in a trace of its
// own; checks that none was passed over.
template <typename RunOne>
void for_each_redirectable_link(bool root_forms, RunOne run_one) {
  int runs = 0;
  for (const RedirectableLink& form : redirectable_links()) {
    if (form.needs_root != root_forms) continue;
    for (const char* name : {".quorvane-owned.json", "level-details.json"}) {
      SCOPED_TRACE(std::string(form.name) + ", " + name);
      run_one(form, name);
      ++runs;
    }
  }
  EXPECT_EQ(runs, 4);  // two forms of each kind, each on both files
}

// The names and contents of the files in `folder` and its subfolders (links read through; the
// lock file left out), for before-and-after comparisons; empty when the folder is missing.
inline std::vector<std::pair<std::string, std::string>> folder_contents(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == ".quorvane.lock") continue;  // the state folder's lock, made by the first run
    if (it->is_directory()) {
      for (auto& [inner, text] : folder_contents(it->path())) out.emplace_back(name + "/" + inner, text);
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    out.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Bytes this process has read so far (the kernel's count of read calls' bytes).
inline std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// The archive index's clock and file times for the length of a test, then the system's again.
class TimesInPlace {
 public:
  explicit TimesInPlace(ArchiveIndexTimes times)
      : was_(set_archive_index_times(std::move(times))) {}
  ~TimesInPlace() { set_archive_index_times(std::move(was_)); }
  TimesInPlace(const TimesInPlace&) = delete;
  TimesInPlace& operator=(const TimesInPlace&) = delete;

 private:
  ArchiveIndexTimes was_;
};

// A clock `ahead` of the system's: every change a test makes lies that far back when the archive
// index looks, so every key and folder time it takes is one it may trust.
inline ArchiveIndexTimes clock_ahead(std::chrono::seconds ahead) {
  return {[ahead] { return std::chrono::system_clock::now() + ahead; }, {}, {}};
}

// A level record as a finished Draw leaves it for one horizontal line.
inline Value line_level(const std::string& entity_id, const std::string& label, Value price) {
  return Value::object({{"price", price}, {"kind", "support"}, {"label", label},
                        {"entity_id", entity_id}});
}

}  // namespace qv::testing
