#include "worker/runs/archive_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_set>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/state_files.h"
#include "worker/runs/archived_draws.h"

namespace qv {

namespace {

constexpr std::int64_t kIndexVersion = 1;
constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
const char* const kNamesLog = "names";

// FNV-1a over `bytes`, continuing from `hash` (so a log's hash extends with each append).
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = kFnvBasis) {
  for (unsigned char c : bytes) hash = (hash ^ c) * kFnvPrime;
  return hash;
}

std::string hex64(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

std::optional<std::uint64_t> parse_hex64(const Value& value) {
  if (!value.is_string() || value.as_string().size() != 16) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : value.as_string()) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    out = out << 4 | static_cast<std::uint64_t>(digit);
  }
  return out;
}

// A log's committed length and the hash of its committed bytes.
struct Log {
  std::uint64_t size = 0;
  std::uint64_t hash = kFnvBasis;
};

struct IndexState {
  std::uint64_t files = 0;   // archive names the index covers
  std::uint64_t digest = 0;  // sum of fnv1a(name) over them (order does not matter)
  std::map<std::string, Log> logs;
};

// The archive folder's "*.json" names (the files a scan reads); none when it cannot be listed.
std::optional<std::vector<std::string>> archive_names(const fs::path& archive) {
  DIR* dir = ::opendir(archive.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() >= 5 && name.substr(name.size() - 5) == ".json") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::uint64_t names_digest(const std::vector<std::string>& names) {
  std::uint64_t sum = 0;
  for (const std::string& name : names) sum += fnv1a(name);
  return sum;
}

std::string bucket_of(std::string_view symbol, std::string_view id) {
  std::string key(symbol);
  key += '\0';
  key += id;
  return hex64(fnv1a(key) & 0xff).substr(14);
}

std::string json_text(const Value& value) {
  return to_json(value, {JsonLayout::Compact, /*ensure_ascii=*/true, /*allow_nan=*/false});
}

std::optional<IndexState> read_index_state(const fs::path& folder) {
  try {
    const Value document = parse_json(read_file(folder / "state.json"));
    if (document.get("version") != Value(kIndexVersion)) return std::nullopt;
    IndexState state;
    const Value files = document.get("files");
    const std::optional<std::uint64_t> digest = parse_hex64(document.get("digest"));
    const Value logs = document.get("logs");
    if (!files.is_int() || files.as_int() < 0 || !digest || !logs.is_object()) return std::nullopt;
    state.files = static_cast<std::uint64_t>(files.as_int());
    state.digest = *digest;
    for (const auto& [name, entry] : logs.as_object()) {
      if (!entry.is_list() || entry.size() != 2 || !entry.at(std::size_t{0}).is_int() ||
          entry.at(std::size_t{0}).as_int() < 0)
        return std::nullopt;
      const std::optional<std::uint64_t> hash = parse_hex64(entry.at(std::size_t{1}));
      if (!hash) return std::nullopt;
      state.logs[std::string(std::string_view(name))] =
          Log{static_cast<std::uint64_t>(entry.at(std::size_t{0}).as_int()), *hash};
    }
    return state;
  } catch (const std::exception&) {
    return std::nullopt;  // missing or unreadable: rebuilt
  }
}

// Commits the logs' new lengths: the one write that makes appends visible.
void write_index_state(const fs::path& folder, const IndexState& state) {
  Value logs = Value::object();
  for (const auto& [name, log] : state.logs)
    logs.set(name, Value::list({static_cast<std::int64_t>(log.size), hex64(log.hash)}));
  const Value document = Value::object({{"version", kIndexVersion},
                                        {"files", static_cast<std::int64_t>(state.files)},
                                        {"digest", hex64(state.digest)},
                                        {"logs", logs}});
  replace_file(folder / "state.json", json_text(document), folder / "state.tmp");
}

// The committed bytes of log `name`; none when any of them is missing or differs.
std::optional<std::string> read_log(const fs::path& folder, const std::string& name,
                                    const IndexState& state) {
  const auto it = state.logs.find(name);
  if (it == state.logs.end() || it->second.size == 0) return std::string();
  std::string text;
  try {
    text = read_file(folder / name);
  } catch (const OSError&) {
    return std::nullopt;
  }
  if (text.size() < it->second.size) return std::nullopt;
  text.resize(it->second.size);  // a longer file holds an append that was never committed
  if (fnv1a(text) != it->second.hash) return std::nullopt;
  return text;
}

// Appends `bytes` to log `name` at its committed length (dropping any uncommitted tail first).
// Not flushed to disk: the state written after it is, and a log that lost bytes is rebuilt.
void append_log(const fs::path& folder, const std::string& name, std::string_view bytes,
                IndexState& state) {
  Log& log = state.logs[name];
  const fs::path path = folder / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error(errno, path.string());
  const auto fail = [&](int err) {
    ::close(fd);
    throw os_error(err, path.string());
  };
  if (::ftruncate(fd, static_cast<off_t>(log.size)) != 0) fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(log.size + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw os_error(errno, path.string());
  log.size += bytes.size();
  log.hash = fnv1a(bytes, log.hash);
}

// Writes log `name` anew in a folder that does not hold it (a rebuild starts from an empty folder,
// so nothing is renamed over or truncated, which file systems may flush at once). Not flushed to
// disk, as above.
void write_log(const fs::path& folder, const std::string& name, const std::string& bytes,
               IndexState& state) {
  const fs::path path = folder / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error(errno, path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw os_error(err, path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw os_error(errno, path.string());
  state.logs[name] = Log{bytes.size(), fnv1a(bytes)};
}

// The index lines of archive file `name`, by log: one per distinct text id of its evidence.
std::map<std::string, std::string> evidence_lines(const fs::path& archive, const std::string& name) {
  std::map<std::string, std::string> out;
  const std::optional<ArchivedDraw> draw = read_archived_draw(archive / name);
  if (!draw) return out;
  std::unordered_set<std::string> seen;
  for (const DrawingEvidence& evidence : draw->evidence) {
    if (!evidence.id.is_string()) continue;
    const std::string id(evidence.id.as_string());
    if (!seen.insert(id).second) continue;
    out[bucket_of(draw->symbol, id)] += json_text(Value::list({draw->symbol, id, name})) + "\n";
  }
  return out;
}

std::string name_line(const std::string& name) { return json_text(Value(name)) + "\n"; }

IndexState rebuild(const fs::path& folder, const fs::path& archive,
                   const std::vector<std::string>& names) {
  std::map<std::string, std::string> logs;
  std::string names_log;
  IndexState state;
  for (const std::string& name : names) {
    names_log += name_line(name);
    for (auto& [log, lines] : evidence_lines(archive, name)) logs[log] += lines;
  }
  // The old index goes first, its state with it: a rebuild cut short leaves no index, and the
  // next lookup rebuilds again.
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) throw os_error(ec, folder.string());
  make_directories(folder);
  for (const auto& [log, lines] : logs) write_log(folder, log, lines, state);
  write_log(folder, kNamesLog, names_log, state);
  state.files = names.size();
  state.digest = names_digest(names);
  write_index_state(folder, state);
  return state;
}

// Brings a stale index up to the folder's `names`: files it lacks are added; a removed file, or
// a names log that cannot be read, makes it rebuild.
IndexState catch_up(const fs::path& folder, const fs::path& archive,
                    const std::vector<std::string>& names, IndexState state) {
  const std::optional<std::string> log = read_log(folder, kNamesLog, state);
  if (!log) return rebuild(folder, archive, names);
  std::unordered_set<std::string> known;
  try {
    std::size_t at = 0;
    while (at < log->size()) {
      const std::size_t end = log->find('\n', at);
      if (end == std::string::npos) return rebuild(folder, archive, names);
      const Value name = parse_json(std::string_view(*log).substr(at, end - at));
      if (!name.is_string()) return rebuild(folder, archive, names);
      known.emplace(name.as_string());
      at = end + 1;
    }
  } catch (const std::exception&) {
    return rebuild(folder, archive, names);
  }
  std::unordered_set<std::string> listed(names.begin(), names.end());
  if (known.size() != state.files) return rebuild(folder, archive, names);
  for (const std::string& name : known)
    if (!listed.count(name)) return rebuild(folder, archive, names);
  std::string added_names;
  for (const std::string& name : names) {
    if (known.count(name)) continue;
    for (const auto& [bucket, lines] : evidence_lines(archive, name))
      append_log(folder, bucket, lines, state);
    added_names += name_line(name);
  }
  append_log(folder, kNamesLog, added_names, state);
  // Known names are all listed, so the index now covers exactly the listing.
  state.files = names.size();
  state.digest = names_digest(names);
  write_index_state(folder, state);
  return state;
}

// The names that log `text` pairs with `symbol` and `id`; none when a matching line is broken.
bool collect(const std::string& text, std::string_view symbol, const std::string& id,
             std::vector<std::string>& names, std::set<std::string>& seen) {
  // The id is the middle item of a line, so it stands between two commas there and only there.
  const std::string needle = "," + json_text(Value(id)) + ",";
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    const std::size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    Value line;
    try {
      line = parse_json(std::string_view(text).substr(begin, end - begin));
    } catch (const std::exception&) {
      return false;
    }
    if (!line.is_list() || line.size() != 3) return false;
    const Value& name = line.at(std::size_t{2});
    if (line.at(std::size_t{0}) != Value(std::string(symbol)) || line.at(std::size_t{1}) != Value(id) ||
        !name.is_string())
      continue;
    if (seen.emplace(name.as_string()).second) names.emplace_back(name.as_string());
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> indexed_archive_files(const fs::path& root,
                                                              std::string_view symbol,
                                                              const std::vector<std::string>& ids) {
  const fs::path archive = root / "level-snapshots";
  const fs::path folder = root / std::string(kArchiveIndexFolder);
  try {
    StateLock lock(root);
    const std::optional<std::vector<std::string>> names = archive_names(archive);
    if (!names || names->empty()) return std::vector<std::string>{};
    std::map<std::string, std::vector<std::string>> by_log;
    for (const std::string& id : ids) by_log[bucket_of(symbol, id)].push_back(id);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::optional<IndexState> state = attempt == 0 ? read_index_state(folder) : std::nullopt;
      if (!state)
        state = rebuild(folder, archive, *names);
      else if (state->files != names->size() || state->digest != names_digest(*names))
        state = catch_up(folder, archive, *names, *state);
      std::vector<std::string> files;
      std::set<std::string> seen;
      bool readable = true;
      for (const auto& [log, log_ids] : by_log) {
        const std::optional<std::string> text = read_log(folder, log, *state);
        readable = text.has_value();
        for (const std::string& id : log_ids)
          readable = readable && collect(*text, symbol, id, files, seen);
        if (!readable) break;
      }
      if (readable) return files;
      // A log that lost or changed committed bytes: rebuilt once, then looked up again.
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void index_archived(const fs::path& root, const std::string& name) {
  const fs::path folder = root / std::string(kArchiveIndexFolder);
  StateLock lock(root);
  std::optional<IndexState> state = read_index_state(folder);
  if (!state) return;
  for (const auto& [bucket, lines] : evidence_lines(root / "level-snapshots", name))
    append_log(folder, bucket, lines, *state);
  append_log(folder, kNamesLog, name_line(name), *state);
  state->files += 1;
  state->digest += fnv1a(name);
  write_index_state(folder, *state);
}

}  // namespace qv
