#include "worker/runs/archive_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/state_files.h"
#include "worker/core/utf8.h"
#include "worker/runs/archived_draws.h"

namespace qv {

namespace {

// 2: the names log records each file's size and modification time and whether it parsed, the
// state lists every log and the files that did not parse, and names need not be UTF-8. An index
// of another version is rebuilt.
constexpr std::int64_t kIndexVersion = 2;
constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
const char* const kNamesLog = "names";
// The index is the user's own, like the state folder it lives in.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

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

int hex_digit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::optional<std::uint64_t> parse_hex64(const Value& value) {
  if (!value.is_string() || value.as_string().size() != 16) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : value.as_string()) {
    const int digit = hex_digit(c);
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

// Every log of the index: the 256 evidence logs "00" .. "ff", then the names log. The state lists
// each of them (an empty one with length 0), so a log missing from it means a broken state.
const std::vector<std::string>& log_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) out.push_back(hex64(static_cast<std::uint64_t>(i)).substr(14));
    out.push_back(kNamesLog);
    return out;
  }();
  return names;
}

struct IndexState {
  std::uint64_t files = 0;   // archive names the index covers
  std::uint64_t digest = 0;  // sum of entry_hash over them (order does not matter)
  // Covered files that could not be read or parsed when indexed: read again on every lookup,
  // since such a file may still have been being copied in.
  std::set<std::string> unparsed;
  std::map<std::string, Log> logs;  // all of log_names()
};

// One "*.json" entry of the archive folder with the size and modification time it had when
// listed (links followed, as a read follows them; -1 and 0 when it could not be looked at). A
// covered file whose size or time differs from the ones recorded is read again.
struct Listed {
  std::string name;
  std::int64_t size = -1;
  std::int64_t mtime = 0;  // nanoseconds since the epoch
};

// The archive folder's "*.json" entries (the files a scan reads); none when it cannot be listed.
std::optional<std::vector<Listed>> archive_listing(const fs::path& archive) {
  DIR* dir = ::opendir(archive.c_str());
  if (!dir) return std::nullopt;
  std::vector<Listed> out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    Listed listed{std::string(name)};
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0) {
      listed.size = static_cast<std::int64_t>(st.st_size);
      listed.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    out.push_back(std::move(listed));
  }
  ::closedir(dir);
  return out;
}

// The size and time after the name, so a file whose content changed under its name counts as
// another file.
std::uint64_t entry_hash(const std::string& name, std::int64_t size, std::int64_t mtime) {
  std::string key = name;
  key += '\0';
  key += std::to_string(size);
  key += '\0';
  key += std::to_string(mtime);
  return fnv1a(key);
}

std::uint64_t listing_digest(const std::vector<Listed>& listing) {
  std::uint64_t sum = 0;
  for (const Listed& entry : listing) sum += entry_hash(entry.name, entry.size, entry.mtime);
  return sum;
}

// A file name in the index: its text when it is UTF-8, else {"bytes": its bytes in hex} (file
// names are bytes, JSON text is not), so one odd name never keeps the index from being written.
Value name_value(const std::string& name) {
  if (is_valid_utf8(name)) return Value(name);
  static const char* const digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : name) {
    hex += digits[c >> 4];
    hex += digits[c & 0xf];
  }
  return Value::object({{"bytes", hex}});
}

std::optional<std::string> name_of(const Value& value) {
  if (value.is_string()) return std::string(value.as_string());
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const Value* bytes = value.find("bytes");
  if (!bytes || !bytes->is_string() || bytes->as_string().size() % 2 != 0) return std::nullopt;
  const std::string_view hex = bytes->as_string();
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
  }
  return out;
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
    const Value unparsed = document.get("unparsed");
    const Value logs = document.get("logs");
    if (!files.is_int() || files.as_int() < 0 || !digest || !unparsed.is_list() ||
        !logs.is_object())
      return std::nullopt;
    state.files = static_cast<std::uint64_t>(files.as_int());
    state.digest = *digest;
    for (const Value& name : unparsed.as_list()) {
      std::optional<std::string> text = name_of(name);
      if (!text) return std::nullopt;
      state.unparsed.insert(std::move(*text));
    }
    for (const std::string& name : log_names()) {
      // Every log is listed: a missing one is a state that lost its table, not an empty log.
      const Value* entry = logs.find(name);
      if (!entry || !entry->is_list() || entry->size() != 2 || !entry->at(std::size_t{0}).is_int() ||
          entry->at(std::size_t{0}).as_int() < 0)
        return std::nullopt;
      const std::optional<std::uint64_t> hash = parse_hex64(entry->at(std::size_t{1}));
      if (!hash) return std::nullopt;
      state.logs[name] = Log{static_cast<std::uint64_t>(entry->at(std::size_t{0}).as_int()), *hash};
    }
    return state;
  } catch (const std::exception&) {
    return std::nullopt;  // missing or unreadable: rebuilt
  }
}

// Commits the logs' new lengths: the one write that makes appends visible.
void write_index_state(const fs::path& folder, const IndexState& state) {
  Value logs = Value::object();
  for (const std::string& name : log_names()) {
    const auto it = state.logs.find(name);
    const Log log = it == state.logs.end() ? Log{} : it->second;
    logs.set(name, Value::list({static_cast<std::int64_t>(log.size), hex64(log.hash)}));
  }
  Value unparsed = Value::list();
  for (const std::string& name : state.unparsed) unparsed.push_back(name_value(name));
  const Value document = Value::object({{"version", kIndexVersion},
                                        {"files", static_cast<std::int64_t>(state.files)},
                                        {"digest", hex64(state.digest)},
                                        {"unparsed", unparsed},
                                        {"logs", logs}});
  replace_file(folder / "state.json", json_text(document), folder / "state.tmp");
}

// The committed bytes of log `name`; none when any of them is missing or differs.
std::optional<std::string> read_log(const fs::path& folder, const std::string& name,
                                    const IndexState& state) {
  const auto it = state.logs.find(name);
  if (it == state.logs.end()) return std::nullopt;
  if (it->second.size == 0) return std::string();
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

// Gives an open index file the mode kFileMode exactly: the umask may have taken bits from it at
// creation, and a file of an older index may have been created with more.
bool make_private(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return (st.st_mode & 07777) == kFileMode || ::fchmod(fd, kFileMode) == 0;
}

// Creates the index folder (the state folder that holds it exists: the lock is taken in it) with
// the mode kFolderMode exactly, whatever the umask.
void make_index_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), kFolderMode) != 0) throw os_error(errno, folder.string());
  if (::chmod(folder.c_str(), kFolderMode) != 0) throw os_error(errno, folder.string());
}

// Appends `bytes` to log `name` at its committed length (dropping any uncommitted tail first).
// Not flushed to disk: the state written after it is, and a log that lost bytes is rebuilt.
void append_log(const fs::path& folder, const std::string& name, std::string_view bytes,
                IndexState& state) {
  Log& log = state.logs[name];
  const fs::path path = folder / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) throw os_error(errno, path.string());
  const auto fail = [&](int err) {
    ::close(fd);
    throw os_error(err, path.string());
  };
  if (!make_private(fd)) fail(errno);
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) throw os_error(errno, path.string());
  if (!make_private(fd)) {
    const int err = errno;
    ::close(fd);
    throw os_error(err, path.string());
  }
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

// What indexing one archive file gives: its index lines by log (one per distinct text id of its
// evidence) and whether it could not be read or parsed.
struct FileLines {
  std::map<std::string, std::string> by_log;
  bool unreadable = false;
};

FileLines evidence_lines(const fs::path& archive, const std::string& name) {
  FileLines out;
  const std::optional<ArchivedDraw> draw = read_archived_draw(archive / name, &out.unreadable);
  if (!draw) return out;
  const Value file = name_value(name);
  std::unordered_set<std::string> seen;
  for (const DrawingEvidence& evidence : draw->evidence) {
    if (!evidence.id.is_string()) continue;
    const std::string id(evidence.id.as_string());
    if (!seen.insert(id).second) continue;
    out.by_log[bucket_of(draw->symbol, id)] += json_text(Value::list({draw->symbol, id, file})) + "\n";
  }
  return out;
}

// The names log line of a covered file: [name, size, modification time, parsed]. A later line
// for the same name replaces an earlier one.
std::string name_line(const Listed& entry, bool parsed) {
  return json_text(Value::list({name_value(entry.name), entry.size, entry.mtime, parsed})) + "\n";
}

struct Recorded {
  std::int64_t size = -1;
  std::int64_t mtime = 0;
  bool parsed = false;
};

// The names log's files with what was recorded of each; none when a line is broken.
std::optional<std::unordered_map<std::string, Recorded>> recorded_files(const std::string& log) {
  std::unordered_map<std::string, Recorded> out;
  try {
    std::size_t at = 0;
    while (at < log.size()) {
      const std::size_t end = log.find('\n', at);
      if (end == std::string::npos) return std::nullopt;
      const Value line = parse_json(std::string_view(log).substr(at, end - at));
      at = end + 1;
      if (!line.is_list() || line.size() != 4) return std::nullopt;
      std::optional<std::string> name = name_of(line.at(std::size_t{0}));
      const Value& size = line.at(std::size_t{1});
      const Value& mtime = line.at(std::size_t{2});
      const Value& parsed = line.at(std::size_t{3});
      if (!name || !size.is_int() || !mtime.is_int() || !parsed.is_bool()) return std::nullopt;
      out[std::move(*name)] = Recorded{size.as_int(), mtime.as_int(), parsed.as_bool()};
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

IndexState rebuild(const fs::path& folder, const fs::path& archive,
                   const std::vector<Listed>& listing) {
  std::map<std::string, std::string> logs;
  std::string names_log;
  IndexState state;
  for (const std::string& log : log_names()) state.logs[log] = Log{};
  for (const Listed& entry : listing) {
    FileLines lines = evidence_lines(archive, entry.name);
    names_log += name_line(entry, !lines.unreadable);
    if (lines.unreadable) state.unparsed.insert(entry.name);
    for (auto& [log, text] : lines.by_log) logs[log] += text;
  }
  // The old index goes first, its state with it: a rebuild cut short leaves no index, and the
  // next lookup rebuilds again.
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) throw os_error(ec, folder.string());
  make_index_folder(folder);
  for (const auto& [log, lines] : logs) write_log(folder, log, lines, state);
  write_log(folder, kNamesLog, names_log, state);
  state.files = listing.size();
  state.digest = listing_digest(listing);
  write_index_state(folder, state);
  return state;
}

// (Re)indexes one listed file: appends its evidence lines and its names line, and notes whether it
// parsed. Lines an earlier content of the file left stay; they only make a lookup read the file,
// which then shows what it holds now.
void index_file(const fs::path& folder, const fs::path& archive, const Listed& entry,
                IndexState& state, std::string& names) {
  const FileLines lines = evidence_lines(archive, entry.name);
  for (const auto& [log, text] : lines.by_log) append_log(folder, log, text, state);
  names += name_line(entry, !lines.unreadable);
  if (lines.unreadable)
    state.unparsed.insert(entry.name);
  else
    state.unparsed.erase(entry.name);
}

// Brings a stale index up to the folder's listing: files it lacks, and covered files whose size or
// time changed or that did not parse, are read and added; a removed file, or a names log that
// cannot be read, makes it rebuild.
IndexState catch_up(const fs::path& folder, const fs::path& archive,
                    const std::vector<Listed>& listing, IndexState state) {
  const std::optional<std::string> log = read_log(folder, kNamesLog, state);
  if (!log) return rebuild(folder, archive, listing);
  const std::optional<std::unordered_map<std::string, Recorded>> known = recorded_files(*log);
  if (!known || known->size() != state.files) return rebuild(folder, archive, listing);
  std::unordered_set<std::string> listed;
  for (const Listed& entry : listing) listed.insert(entry.name);
  for (const auto& [name, recorded] : *known)
    if (!listed.count(name)) return rebuild(folder, archive, listing);
  std::string names;
  for (const Listed& entry : listing) {
    const auto it = known->find(entry.name);
    if (it != known->end() && it->second.parsed && it->second.size == entry.size &&
        it->second.mtime == entry.mtime)
      continue;
    index_file(folder, archive, entry, state, names);
  }
  append_log(folder, kNamesLog, names, state);
  // Known names are all listed, so the index now covers exactly the listing.
  state.files = listing.size();
  state.digest = listing_digest(listing);
  write_index_state(folder, state);
  return state;
}

// Reads again the covered files of a current index that did not parse when indexed; those that
// parse now are indexed (the others stay as they are, and nothing is written for them).
void recheck_unparsed(const fs::path& folder, const fs::path& archive,
                      const std::vector<Listed>& listing, IndexState& state) {
  std::string names;
  for (const Listed& entry : listing) {
    if (!state.unparsed.count(entry.name)) continue;
    bool unreadable = false;
    read_archived_draw(archive / entry.name, &unreadable);
    if (!unreadable) index_file(folder, archive, entry, state, names);
  }
  if (names.empty()) return;
  append_log(folder, kNamesLog, names, state);
  write_index_state(folder, state);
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
    const std::optional<std::string> name = name_of(line.at(std::size_t{2}));
    if (!name) return false;
    if (line.at(std::size_t{0}) != Value(std::string(symbol)) || line.at(std::size_t{1}) != Value(id))
      continue;
    if (seen.insert(*name).second) names.push_back(*name);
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
    const std::optional<std::vector<Listed>> listing = archive_listing(archive);
    if (!listing || listing->empty()) return std::vector<std::string>{};
    std::map<std::string, std::vector<std::string>> by_log;
    for (const std::string& id : ids) by_log[bucket_of(symbol, id)].push_back(id);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::optional<IndexState> state = attempt == 0 ? read_index_state(folder) : std::nullopt;
      if (!state)
        state = rebuild(folder, archive, *listing);
      else if (state->files != listing->size() || state->digest != listing_digest(*listing))
        state = catch_up(folder, archive, *listing, *state);
      else if (!state->unparsed.empty())
        recheck_unparsed(folder, archive, *listing, *state);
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
  const fs::path archive = root / "level-snapshots";
  StateLock lock(root);
  std::optional<IndexState> state = read_index_state(folder);
  if (!state) return;
  // Its size and time as a listing gives them, taken before it is read (a later change shows).
  Listed entry{name};
  struct stat st {};
  if (::stat((archive / name).c_str(), &st) == 0) {
    entry.size = static_cast<std::int64_t>(st.st_size);
    entry.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  std::string names;
  index_file(folder, archive, entry, *state, names);
  append_log(folder, kNamesLog, names, *state);
  state->files += 1;
  state->digest += entry_hash(entry.name, entry.size, entry.mtime);
  write_index_state(folder, *state);
}

}  // namespace qv
