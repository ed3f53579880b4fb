#include "worker/core/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"

namespace qv {

namespace {

struct HeldLock {
  int fd = -1;
  int holders = 0;
};

// The locks this process holds, by folder. The worker is single-threaded, so a plain map will do.
std::map<fs::path, HeldLock>& held_locks() {
  static std::map<fs::path, HeldLock> locks;
  return locks;
}

// One key per folder however it is written ("a/b", "a/b/", "a/./b/."): absolute and normal, without
// a trailing separator. Links are not resolved; the state folder is always named the same way.
fs::path lock_key(const fs::path& folder) {
  fs::path key = absolute_path(folder);
  if (!key.has_filename() && key.has_parent_path() && key != key.root_path()) key = key.parent_path();
  return key;
}

std::string whole_seconds(std::chrono::milliseconds span) {
  return std::to_string((span.count() + 999) / 1000);
}

}  // namespace

StateLock::StateLock(const fs::path& folder, std::chrono::milliseconds wait)
    : folder_(lock_key(folder)) {
  auto& locks = held_locks();
  if (auto it = locks.find(folder_); it != locks.end()) {
    ++it->second.holders;
    return;
  }
  make_directories(folder_);
  const fs::path path = folder_ / std::string(kStateLockName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error(errno, path.string());
  // Poll rather than block, so the wait has a bound; a short sleep keeps a waiting worker cheap.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      throw os_error(err, path.string());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      throw RuntimeError("Another worker kept the state folder " + folder_.string() +
                         " locked for " + whole_seconds(wait) + " seconds");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  locks[folder_] = HeldLock{fd, 1};
}

StateLock::~StateLock() {
  auto& locks = held_locks();
  auto it = locks.find(folder_);
  if (it == locks.end()) return;
  if (--it->second.holders > 0) return;
  // Closing the descriptor releases the flock.
  ::close(it->second.fd);
  locks.erase(it);
}

bool state_lock_held(const fs::path& folder) {
  return held_locks().count(lock_key(folder)) != 0;
}

fs::path state_write_target(const fs::path& path) {
  fs::path current = path;
  for (int links = 0; links < 40; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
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
  // Renaming over the link itself would put a plain file in its place and leave the link's target
  // with the old content; the write goes to the target, from a temporary file in its own folder.
  if (file != target) return replace_file(file, data, replacement_temp_path(file));
  replace_file(target, data, temporary);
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
