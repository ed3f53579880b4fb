#include "worker/core/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/uuid.h"

namespace qv {

namespace {

// A lock file by device and inode number: one folder however it is named.
using LockId = std::pair<std::uint64_t, std::uint64_t>;

struct HeldLock {
  int fd = -1;
  int holders = 0;
};

// The locks this process holds. The worker is single-threaded, so a plain map will do.
std::map<LockId, HeldLock>& held_locks() {
  static std::map<LockId, HeldLock> locks;
  return locks;
}

LockId id_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The folder written absolute and normal, without a trailing separator (for messages).
fs::path folder_name(const fs::path& folder) {
  fs::path key = absolute_path(folder);
  if (!key.has_filename() && key.has_parent_path() && key != key.root_path()) key = key.parent_path();
  return key;
}

fs::path lock_path(const fs::path& folder) { return folder / std::string(kStateLockName); }

// The lock of `folder` when this process holds it already.
std::optional<LockId> held_lock_of(const fs::path& folder) {
  struct stat st {};
  if (::stat(lock_path(folder).c_str(), &st) != 0) return std::nullopt;
  const LockId id = id_of(st);
  if (held_locks().count(id) == 0) return std::nullopt;
  return id;
}

// Opens `folder`'s lock file, creating it private when it is missing. -1 with errno on failure.
int open_lock_file(const fs::path& folder) {
  const fs::path path = lock_path(folder);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd >= 0) {
    // The umask may have taken the owner's bits away; other processes must still open it.
    ::fchmod(fd, kPrivateFileMode);
    return fd;
  }
  if (errno != EEXIST) return -1;
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

std::string whole_seconds(std::chrono::milliseconds span) {
  return std::to_string((span.count() + 999) / 1000);
}

fs::path folder_of(const fs::path& file) {
  return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// The folders whose files the symbolic links directly in `folder` lead to (where writes through
// them land). Links that state_write_target refuses, and links to folders, are left out: nothing
// is written through them.
std::vector<fs::path> linked_folders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_symlink(type_ec)) continue;
    try {
      const fs::path target = state_write_target(it->path());
      if (is_dir(target)) continue;
      const fs::path target_folder = folder_of(target);
      if (is_dir(target_folder)) out.push_back(target_folder);
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Whether someone other than the user could make or change entries of the folder holding `link`.
bool folder_open_to_others(const fs::path& link) {
  struct stat st {};
  if (::stat(folder_of(link).c_str(), &st) != 0) return true;
  const bool owner_trusted = st.st_uid == ::geteuid() || st.st_uid == 0;
  return !owner_trusted || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

StateLock::StateLock(const fs::path& folder, std::chrono::milliseconds wait)
    : folder_(folder_name(folder)) {
  auto& locks = held_locks();
  if (const std::optional<LockId> id = held_lock_of(folder_)) {
    ++locks[*id].holders;
    held_.push_back(*id);
    return;
  }
  make_directories(folder_);

  // The folder's own lock, then those of the folders its links write into. Each is opened once;
  // a lock this process holds already only gets one holder more.
  struct Candidate {
    LockId id;
    int fd;
    fs::path folder;
  };
  std::vector<Candidate> fresh;
  std::vector<LockId> reentered;
  const auto close_fresh = [&] {
    for (const Candidate& c : fresh) ::close(c.fd);  // closing releases a flock already had
    fresh.clear();
  };
  std::vector<fs::path> folders{folder_};
  for (fs::path& linked : linked_folders(folder_)) folders.push_back(std::move(linked));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const int fd = open_lock_file(folders[i]);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      if (i > 0) continue;  // a write into that folder fails with its own error
      close_fresh();
      throw os_error(err, lock_path(folder_).string());
    }
    const LockId id = id_of(st);
    // A folder met twice (the state folder itself, or two links into one folder) or locked by
    // this process already is not opened again: a second descriptor's flock would wait for ours.
    const bool held = locks.count(id) != 0;
    const bool again = std::find(reentered.begin(), reentered.end(), id) != reentered.end() ||
                       std::any_of(fresh.begin(), fresh.end(),
                                   [&](const Candidate& c) { return c.id == id; });
    if (held || again) {
      ::close(fd);
      if (held && !again) reentered.push_back(id);
      continue;
    }
    fresh.push_back({id, fd, folder_name(folders[i])});
  }

  // One fixed order for every process: whoever holds the first of two locks is never waiting for
  // someone who holds the second and waits for the first.
  std::sort(fresh.begin(), fresh.end(),
            [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
  // Poll rather than block, so the wait has a bound; a short sleep keeps a waiting worker cheap.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (const Candidate& c : fresh) {
    for (;;) {
      if (::flock(c.fd, LOCK_EX | LOCK_NB) == 0) break;
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EWOULDBLOCK) {
        close_fresh();
        throw os_error(err, lock_path(c.folder).string());
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        const fs::path busy = c.folder;
        close_fresh();
        throw RuntimeError("Another worker kept the state folder " + busy.string() +
                           " locked for " + whole_seconds(wait) + " seconds");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (const Candidate& c : fresh) {
    locks[c.id] = HeldLock{c.fd, 1};
    held_.push_back(c.id);
  }
  for (const LockId& id : reentered) {
    ++locks[id].holders;
    held_.push_back(id);
  }
}

StateLock::~StateLock() {
  auto& locks = held_locks();
  for (const LockId& id : held_) {
    auto it = locks.find(id);
    if (it == locks.end() || --it->second.holders > 0) continue;
    // Closing the descriptor releases the flock.
    ::close(it->second.fd);
    locks.erase(it);
  }
}

bool state_lock_held(const fs::path& folder) { return held_lock_of(folder).has_value(); }

fs::path state_write_target(const fs::path& path) {
  fs::path current = path;
  for (int links = 0; links < 40; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // Whoever can change the link, or the folder entry that holds it, chooses which file gets
    // written: the user's own links in the user's own folders only.
    const bool foreign = st.st_uid != ::geteuid();
    if (foreign || folder_open_to_others(current)) {
      const std::string fault = foreign ? "owned by another user"
                                        : "in a folder that other users can write";
      const std::string reason =
          current == path ? "it is a symbolic link " + fault
                          : "it leads through the symbolic link " + current.string() + ", " +
                                (foreign ? "which is " : "which lies ") + fault;
      throw OSError("Cannot write " + path.string() + ": " + reason, EPERM);
    }
    std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
      if (n < 0) throw os_error(errno, current.string());
      if (static_cast<std::size_t>(n) < text.size()) {
        text.resize(static_cast<std::size_t>(n));
        break;
      }
      text.resize(text.size() * 2);  // the link grew since lstat
    }
    const fs::path next(text);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  throw os_error(ELOOP, path.string());
}

void replace_state_file(const fs::path& target, std::string_view data, const fs::path& temporary) {
  const fs::path file = state_write_target(target);
  if (file == target) return replace_file(target, data, temporary);
  // Renaming over the link itself would put a plain file in its place and leave the link's target
  // with the old content; the write goes to the target, from a temporary file in its own folder.
  // Other writers reach that file through other links, each under its own state folder's lock,
  // so the temporary name is this write's alone and the target folder's lock is taken as well
  // (held already when the link was there as the run locked its folder; see StateLock).
  const fs::path folder = folder_of(file);
  const fs::path temporary_file =
      folder / (file.filename().string() + "." + uuid4_hex() + ".tmp");
  if (!is_dir(folder)) throw os_error(ENOENT, temporary_file.string());
  StateLock lock(folder);
  create_exclusive_then_rename(file, data, temporary_file);
}

void replace_state_file(const fs::path& target, std::string_view data) {
  replace_state_file(target, data, replacement_temp_path(target));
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
