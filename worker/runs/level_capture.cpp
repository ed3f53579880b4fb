#include "worker/runs/level_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/hashing.h"
#include "worker/core/json.h"
#include "worker/core/private_files.h"
#include "worker/core/state_files.h"
#include "worker/core/stopping.h"
#include "worker/core/uuid.h"
#include "worker/runs/archive_index.h"
#include "worker/startup/runtime_config.h"

namespace qv {

namespace {

bool ends_with_json(std::string_view name) {
  return name.size() >= 5 && name.substr(name.size() - 5) == ".json";
}

// The names in `folder` ending in ".json", in the order the folder listing gives them; nothing
// when the folder is missing or cannot be read.
std::vector<fs::path> json_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (ends_with_json(it->path().filename().native())) out.push_back(it->path());
  return out;
}

// Names of the entries of `folder` that are folders (links to folders included) and satisfy
// `accept`; nothing when the folder cannot be listed.
template <typename Accept>
std::vector<fs::path> subfolders(const fs::path& folder, Accept accept) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (accept(it->path().filename().native()) && is_dir(it->path())) out.push_back(it->path());
  return out;
}

std::string encode_snapshot(const Value& document) {
  return to_json(document, {JsonLayout::Compact, /*ensure_ascii=*/false, /*allow_nan=*/false});
}

// atomic_file's rule for the file `name` in the open `folder`.
void store_once(const OpenFolder& folder, const std::string& name, std::string_view payload) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (read_file(folder.path() / name) != payload)
      throw ValueError("Snapshot identity conflicts with existing evidence");
    return;
  }
  // A fresh temporary name, created exclusively; removed again on failure.
  replace_in_folder(folder, name, payload);
}

// A state folder of the archive beside the details file (the archive or the outbox), made when
// missing, by the way rule every state file is written by.
OpenFolder capture_folder(const fs::path& root, const char* name) {
  return *private_folder_at(root / name, /*create=*/true);
}

}  // namespace

void atomic_file(const fs::path& path, std::string_view payload) {
  store_once(make_folders(folder_of(path)), path.filename().string(), payload);
}

double system_wall_seconds() { return system_clock().wall(); }

Value record_completed(const fs::path& details_path, const Value& result, std::string_view kind,
                       const WallClock& wall, bool enqueue) {
  const fs::path root = folder_of(details_path);
  const double completed_at = wall();
  const std::string id = uuid4();
  Value archived = result.shallow_copy();
  archived.set("completed_at", completed_at);
  const Value document = Value::object({{"version", 1},
                                        {"id", id},
                                        {"producer", "quorvane"},
                                        {"kind", std::string(kind)},
                                        {"symbol", result.at("symbol")},
                                        {"scope", result.at("scope")},
                                        {"completed_at", completed_at},
                                        {"result", archived}});
  const std::string payload = encode_snapshot(document);
  if (payload.size() > MAX_BYTES) throw ValueError("Completed drawing snapshot is too large");
  const std::string name = id + ".json";
  {
    // The archive file and its index entry are written under the state lock, so a lookup never
    // indexes the file between the two and then sees it added again. The index is only a help:
    // when the lock cannot be had or the index write fails, the next lookup catches up.
    std::optional<StateLock> lock;
    try {
      lock.emplace(root);
    } catch (const std::exception&) {
    }
    const OpenFolder archive = capture_folder(root, kArchiveFolder);
    store_once(archive, name, payload);
    // Temporary files that killed writers left behind go with the next write.
    remove_stale_temporaries(archive);
    if (lock) {
      try {
        index_archived(root, name);
      } catch (const std::exception&) {
      }
    }
  }
  if (enqueue) {
    const OpenFolder outbox = capture_folder(root, kOutboxFolder);
    store_once(outbox, name, payload);
    remove_stale_temporaries(outbox);
  }
  return Value::object(
      {{"id", id}, {"completed_at", completed_at}, {"sha256", sha256_hex(payload)}});
}

void preserve_completed(const PaneContext& context, Value& result, std::string_view kind,
                        const CaptureSettings& settings) {
  if (!context.details_path) return;
  Value capture;
  try {
    capture = record_completed(*context.details_path, result, kind, settings.wall,
                               research_bridge(settings.environ));
  } catch (...) {
    throw RuntimeError("Chart updated, but its research snapshot could not be saved",
                       std::current_exception());
  }
  result.set("research_capture", capture);
  result.set("completed_at", capture.at("completed_at"));
  if (!context.research_bridge) return;
  try {
    flush_outbox(*context.details_path,
                 FlushOptions{std::nullopt, 16, settings.environ, settings.volumes_root});
  } catch (const OSError&) {
    // A flush never fails the run: the queue keeps its documents for a later flush.
  } catch (const ValueError&) {
  }
}

std::optional<fs::path> plexmoor_inbox(const Environ* environ, const fs::path& volumes_root) {
  const Environ own = environ ? Environ{} : process_environment();
  const Environ& env = environ ? *environ : own;
  if (auto it = env.find("PLEXMOOR_LEVEL_INBOX"); it != env.end() && !it->second.empty())
    return fs::path(it->second);
  // "*Hollowmere*/Users/*/development/Plexmoor", one folder name per pattern element.
  const auto any = [](const std::string&) { return true; };
  const auto named = [](const char* want) {
    return [want](const std::string& name) { return name == want; };
  };
  std::vector<fs::path> matches;
  for (const fs::path& volume : subfolders(volumes_root, [](const std::string& name) {
         return name.find("Hollowmere") != std::string::npos;
       }))
    for (const fs::path& users : subfolders(volume, named("Users")))
      for (const fs::path& user : subfolders(users, any))
        for (const fs::path& development : subfolders(user, named("development")))
          for (const fs::path& checkout : subfolders(development, named("Plexmoor")))
            if (is_file(checkout / "AGENTS.md")) matches.push_back(checkout);
  if (matches.size() != 1) return std::nullopt;
  return matches.front() / "tools" / "gleamfeed_viewer" / "private" / "level-snapshot-inbox";
}

int flush_outbox(const fs::path& details_path, const FlushOptions& options) {
  const std::optional<fs::path> target =
      options.inbox ? options.inbox : plexmoor_inbox(options.environ, options.volumes_root);
  if (!target) return 0;
  std::vector<fs::path> queued = json_entries(folder_of(details_path) / kOutboxFolder);
  if (options.limit < 0) queued.clear();
  if (queued.size() > static_cast<std::size_t>(std::max(options.limit, 0)))
    queued.resize(static_cast<std::size_t>(options.limit));
  int moved = 0;
  for (const fs::path& file : queued) {
    try {
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) throw os_error(errno, file.string());
      if (static_cast<std::uintmax_t>(st.st_size) > MAX_BYTES) continue;
      const std::string payload = read_file(file);
      atomic_file(*target / file.filename(), payload);
      if (::unlink(file.c_str()) != 0) throw os_error(errno, file.string());
    } catch (const OSError&) {
      // The pass ends here; the failing file stays where it is for a later pass.
      return moved;
    }
    ++moved;
  }
  return moved;
}

void check_state_writes(const PaneContext& context, const CaptureSettings& settings) {
  if (context.ownership_path && !context.ownership_path->empty())
    check_private_write(*context.ownership_path);
  if (!context.details_path || context.details_path->empty()) return;
  check_private_write(*context.details_path);
  const fs::path root = folder_of(*context.details_path);
  check_private_folder(root / kArchiveFolder);
  check_private_folder(root / std::string(kArchiveIndexFolder));
  if (research_bridge(settings.environ)) check_private_folder(root / kOutboxFolder);
}

}  // namespace qv
