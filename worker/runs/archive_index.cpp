#include "worker/runs/archive_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <compare>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/private_files.h"
#include "worker/core/state_files.h"
#include "worker/core/utf8.h"
#include "worker/core/uuid.h"
#include "worker/runs/archived_draws.h"

namespace qv {

namespace {

// 4: files keyed on device, inode, size and both times, a key taken too close to the file's last
// change being one of its own (and the file listed as unsettled); evidence logs chosen by the id
// alone, their lines carrying the key; removed names dropped from the names log; the archive
// folder's identity and times recorded; logs summed word by word. An index of another version is
// rebuilt: its keys may have been taken too close to a change.
constexpr std::int64_t kIndexVersion = 4;
const char* const kStateFile = "state.json";
const char* const kNamesLog = "names";
const char* const kArchiveFolder = "level-snapshots";
// A change made within this much of the moment a folder's or a file's times were read may have
// left them as they were: file systems keep times in ticks of up to 2 seconds (and the kernel's
// clock in ticks of its own), so times this close to the reading prove nothing.
constexpr std::int64_t kTimeGranularitySeconds = 2;
// Bytes a build gathers per log in memory before it writes them.
constexpr std::size_t kBuildBuffer = 64 * 1024;

constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// The index cannot be trusted (a log's committed bytes differ, a line is broken) or must not be
// touched (its folder is not the user's alone): it is rebuilt in a fresh folder.
struct IndexUnusable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The finishing mix of a 64-bit hash: every input bit changes about half the output bits.
std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// A hash of a short text (keys, bucket choice): FNV-1a, mixed, so that every byte of the text
// moves the low bits that choose an id's log.
std::uint64_t text_hash(std::string_view bytes) {
  std::uint64_t hash = kFnvBasis;
  for (unsigned char c : bytes) hash = (hash ^ c) * kFnvPrime;
  return mix64(hash);
}

std::string hex64(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

int hex_digit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
}

std::optional<std::uint64_t> parse_hex64(const Value& value) {
  if (!value.is_string() || value.as_string().size() != 16 || !all_hex(value.as_string()))
    return std::nullopt;
  std::uint64_t out = 0;
  for (char c : value.as_string()) out = out << 4 | static_cast<std::uint64_t>(hex_digit(c));
  return out;
}

// ---- Time --------------------------------------------------------------------------------------

// A file time as seconds and nanoseconds, kept apart: nanoseconds since 1970 overflow 64 bits in
// 2262, and file times can be set far later.
struct FileTime {
  std::int64_t s = 0;
  std::int64_t ns = 0;
  auto operator<=>(const FileTime&) const = default;
};

FileTime time_of(const timespec& t) {
  return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

ArchiveIndexTimes& times_in_place() {
  static ArchiveIndexTimes times;
  return times;
}

FileTime clock_now() {
  const auto since = archive_index_now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return {static_cast<std::int64_t>(seconds.count()),
          static_cast<std::int64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

// A stat of the archive folder or of an archive file with its times, device and inode as the
// index goes by them.
void adjust_stat(struct stat& st) {
  const ArchiveIndexTimes& times = times_in_place();
  if (times.file_time) {
    st.st_mtim = times.file_time(st.st_mtim);
    st.st_ctim = times.file_time(st.st_ctim);
  }
  if (times.file_id) {
    const auto [device, inode] = times.file_id(
        {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    st.st_dev = static_cast<dev_t>(device);
    st.st_ino = static_cast<ino_t>(inode);
  }
}

// The archive folder as a stat shows it: something in it changes whenever a name in it is added,
// removed or renamed, or the folder is replaced.
struct FolderStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileTime mtime;
  FileTime ctime;
  bool operator==(const FolderStamp&) const = default;
};

FolderStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          time_of(st.st_mtim), time_of(st.st_ctim)};
}

// Whether a change made after `seen` could have left time `t` as it is: it lies within the time
// granularity of that moment (or after it).
bool too_close(const FileTime& t, const FileTime& seen) {
  return t >= FileTime{seen.s - kTimeGranularitySeconds, seen.ns};
}

bool may_hide_a_change(const FolderStamp& stamp, const FileTime& seen) {
  return too_close(stamp.mtime, seen) || too_close(stamp.ctime, seen);
}

// A file's key: a digest of the text "device:inode:size:mtime:ctime", each time as seconds, a dot
// and nine digits of nanoseconds. "-" for a file that cannot be looked at. Written with to_chars:
// a listed folder has the key of every file taken, and snprintf made up a good part of that.
std::string key_of(const struct stat& st) {
  std::string text;
  text.reserve(128);
  const auto number = [&](auto value) {
    char digits[24];
    text.append(digits, std::to_chars(digits, std::end(digits), value).ptr);
  };
  const auto time = [&](const timespec& t) {
    number(static_cast<std::intmax_t>(t.tv_sec));
    char digits[24];
    const char* last = std::to_chars(digits, std::end(digits), t.tv_nsec).ptr;
    const std::size_t count = static_cast<std::size_t>(last - digits);
    text += '.';
    if (count < 9) text.append(9 - count, '0');
    text.append(digits, count);
  };
  number(static_cast<std::uintmax_t>(st.st_dev));
  text += ':';
  number(static_cast<std::uintmax_t>(st.st_ino));
  text += ':';
  number(static_cast<std::intmax_t>(st.st_size));
  text += ':';
  time(st.st_mtim);
  text += ':';
  time(st.st_ctim);
  return hex64(text_hash(text));
}
const char* const kNoKey = "-";

// ---- Log digests -------------------------------------------------------------------------------

// A log's committed length and digest: the sum over its 8-byte words (little-endian, the last one
// padded with zero bytes) of a mix of each word with its position. The sum is taken eight bytes at
// a time, and an append extends it knowing only the log's last partial word.
struct Log {
  std::uint64_t size = 0;
  std::uint64_t sum = 0;
};

std::uint64_t word_mix(std::uint64_t word, std::uint64_t position) {
  return mix64(word ^ (position * 0x9e3779b97f4a7c15ull));
}

std::uint64_t load_word(const char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, count);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Adds `bytes` to `log`, whose last partial word holds `tail` (its size % 8 last bytes).
void extend(Log& log, std::string_view tail, std::string_view bytes) {
  std::uint64_t position = log.size / 8;
  log.size += bytes.size();
  if (!tail.empty()) log.sum -= word_mix(load_word(tail.data(), tail.size()), position);
  const std::size_t take = std::min(8 - tail.size(), bytes.size());
  const std::size_t filled = tail.size() + take;
  if (filled == 0) return;
  char first[8] = {};
  std::copy(tail.begin(), tail.end(), first);
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take), first + tail.size());
  log.sum += word_mix(load_word(first, filled), position);
  if (filled < 8) return;
  bytes.remove_prefix(take);
  ++position;
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8, ++position)
    log.sum += word_mix(load_word(bytes.data() + at, 8), position);
  if (at < bytes.size())
    log.sum += word_mix(load_word(bytes.data() + at, bytes.size() - at), position);
}

// ---- The index's files: the only code that opens, makes or writes them ------------------------
// Modes, temporary names, the write of `state.json`, folder making and the opening of a log for an
// append are the private-file rules every state file follows. What is the index's own: which of
// its folders and files it trusts (a doubt makes it rebuild, not fail), appends at a committed
// length, and putting a folder aside and disposing of it.

// Opens the folder `name` (relative to `at`), following links: the state folder and the archive
// may be reached through links, and they are only read here. None when it does not exist.
std::optional<OpenFolder> open_followed(int at, const fs::path& name, const fs::path& path) {
  UniqueFd fd(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw os_error(errno, path.string());
  }
  return OpenFolder(std::move(fd), path);
}

// Fails unless the open folder is the user's and neither group nor others can write it: anyone
// who could write it could have put links or files of theirs in it.
void check_private(const OpenFolder& folder) {
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) throw os_error(errno, folder.path().string());
  const std::string where = "Cannot use the archive index " + folder.path().string();
  if (st.st_uid != ::geteuid()) throw IndexUnusable(where + ": it belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw IndexUnusable(where + ": group or others can write it");
}

// Opens the index folder `name` in the state folder `root` for reading and writing its files.
// None when there is none. A symbolic link there is never followed, and what is not a folder of
// the user's alone fails with IndexUnusable naming it and the reason.
std::optional<OpenFolder> open_index_folder(const OpenFolder& root, const std::string& name) {
  const fs::path path = root.path() / name;
  UniqueFd fd(::openat(root.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ENOTDIR)  // a link included: O_PATH with O_NOFOLLOW stops at it
      throw IndexUnusable("Cannot use the archive index " + path.string() +
                          ": it is a symbolic link or not a folder");
    throw os_error(errno, path.string());
  }
  OpenFolder folder(std::move(fd), path);
  check_private(folder);
  return folder;
}

// Opens file `name` of the index folder for reading, never through a symbolic link; fails unless
// it is a regular file of the user's. `st` receives what fstat gives.
UniqueFd open_index_file(const OpenFolder& folder, const std::string& name, struct stat& st) {
  const fs::path path = folder.path() / name;
  UniqueFd fd(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ELOOP)
    throw IndexUnusable("Cannot use the archive index file " + path.string() +
                        ": it is a symbolic link");
  if (!fd) throw os_error(errno, path.string());
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, path.string());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    throw IndexUnusable("Cannot use the archive index file " + path.string() +
                        ": it is not a file of the user's");
  return fd;
}

// Opens log `name` for an append. What open_for_append refuses for what lies at the name (a link,
// something that is not a regular file, a file of another user) makes the index unusable.
UniqueFd open_log(const OpenFolder& folder, const std::string& name) {
  try {
    return open_for_append(folder, name);
  } catch (const OSError& e) {
    const int err = e.error_number();
    if (err == ELOOP || err == EINVAL || err == EPERM)
      throw IndexUnusable("Cannot use the archive index file " +
                          (folder.path() / name).string() + ": " + e.what());
    throw;
  }
}

// Up to `count` bytes of `fd` from `offset` (fewer at its end).
std::string read_at(int fd, std::uint64_t offset, std::uint64_t count, const fs::path& path) {
  std::string out;
  out.resize(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::pread(fd, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error(errno, path.string());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The whole of index file `name`, or with `size` its first `size` bytes (beyond them lies an
// append that was never committed). None when it is missing or shorter.
std::optional<std::string> read_index_file(const OpenFolder& folder, const std::string& name,
                                           std::optional<std::uint64_t> size = std::nullopt) {
  struct stat st {};
  UniqueFd fd;
  try {
    fd = open_index_file(folder, name, st);
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT) return std::nullopt;
    throw;
  }
  const std::uint64_t want = size.value_or(static_cast<std::uint64_t>(st.st_size));
  std::string text = read_at(fd.get(), 0, want, folder.path() / name);
  if (text.size() < want) return std::nullopt;
  return text;
}

// Appends `bytes` to log `name` at its committed length (dropping any uncommitted tail first),
// creating it when missing. Not flushed to disk: the state written after it is, and a log that
// lost bytes is noticed and rebuilt.
void append_log(const OpenFolder& folder, const std::string& name, std::string_view bytes,
                Log& log) {
  const fs::path path = folder.path() / name;
  UniqueFd fd = open_log(folder, name);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, path.string());
  const std::uint64_t on_disk = static_cast<std::uint64_t>(st.st_size);
  if (on_disk < log.size)
    throw IndexUnusable("The archive index log " + path.string() + " lost bytes");
  if (on_disk > log.size && ::ftruncate(fd.get(), static_cast<off_t>(log.size)) != 0)
    throw os_error(errno, path.string());
  // The log's last partial word, which the digest of the appended bytes continues.
  const std::size_t partial = static_cast<std::size_t>(log.size % 8);
  const std::string last = read_at(fd.get(), log.size - partial, partial, path);
  if (last.size() != partial)
    throw IndexUnusable("The archive index log " + path.string() + " lost bytes");
  write_all_at(fd.get(), bytes, log.size, path);
  if (fd.close_checked() != 0) throw os_error(errno, path.string());
  extend(log, last, bytes);
}

// The names in an open folder (without "." and ".."), with the inode each entry gives.
std::vector<std::pair<std::string, std::uint64_t>> folder_entries(const OpenFolder& folder) {
  UniqueFd readable = folder.open_readable();
  DIR* dir = ::fdopendir(readable.get());
  if (!dir) throw os_error(errno, folder.path().string());
  readable.release();  // the listing owns it now
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(std::string(name), static_cast<std::uint64_t>(entry->d_ino));
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) throw os_error(err, folder.path().string());
  return out;
}

// Removes entry `name` of `root` that an index left: a link or file goes (never followed); a
// folder of the user's loses its entries (subfolders stay) and then goes itself. Another user's
// folder stays as it is, under the name it has now. Never fails.
void dispose(const OpenFolder& root, const std::string& name) noexcept {
  struct stat st {};
  if (::fstatat(root.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(root.fd(), name.c_str(), 0);
    return;
  }
  if (st.st_uid != ::geteuid()) return;
  try {
    UniqueFd fd(::openat(root.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    const OpenFolder folder(std::move(fd), root.path() / name);
    // The folder looked at, not one swapped in under its name since.
    if (folder.id() != std::pair{static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino)})
      return;
    try {
      for (const auto& [entry, inode] : folder_entries(folder))
        ::unlinkat(folder.fd(), entry.c_str(), 0);
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
    return;
  }
  ::unlinkat(root.fd(), name.c_str(), AT_REMOVEDIR);
}

// Disposes of the index build folders and put-aside folders in `root` that are
// kStaleTemporaryAge old (a worker killed while it built or swapped left them). Younger ones may
// be another worker's build.
void remove_stale_index_folders(const OpenFolder& root) noexcept {
  try {
    const auto now = std::chrono::system_clock::now();
    for (const auto& [name, inode] : folder_entries(root)) {
      if (!is_temporary_name(name, kArchiveIndexFolder)) continue;
      struct stat st {};
      if (::fstatat(root.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          is_stale(st.st_mtim, now))
        dispose(root, name);
    }
  } catch (const std::exception&) {
  }
}

// ---- What the index holds ----------------------------------------------------------------------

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

// The evidence log of an id. By the id alone: a file that holds the id under another symbol is
// then among the files a lookup checks, so a rewrite of it that makes it evidence is noticed.
std::string bucket_of(std::string_view id) { return hex64(text_hash(id) & 0xff).substr(14); }

struct IndexState {
  FolderStamp archive;       // the archive folder when last listed or built
  FileTime seen;             // when that stamp was taken (the clock, read just before)
  std::uint64_t files = 0;   // archive names the index covers
  std::int64_t checked = 0;  // when every file was last checked against its key (epoch seconds)
  // Covered files that could not be read or parsed when indexed: read again on every lookup,
  // since such a file may still have been being copied in.
  std::set<std::string> unparsed;
  // Covered files whose key was taken too close to their last change: read again on every
  // lookup until a key of them can be trusted.
  std::set<std::string> unsettled;
  std::map<std::string, Log> logs;  // all of log_names()
};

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
  if (!all_hex(hex)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(hex_digit(hex[i]) << 4 | hex_digit(hex[i + 1]));
  return out;
}

std::string json_text(const Value& value) {
  return to_json(value, {JsonLayout::Compact, /*ensure_ascii=*/true, /*allow_nan=*/false});
}

Value time_value(const FileTime& t) { return Value::list({t.s, t.ns}); }

std::optional<FileTime> time_from(const Value* value) {
  if (!value || !value->is_list() || value->size() != 2) return std::nullopt;
  const Value& s = value->at(std::size_t{0});
  const Value& ns = value->at(std::size_t{1});
  if (!s.is_int() || !ns.is_int()) return std::nullopt;
  return FileTime{s.as_int(), ns.as_int()};
}

std::string state_text(const IndexState& state) {
  Value logs = Value::object();
  for (const std::string& name : log_names()) {
    const auto it = state.logs.find(name);
    const Log log = it == state.logs.end() ? Log{} : it->second;
    logs.set(name, Value::list({static_cast<std::int64_t>(log.size), hex64(log.sum)}));
  }
  Value unparsed = Value::list();
  for (const std::string& name : state.unparsed) unparsed.push_back(name_value(name));
  Value unsettled = Value::list();
  for (const std::string& name : state.unsettled) unsettled.push_back(name_value(name));
  const Value archive = Value::object({{"device", hex64(state.archive.device)},
                                       {"inode", hex64(state.archive.inode)},
                                       {"mtime", time_value(state.archive.mtime)},
                                       {"ctime", time_value(state.archive.ctime)},
                                       {"seen", time_value(state.seen)}});
  return json_text(Value::object({{"version", kIndexVersion},
                                  {"archive", archive},
                                  {"files", static_cast<std::int64_t>(state.files)},
                                  {"checked", state.checked},
                                  {"unparsed", unparsed},
                                  {"unsettled", unsettled},
                                  {"logs", logs}}));
}

// The state of the index in `folder`; none when it is missing, of another version or broken.
std::optional<IndexState> read_state(const OpenFolder& folder) {
  try {
    const std::optional<std::string> text = read_index_file(folder, kStateFile);
    if (!text) return std::nullopt;
    const Value document = parse_json(*text);
    if (!document.is_object() || document.get("version") != Value(kIndexVersion))
      return std::nullopt;
    IndexState state;
    const Value* archive = document.find("archive");
    const Value* files = document.find("files");
    const Value* checked = document.find("checked");
    const Value* unparsed = document.find("unparsed");
    const Value* unsettled = document.find("unsettled");
    const Value* logs = document.find("logs");
    if (!archive || !archive->is_object() || !files || !files->is_int() || files->as_int() < 0 ||
        !checked || !checked->is_int() || !unparsed || !unparsed->is_list() || !unsettled ||
        !unsettled->is_list() || !logs || !logs->is_object())
      return std::nullopt;
    const std::optional<std::uint64_t> device = parse_hex64(archive->get("device"));
    const std::optional<std::uint64_t> inode = parse_hex64(archive->get("inode"));
    const std::optional<FileTime> mtime = time_from(archive->find("mtime"));
    const std::optional<FileTime> ctime = time_from(archive->find("ctime"));
    const std::optional<FileTime> seen = time_from(archive->find("seen"));
    if (!device || !inode || !mtime || !ctime || !seen) return std::nullopt;
    state.archive = FolderStamp{*device, *inode, *mtime, *ctime};
    state.seen = *seen;
    state.files = static_cast<std::uint64_t>(files->as_int());
    state.checked = checked->as_int();
    for (const auto& [list, names] : {std::pair{unparsed, &state.unparsed},
                                      std::pair{unsettled, &state.unsettled}})
      for (const Value& name : list->as_list()) {
        std::optional<std::string> text_name = name_of(name);
        if (!text_name) return std::nullopt;
        names->insert(std::move(*text_name));
      }
    for (const std::string& name : log_names()) {
      // Every log is listed: a missing one is a state that lost its table, not an empty log.
      const Value* entry = logs->find(name);
      if (!entry || !entry->is_list() || entry->size() != 2 ||
          !entry->at(std::size_t{0}).is_int() || entry->at(std::size_t{0}).as_int() < 0)
        return std::nullopt;
      const std::optional<std::uint64_t> sum = parse_hex64(entry->at(std::size_t{1}));
      if (!sum) return std::nullopt;
      state.logs[name] = Log{static_cast<std::uint64_t>(entry->at(std::size_t{0}).as_int()), *sum};
    }
    return state;
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable or not understood: rebuilt
  }
}

// What indexing one archive file gives: its lines by log (one per distinct text id of its
// evidence), the symbol and ids of that evidence, and whether it could not be read or parsed.
struct FileLines {
  std::string key;
  std::map<std::string, std::string> by_log;
  std::string symbol;
  std::unordered_set<std::string> ids;
  bool unreadable = false;
};

FileLines evidence_lines(const fs::path& archive, const std::string& name, const std::string& key) {
  FileLines out;
  out.key = key;
  const std::optional<ArchivedDraw> draw = read_archived_draw(archive / name, &out.unreadable);
  if (!draw) return out;
  out.symbol = draw->symbol;
  const Value file = name_value(name);
  for (const DrawingEvidence& evidence : draw->evidence) {
    if (!evidence.id.is_string()) continue;
    std::string id(evidence.id.as_string());
    if (!out.ids.insert(id).second) continue;
    out.by_log[bucket_of(id)] += json_text(Value::list({draw->symbol, id, file, key})) + "\n";
  }
  return out;
}

// The line that says the file at `key` holds no evidence for `id`.
std::string void_line(const std::string& id, const std::string& name, const std::string& key) {
  return json_text(Value::list({Value(), id, name_value(name), key})) + "\n";
}

std::string names_line(const std::string& name, std::uint64_t inode, const std::string& key) {
  return json_text(Value::list({name_value(name), hex64(inode), key})) + "\n";
}

std::string removed_line(const std::string& name) {
  return json_text(Value::list({name_value(name), Value()})) + "\n";
}

// What the names log records of a covered file.
struct Recorded {
  std::uint64_t inode = 0;
  std::string key;
};
using NameTable = std::unordered_map<std::string, Recorded>;

NameTable parse_names(const std::string& log) {
  NameTable out;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos) throw IndexUnusable("A names line of the archive index is cut");
    Value line;
    try {
      line = parse_json(std::string_view(log).substr(at, end - at));
    } catch (const std::exception&) {
      throw IndexUnusable("A names line of the archive index is broken");
    }
    at = end + 1;
    std::optional<std::string> name;
    if (line.is_list() && line.size() >= 1) name = name_of(line.at(std::size_t{0}));
    if (name && line.size() == 2 && line.at(std::size_t{1}).is_null()) {
      out.erase(*name);
      continue;
    }
    std::optional<std::uint64_t> inode;
    if (name && line.size() == 3) inode = parse_hex64(line.at(std::size_t{1}));
    if (!inode || !line.at(std::size_t{2}).is_string())
      throw IndexUnusable("A names line of the archive index is broken");
    out[std::move(*name)] = Recorded{*inode, std::string(line.at(std::size_t{2}).as_string())};
  }
  return out;
}

// The archive folder's "*.json" entries (the files a scan reads) with the inode the listing
// gives (as the index goes by it): no file is looked at for that.
struct Listed {
  std::string name;
  std::uint64_t inode = 0;
};

std::vector<Listed> list_archive(const OpenFolder& archive) {
  const auto& file_id = times_in_place().file_id;
  const std::uint64_t device = file_id ? archive.id().first : 0;
  std::vector<Listed> out;
  for (auto& [name, inode] : folder_entries(archive))
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0)
      out.push_back(Listed{std::move(name), file_id ? file_id({device, inode}).second : inode});
  return out;
}

// The key of archive file `name` now (following links, as a read does); none when it is gone,
// kNoKey when it cannot be looked at. A key taken while the file's change time lies within the
// time granularity of the clock proves nothing: a later change within the same tick may leave the
// size and both times as they were. Such a file gets a key of its own that no stat gives again,
// so that wherever it is checked it is read again, and `trusted` says false.
std::optional<std::string> current_key(const OpenFolder& archive, const std::string& name,
                                       std::uint64_t* inode = nullptr, bool* trusted = nullptr) {
  const FileTime seen = clock_now();
  struct stat st {};
  if (trusted) *trusted = true;
  if (::fstatat(archive.fd(), name.c_str(), &st, 0) != 0)
    return errno == ENOENT || errno == ENOTDIR ? std::nullopt : std::optional<std::string>(kNoKey);
  adjust_stat(st);
  if (inode) *inode = static_cast<std::uint64_t>(st.st_ino);
  if (!too_close(time_of(st.st_ctim), seen)) return key_of(st);
  if (trusted) *trusted = false;
  return hex64(text_hash(key_of(st) + ":" + uuid4_hex()));
}

// ---- The index open for a lookup or an update --------------------------------------------------

// An index and the archive it covers, with the state as this process changed it: appends advance
// the logs at once, and commit() makes them visible to every reader.
class OpenIndex {
 public:
  OpenIndex(OpenFolder folder, IndexState state, const OpenFolder& archive)
      : folder_(std::move(folder)), state_(std::move(state)), archive_(archive) {}

  IndexState& state() { return state_; }
  const OpenFolder& folder() const { return folder_; }
  const OpenFolder& archive() const { return archive_; }
  bool changed() const { return changed_; }
  void mark_changed() { changed_ = true; }

  // The committed bytes of log `name` (this process's appends included); IndexUnusable when any
  // of them is missing or differs.
  const std::string& log(const std::string& name) {
    if (const auto it = read_.find(name); it != read_.end()) return it->second;
    const auto entry = state_.logs.find(name);
    if (entry == state_.logs.end()) throw IndexUnusable("The archive index has no log " + name);
    std::string text;
    if (entry->second.size > 0) {
      std::optional<std::string> bytes = read_index_file(folder_, name, entry->second.size);
      Log check;
      if (bytes) extend(check, {}, *bytes);
      if (!bytes || check.sum != entry->second.sum)
        throw IndexUnusable("The archive index log " + (folder_.path() / name).string() +
                            " lost or changed bytes");
      text = std::move(*bytes);
    }
    return read_[name] = std::move(text);
  }

  void append(const std::string& name, std::string_view bytes) {
    if (bytes.empty()) return;
    append_log(folder_, name, bytes, state_.logs[name]);
    if (const auto it = read_.find(name); it != read_.end()) it->second += bytes;
    changed_ = true;
  }

  // The names log's table, read on first use; IndexUnusable when it does not cover exactly the
  // files the state counts.
  NameTable& names() {
    if (!names_) {
      names_ = parse_names(log(kNamesLog));
      if (names_->size() != state_.files)
        throw IndexUnusable("The archive index's names log does not match its state");
    }
    return *names_;
  }

  // The key of archive file `name` as this lookup goes by it: the one it was indexed at when
  // this lookup indexed it, else what current_key gives.
  std::optional<std::string> key_now(const std::string& name) {
    if (const auto it = indexed_.find(name); it != indexed_.end()) return it->second;
    return current_key(archive_, name);
  }

  // Whether this lookup indexed archive file `name` already.
  bool indexed(const std::string& name) const { return indexed_.count(name) > 0; }

  // Indexes archive file `name` as it is now, unless the names log records it at the key it has
  // now (and `reread` is false): appends its evidence lines at its key and its names line, and
  // notes whether it parsed and whether its key can be trusted. `listed` is the inode its
  // folder's listing gave; `known_new` says it is not covered yet (the names log is then not
  // read). Returns what the file showed; none when it is gone (a covered one is then dropped) or
  // was indexed at its key already.
  std::optional<FileLines> index_file(const std::string& name, std::optional<std::uint64_t> listed,
                                      bool reread = false, bool known_new = false) {
    std::uint64_t stat_inode = 0;
    bool trusted = true;
    const std::optional<std::string> key = current_key(archive_, name, &stat_inode, &trusted);
    const std::optional<Recorded> previous = known_new ? std::nullopt : recorded(name);
    if (!key) {
      if (previous) remove(name);
      return std::nullopt;
    }
    const std::uint64_t inode = listed.value_or(stat_inode);
    if (previous && previous->key == *key && !reread) {
      if (previous->inode != inode) record(name, inode, *key, previous);
      return std::nullopt;
    }
    FileLines lines = evidence_lines(archive_.path(), name, *key);
    for (const auto& [log_name, text] : lines.by_log) append(log_name, text);
    record(name, inode, *key, previous);
    if (lines.unreadable)
      state_.unparsed.insert(name);
    else
      state_.unparsed.erase(name);
    if (trusted)
      state_.unsettled.erase(name);
    else
      state_.unsettled.insert(name);
    indexed_[name] = *key;
    return lines;
  }

  // Drops a covered file that is gone: its lines stay, and are passed over as a file that is gone.
  void remove(const std::string& name) {
    const std::optional<Recorded> previous = recorded(name);
    if (!previous) return;
    append(kNamesLog, removed_line(name));
    state_.files -= 1;
    state_.unparsed.erase(name);
    state_.unsettled.erase(name);
    names_->erase(name);
    indexed_.erase(name);
  }

  void commit() {
    replace_in_folder(folder_, kStateFile, state_text(state_));
    changed_ = false;
  }

 private:
  std::optional<Recorded> recorded(const std::string& name) {
    NameTable& table = names();
    const auto it = table.find(name);
    return it == table.end() ? std::nullopt : std::optional<Recorded>(it->second);
  }

  void record(const std::string& name, std::uint64_t inode, const std::string& key,
              const std::optional<Recorded>& previous) {
    append(kNamesLog, names_line(name, inode, key));
    if (!previous) state_.files += 1;
    if (names_) (*names_)[name] = Recorded{inode, key};
  }

  OpenFolder folder_;
  IndexState state_;
  const OpenFolder& archive_;
  std::map<std::string, std::string> read_;
  std::optional<NameTable> names_;
  std::unordered_map<std::string, std::string> indexed_;  // files this lookup indexed: their keys
  bool changed_ = false;
};

// Makes a damaged index one that every worker rebuilds: its state goes (under the lock).
void mark_for_rebuild(const OpenIndex& index) noexcept {
  ::unlinkat(index.folder().fd(), kStateFile, 0);
}

// Brings the index up to the archive folder: nothing is listed when the folder is as recorded
// and was recorded well after its last change; otherwise its names and inodes are listed, removed
// files are dropped, and every other file is read whose name or inode the index does not know or
// whose key differs from the one recorded. Names and inodes alone do not tell: a file deleted and
// written again, or replaced by a temporary renamed over it, often gets the inode number it had
// (ext4 hands a freed inode to the next new file). The folder's stamp is recorded once it proves
// something.
void catch_up_with_folder(OpenIndex& index) {
  const FileTime seen = clock_now();
  struct stat st {};
  if (::fstat(index.archive().fd(), &st) != 0)
    throw os_error(errno, index.archive().path().string());
  adjust_stat(st);
  const FolderStamp stamp = stamp_of(st);
  IndexState& state = index.state();
  if (stamp == state.archive && !may_hide_a_change(state.archive, state.seen)) return;
  const std::vector<Listed> listing = list_archive(index.archive());
  NameTable& names = index.names();
  std::unordered_set<std::string> listed;
  for (const Listed& entry : listing) {
    listed.insert(entry.name);
    const auto it = names.find(entry.name);
    if (it != names.end() && it->second.inode == entry.inode &&
        index.key_now(entry.name) == it->second.key)
      continue;
    index.index_file(entry.name, entry.inode);
  }
  std::vector<std::string> gone;
  for (const auto& [name, recorded] : names)
    if (!listed.count(name)) gone.push_back(name);
  for (const std::string& name : gone) index.remove(name);
  state.archive = stamp;
  state.seen = seen;
  // Worth a write of its own only when it lets later lookups skip the listing.
  if (!may_hide_a_change(stamp, seen)) index.mark_changed();
}

// Reads again the covered files that did not parse when indexed; those that parse now are
// indexed (nothing is written for the others).
void recheck_unparsed(OpenIndex& index) {
  const std::set<std::string> unparsed = index.state().unparsed;
  for (const std::string& name : unparsed) {
    if (index.indexed(name)) continue;
    bool unreadable = false;
    read_archived_draw(index.archive().path() / name, &unreadable);
    if (!unreadable) index.index_file(name, std::nullopt, /*reread=*/true);
  }
}

// Reads again the covered files whose key was taken too close to their last change: a change
// since may have left their size and times as they were, and their folder's too. Each is read on
// every lookup until a key of it is taken well after its last change.
void recheck_unsettled(OpenIndex& index) {
  const std::set<std::string> unsettled = index.state().unsettled;
  for (const std::string& name : unsettled)
    if (!index.indexed(name)) index.index_file(name, std::nullopt, /*reread=*/true);
}

// One evidence-log line: [symbol or null, id, name, key].
struct EvidenceLine {
  std::optional<std::string> symbol;
  std::string name;
  std::string key;
};

// Calls `use` for every line of log `text` whose id is `id`; IndexUnusable when one is broken.
template <typename Use>
void lines_with_id(const std::string& text, const std::string& id, Use use) {
  // The id is the second item of a line, so it stands between two commas there and only there.
  const std::string needle = "," + json_text(Value(id)) + ",";
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* at = begin; at < end;) {
    const void* hit =
        ::memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size());
    if (!hit) break;
    const char* found = static_cast<const char*>(hit);
    const char* line_begin = found;
    while (line_begin > begin && line_begin[-1] != '\n') --line_begin;
    const char* line_end = static_cast<const char*>(std::memchr(found, '\n', end - found));
    if (!line_end) throw IndexUnusable("An evidence line of the archive index is cut");
    at = line_end + 1;
    Value line;
    try {
      line =
          parse_json(std::string_view(line_begin, static_cast<std::size_t>(line_end - line_begin)));
    } catch (const std::exception&) {
      throw IndexUnusable("An evidence line of the archive index is broken");
    }
    if (!line.is_list() || line.size() != 4)
      throw IndexUnusable("An evidence line of the archive index is broken");
    const Value& symbol = line.at(std::size_t{0});
    const Value& line_id = line.at(std::size_t{1});
    const std::optional<std::string> name = name_of(line.at(std::size_t{2}));
    const Value& key = line.at(std::size_t{3});
    if (!(symbol.is_string() || symbol.is_null()) || !line_id.is_string() || !name ||
        !key.is_string())
      throw IndexUnusable("An evidence line of the archive index is broken");
    if (line_id.as_string() != id) continue;  // the needle stood in a name or symbol
    use(EvidenceLine{
        symbol.is_null() ? std::nullopt : std::optional<std::string>(symbol.as_string()), *name,
        std::string(key.as_string())});
  }
}

// The files whose Draw of `symbol` made a drawing under one of `ids`. Every file the logs name for
// an id is checked against its key first: lines of another key are passed over, and a file whose
// key the lines of that id do not know yet is read and indexed anew (or, when the names log knows
// its key already, noted as holding no evidence for that id); a file read anew is named when it
// holds any of `ids` now.
std::vector<std::string> find_files(OpenIndex& index, std::string_view symbol,
                                    const std::vector<std::string>& ids) {
  // Per file and id: the keys of its lines for the id, and those of lines of `symbol`.
  struct Keys {
    std::set<std::string> any;
    std::set<std::string> matching;
  };
  std::map<std::string, std::map<std::string, Keys>> by_file;
  for (const std::string& id : std::set<std::string>(ids.begin(), ids.end()))
    lines_with_id(index.log(bucket_of(id)), id, [&](const EvidenceLine& line) {
      Keys& keys = by_file[line.name][id];
      keys.any.insert(line.key);
      if (line.symbol == symbol) keys.matching.insert(line.key);
    });

  std::vector<std::string> out;
  std::set<std::string> found;
  const auto add = [&](const std::string& name) {
    if (found.insert(name).second) out.push_back(name);
  };
  struct Open {
    std::string name;
    std::string key;
    std::vector<std::string> ids;
  };
  std::vector<Open> open;
  for (const auto& [name, per_id] : by_file) {
    // A file that is gone or cannot be looked at holds no evidence, as for a scan.
    const std::optional<std::string> key = index.key_now(name);
    if (!key || *key == kNoKey) continue;
    Open unknown{name, *key, {}};
    for (const auto& [id, keys] : per_id) {
      if (!keys.any.count(*key))
        unknown.ids.push_back(id);
      else if (keys.matching.count(*key))
        add(name);
    }
    if (!unknown.ids.empty()) open.push_back(std::move(unknown));
  }
  for (const Open& file : open) {
    const NameTable& names = index.names();
    const auto known = names.find(file.name);
    if (known != names.end() && known->second.key == file.key) {
      for (const std::string& id : file.ids)
        index.append(bucket_of(id), void_line(id, file.name, file.key));
      continue;
    }
    const std::optional<FileLines> lines = index.index_file(file.name, std::nullopt);
    if (!lines || lines->unreadable) continue;
    for (const std::string& id : file.ids)
      if (!lines->ids.count(id)) index.append(bucket_of(id), void_line(id, file.name, lines->key));
    // Read anew, the file answers for every id looked up that it holds now, not only for those
    // the logs named it for: a rewrite may have given it another one.
    const auto holds = [&](const std::string& id) { return lines->ids.count(id) > 0; };
    if (lines->symbol == symbol && std::any_of(ids.begin(), ids.end(), holds)) add(file.name);
  }
  return out;
}

// ---- Opening, building and swapping ------------------------------------------------------------

// The archive and index folders of a state folder, opened.
struct Places {
  OpenFolder root;
  OpenFolder archive;
};

// None when the state folder or its archive folder does not exist.
std::optional<Places> open_places(const fs::path& root) {
  std::optional<OpenFolder> root_folder = open_followed(AT_FDCWD, root, root);
  if (!root_folder) return std::nullopt;
  std::optional<OpenFolder> archive =
      open_followed(root_folder->fd(), kArchiveFolder, root / kArchiveFolder);
  if (!archive) return std::nullopt;
  return Places{std::move(*root_folder), std::move(*archive)};
}

// The live index's folder and state when both can be used; none otherwise (missing, put there by
// someone else, of another version, broken).
std::optional<std::pair<OpenFolder, IndexState>> usable_index(const Places& places) {
  try {
    std::optional<OpenFolder> folder =
        open_index_folder(places.root, std::string(kArchiveIndexFolder));
    if (!folder) return std::nullopt;
    std::optional<IndexState> state = read_state(*folder);
    if (!state) return std::nullopt;
    return std::make_pair(std::move(*folder), std::move(*state));
  } catch (const IndexUnusable&) {
    return std::nullopt;
  }
}

std::int64_t epoch_seconds(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Builds a complete index of the archive in a fresh folder of `root` (a temporary name of the
// index folder's) without taking the lock: nothing else writes there. Returns its name; none,
// leaving nothing, when the archive holds no "*.json" name.
std::optional<std::string> build_fresh(const Places& places,
                                       std::chrono::system_clock::time_point now) {
  IndexState state;
  state.seen = clock_now();
  struct stat st {};
  if (::fstat(places.archive.fd(), &st) != 0)
    throw os_error(errno, places.archive.path().string());
  adjust_stat(st);
  state.archive = stamp_of(st);
  const std::vector<Listed> listing = list_archive(places.archive);
  if (listing.empty()) return std::nullopt;
  state.checked = epoch_seconds(now);
  for (const std::string& log : log_names()) state.logs[log] = Log{};

  const std::string name = temporary_name(kArchiveIndexFolder);
  try {
    const OpenFolder folder = make_folder_in(places.root, name);
    std::map<std::string, std::string> pending;
    const auto flush = [&](const std::string& log) {
      std::string& bytes = pending[log];
      append_log(folder, log, bytes, state.logs[log]);
      bytes.clear();
    };
    const auto add = [&](const std::string& log, const std::string& text) {
      std::string& bytes = pending[log];
      bytes += text;
      if (bytes.size() >= kBuildBuffer) flush(log);
    };
    for (const Listed& entry : listing) {
      bool trusted = true;
      const std::optional<std::string> key =
          current_key(places.archive, entry.name, nullptr, &trusted);
      if (!key) continue;  // removed since it was listed
      const FileLines lines = evidence_lines(places.archive.path(), entry.name, *key);
      for (const auto& [log, text] : lines.by_log) add(log, text);
      add(kNamesLog, names_line(entry.name, entry.inode, *key));
      if (lines.unreadable) state.unparsed.insert(entry.name);
      if (!trusted) state.unsettled.insert(entry.name);
      state.files += 1;
    }
    for (auto& [log, bytes] : pending)
      if (!bytes.empty()) flush(log);
    replace_in_folder(folder, kStateFile, state_text(state));
  } catch (...) {
    dispose(places.root, name);
    throw;
  }
  return name;
}

// Puts the freshly built index `fresh` in the live index's place, under the lock: whatever is
// there (an older or broken index, or something that is not the user's) is first renamed aside
// and then disposed of (another user's folder stays aside, untouched).
void swap_in(const Places& places, const std::string& fresh) {
  const int root = places.root.fd();
  const std::string live(kArchiveIndexFolder);
  const std::string aside = temporary_name(live);
  const bool moved = ::renameat(root, live.c_str(), root, aside.c_str()) == 0;
  if (!moved && errno != ENOENT) throw os_error(errno, (places.root.path() / live).string());
  if (::renameat(root, fresh.c_str(), root, live.c_str()) != 0) {
    const int err = errno;
    if (moved) ::renameat(root, aside.c_str(), root, live.c_str());
    throw os_error(err, (places.root.path() / fresh).string());
  }
  if (moved) dispose(places.root, aside);
}

// Rebuilds the index without holding the lock, then swaps it in under the lock unless another
// worker swapped in a usable one meanwhile.
void rebuild_unlocked(const fs::path& root, const Places& places,
                      std::chrono::system_clock::time_point now) {
  const std::optional<std::string> fresh = build_fresh(places, now);
  if (!fresh) return;
  try {
    StateLock lock(root);
    if (usable_index(places))
      dispose(places.root, *fresh);
    else
      swap_in(places, *fresh);
  } catch (...) {
    dispose(places.root, *fresh);
    throw;
  }
  remove_stale_index_folders(places.root);
}

bool full_check_due(const IndexState& state, std::chrono::system_clock::time_point now) {
  const std::int64_t seconds = epoch_seconds(now);
  const std::int64_t interval =
      std::chrono::duration_cast<std::chrono::seconds>(kArchiveFullCheckInterval).count();
  return state.checked > seconds || seconds - state.checked >= interval;
}

// Looks at every archive file without the lock, then, under it, indexes anew those whose key
// differs from the one recorded (looked at again first) and records the check.
void full_check(const fs::path& root, const Places& places,
                std::chrono::system_clock::time_point now) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const Listed& entry : list_archive(places.archive))
    if (std::optional<std::string> key = current_key(places.archive, entry.name))
      keys.emplace_back(entry.name, std::move(*key));
  StateLock lock(root);
  std::optional<std::pair<OpenFolder, IndexState>> live = usable_index(places);
  if (!live) return;
  OpenIndex index(std::move(live->first), std::move(live->second), places.archive);
  try {
    catch_up_with_folder(index);
    for (const auto& [name, key] : keys) {
      const NameTable& names = index.names();
      const auto it = names.find(name);
      if (it != names.end() && it->second.key != key) index.index_file(name, it->second.inode);
    }
  } catch (const IndexUnusable&) {
    mark_for_rebuild(index);
    return;
  }
  index.state().checked = epoch_seconds(now);
  index.commit();
  remove_stale_temporaries(index.folder());
  remove_stale_index_folders(places.root);
}

// The lookup proper, under the lock. None when the index must be rebuilt first (a damaged one
// loses its state here, so that every worker sees it must be rebuilt).
std::optional<std::vector<std::string>> locked_lookup(const fs::path& root, std::string_view symbol,
                                                      const std::vector<std::string>& ids) {
  const std::optional<Places> places = open_places(root);
  if (!places) return std::vector<std::string>{};
  std::optional<OpenFolder> folder;
  try {
    folder = open_index_folder(places->root, std::string(kArchiveIndexFolder));
  } catch (const IndexUnusable&) {
    return std::nullopt;
  }
  if (!folder) {
    if (list_archive(places->archive).empty()) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::optional<IndexState> state = read_state(*folder);
  if (!state) return std::nullopt;
  OpenIndex index(std::move(*folder), std::move(*state), places->archive);
  try {
    catch_up_with_folder(index);
    recheck_unparsed(index);
    recheck_unsettled(index);
    std::vector<std::string> files = find_files(index, symbol, ids);
    if (index.changed()) index.commit();
    return files;
  } catch (const IndexUnusable&) {
    mark_for_rebuild(index);
    return std::nullopt;
  }
}

}  // namespace

ArchiveIndexTimes set_archive_index_times(ArchiveIndexTimes times) {
  std::swap(times, times_in_place());
  return times;
}

std::chrono::system_clock::time_point archive_index_now() {
  const ArchiveIndexTimes& times = times_in_place();
  return times.now ? times.now() : std::chrono::system_clock::now();
}

void prepare_archive_index(const fs::path& root,
                           std::chrono::system_clock::time_point now) noexcept {
  try {
    if (state_lock_held(root)) return;
    const std::optional<Places> places = open_places(root);
    if (!places) return;
    const std::optional<std::pair<OpenFolder, IndexState>> live = usable_index(*places);
    if (!live)
      rebuild_unlocked(root, *places, now);
    else if (full_check_due(live->second, now))
      full_check(root, *places, now);
  } catch (const std::exception&) {
    // Left to a later call; a lookup meanwhile falls back to what it can do.
  }
}

std::optional<std::vector<std::string>> indexed_archive_files(
    const fs::path& root, std::string_view symbol, const std::vector<std::string>& ids,
    std::chrono::system_clock::time_point now) {
  try {
    const bool caller_locks = state_lock_held(root);
    if (!caller_locks) prepare_archive_index(root, now);
    for (int attempt = 0; attempt < 2; ++attempt) {
      {
        StateLock lock(root);
        std::optional<std::vector<std::string>> files = locked_lookup(root, symbol, ids);
        if (files) return files;
      }
      // A rebuild under a lock the caller holds would keep every other worker waiting for it:
      // the caller scans this once, and the next preparation rebuilds.
      if (caller_locks) return std::nullopt;
      prepare_archive_index(root, now);
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void index_archived(const fs::path& root, const std::string& name) {
  StateLock lock(root);
  const std::optional<Places> places = open_places(root);
  if (!places) return;
  std::optional<std::pair<OpenFolder, IndexState>> live = usable_index(*places);
  if (!live) return;
  OpenIndex index(std::move(live->first), std::move(live->second), places->archive);
  try {
    index.index_file(name, std::nullopt, /*reread=*/true, /*known_new=*/true);
  } catch (const IndexUnusable&) {
    mark_for_rebuild(index);
    return;
  }
  index.commit();
}

}  // namespace qv
