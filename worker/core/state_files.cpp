#include "worker/core/state_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/private_files.h"

namespace qv {

namespace {

// A lock by device and inode number of what is locked (the lock file, or a folder): one lock
// however it is named.
using LockId = std::pair<std::uint64_t, std::uint64_t>;

struct HeldLock {
  UniqueFd fd;  // closing it releases the flock
  int holders = 0;
};

// The locks this process holds. The worker is single-threaded, so a plain map will do.
std::map<LockId, HeldLock>& held_locks() {
  static std::map<LockId, HeldLock> locks;
  return locks;
}

// One lock a StateLock needs: what to flock, and the folder to name when it cannot be had.
struct Wanted {
  LockId id;
  UniqueFd fd;
  fs::path folder;
};

// The folder written absolute and normal, without a trailing separator (for messages).
fs::path folder_name(const fs::path& folder) {
  fs::path key = absolute_path(folder);
  if (!key.has_filename() && key.has_parent_path() && key != key.root_path()) key = key.parent_path();
  return key;
}

// The lock file in the checked state folder, created private when missing (never through a link).
Wanted lock_file_of(const OpenFolder& state, const fs::path& shown) {
  const std::string name(kStateLockName);
  const fs::path path = shown / name;
  UniqueFd fd(::openat(state.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kPrivateFileMode));
  if (fd) {
    // The umask may have taken the owner's bits away; other processes must still open it.
    if (::fchmod(fd.get(), kPrivateFileMode) != 0) throw os_error(errno, path.string());
  } else if (errno == EEXIST) {
    fd = UniqueFd(::openat(state.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) throw os_error(errno, path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, path.string());
  return {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
          std::move(fd), shown};
}

// A folder's own lock: its descriptor, which flock locks without any file being made.
Wanted folder_lock_of(const OpenFolder& folder, const fs::path& shown) {
  return {folder.id(), folder.open_readable(), shown};
}

// The folders whose files the symbolic links directly in `state` lead to (where writes through
// them land), each ready to lock. Links the way rule refuses, links to folders, and targets that
// cannot be opened are left out: nothing is written through them, or the write fails by itself.
std::vector<Wanted> linked_folder_locks(const OpenFolder& state, const fs::path& shown) {
  std::vector<Wanted> out;
  UniqueFd listing = state.open_readable();
  DIR* dir = ::fdopendir(listing.get());
  if (!dir) return out;
  listing.release();  // the listing owns it now
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
      continue;
    try {
      const WriteTarget target = private_write_target(shown / entry->d_name);
      struct stat end {};
      if (target.exists &&
          ::fstatat(target.folder.fd(), target.name.c_str(), &end, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(end.st_mode))
        continue;
      out.push_back(folder_lock_of(target.folder, folder_name(target.folder.path())));
    } catch (const std::exception&) {
    }
  }
  ::closedir(dir);
  return out;
}

std::string whole_seconds(std::chrono::milliseconds span) {
  return std::to_string((span.count() + 999) / 1000);
}

// Takes the locks of `wanted` this process does not hold yet and counts one more holder of each
// it holds; returns every id once. See StateLock for the order and the waits.
std::vector<LockId> take_locks(std::vector<Wanted> wanted, std::chrono::milliseconds wait) {
  auto& locks = held_locks();
  const bool holding = !locks.empty();
  std::sort(wanted.begin(), wanted.end(),
            [](const Wanted& a, const Wanted& b) { return a.id < b.id; });
  // A lock met twice, or held already, is not taken again: a second descriptor's flock would wait
  // for our own.
  wanted.erase(std::unique(wanted.begin(), wanted.end(),
                           [](const Wanted& a, const Wanted& b) { return a.id == b.id; }),
               wanted.end());
  // Poll rather than block, so the wait has a bound; a short sleep keeps a waiting worker cheap.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (Wanted& w : wanted) {
    if (locks.count(w.id)) continue;
    for (;;) {
      if (::flock(w.fd.get(), LOCK_EX | LOCK_NB) == 0) break;
      const int err = errno;
      if (err == EINTR) continue;
      // Closing the descriptors of `wanted` on the way out releases what was had so far.
      if (err != EWOULDBLOCK) throw os_error(err, w.folder.string());
      if (holding)
        throw RuntimeError("Another worker is using the folder " + w.folder.string() +
                           ", which this run had not locked when it began; run again");
      if (std::chrono::steady_clock::now() >= deadline)
        throw RuntimeError("Another worker kept the state folder " + w.folder.string() +
                           " locked for " + whole_seconds(wait) + " seconds");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<LockId> ids;
  for (Wanted& w : wanted) {
    HeldLock& held = locks[w.id];
    if (held.holders == 0) held.fd = std::move(w.fd);
    ++held.holders;
    ids.push_back(w.id);
  }
  return ids;
}

void release_locks(const std::vector<LockId>& ids) noexcept {
  auto& locks = held_locks();
  for (const LockId& id : ids) {
    auto it = locks.find(id);
    if (it != locks.end() && --it->second.holders <= 0) locks.erase(it);  // closes the descriptor
  }
}

// Holds a folder's lock for one write through a link.
class FolderWriteLock {
 public:
  explicit FolderWriteLock(const OpenFolder& folder) {
    std::vector<Wanted> wanted;
    wanted.push_back(folder_lock_of(folder, folder_name(folder.path())));
    ids_ = take_locks(std::move(wanted), kStateLockWait);
  }
  ~FolderWriteLock() { release_locks(ids_); }
  FolderWriteLock(const FolderWriteLock&) = delete;
  FolderWriteLock& operator=(const FolderWriteLock&) = delete;

 private:
  std::vector<LockId> ids_;
};

}  // namespace

StateLock::StateLock(const fs::path& folder, std::chrono::milliseconds wait)
    : folder_(folder_name(folder)) {
  const OpenFolder state = open_private_folder(folder_, /*create=*/true);
  std::vector<Wanted> wanted;
  wanted.push_back(lock_file_of(state, folder_));
  wanted.push_back(folder_lock_of(state, folder_));
  // A nested holder only counts itself in; the outer one took the links' folders.
  if (!held_locks().count(wanted.back().id))
    for (Wanted& linked : linked_folder_locks(state, folder_)) wanted.push_back(std::move(linked));
  held_ = take_locks(std::move(wanted), wait);
}

StateLock::~StateLock() { release_locks(held_); }

bool state_lock_held(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return held_locks().count(
             {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}) != 0;
}

void replace_state_file(const fs::path& target, std::string_view data) {
  const WriteTarget file = private_write_target(target, /*create=*/true);
  if (!file.through_link)
    return replace_in_folder(file.folder, file.name, data,
                             replacement_temp_path(target).filename().string());
  // Renaming over the link itself would put a plain file in its place and leave the link's target
  // with the old content; the write goes to the target, from a temporary file in its own folder,
  // under that folder's lock (held already when the link was there as the run locked its folder).
  const FolderWriteLock lock(file.folder);
  replace_in_folder(file.folder, file.name, data);
}

std::string json_type_phrase(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "a boolean";
    case Value::Type::Int: return "an integer";
    case Value::Type::Float: return "a number";
    case Value::Type::String: return "a text";
    case Value::Type::List: return "a list";
    case Value::Type::Object: return "an object";
  }
  return "a value";
}

Value read_state_object(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return Value::object();  // no file there (a dangling link included)
  std::string text;
  try {
    text = read_file(path);
  } catch (const OSError& error) {
    const int err = error.error_number();
    throw OSError("Cannot read " + path.string() + ": " + (err ? std::strerror(err) : error.message()),
                  err);
  }
  Value document;
  try {
    document = parse_json(text);
  } catch (const JSONDecodeError& error) {
    throw JSONDecodeError(path.string() + " is not valid JSON: " + error.message());
  }
  if (!document.is_object())
    throw ValueError(path.string() + " must hold a JSON object, not " + json_type_phrase(document));
  return document;
}

}  // namespace qv
