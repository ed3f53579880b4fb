#include "worker/core/files.h"

#include "worker/core/utf8.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

namespace qv {

OSError os_error(int err, const std::string& filename) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!filename.empty()) message += ": '" + filename + "'";
  return OSError(message, err);
}

OSError os_error(const std::error_code& code, const std::string& filename) {
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return os_error(code.value(), filename);
  std::string message = code.message();
  if (!filename.empty()) message += ": '" + filename + "'";
  return OSError(message, 0);
}

std::string read_file(const fs::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw os_error(errno, path.string());
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, path.string());
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR, path.string());
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, path.string());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string read_text(const fs::path& path) {
  std::string bytes = read_file(path);
  if (!is_valid_utf8(bytes))
    throw UnicodeDecodeError("'utf-8' codec can't decode the contents of '" + path.string() +
                             "': invalid UTF-8");
  return bytes;
}

bool path_exists(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_file(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_present(const fs::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) throw os_error(ec, path.string());
  return out.lexically_normal();
}

namespace {

// `name` below `folder` ("/" + "a" is "/a", not "//a").
std::string join_path(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// Walks `rest` from `path` one name at a time, replacing each symbolic link by its resolved target
// before the names after it are applied, so that "link/.." leaves the link's target. `seen` maps a
// link to its resolution (nullopt while it is being resolved: meeting it again is a loop). Returns
// false with the unresolved rest appended when a loop stops the walk.
bool join_real(std::string& path, std::string_view rest,
               std::map<std::string, std::optional<std::string>>& seen) {
  if (!rest.empty() && rest.front() == '/') {
    path = "/";
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      const auto cut = path.find_last_not_of('/') == std::string::npos
                           ? std::string::npos
                           : path.rfind('/', path.find_last_not_of('/'));
      if (cut == std::string::npos) continue;  // already at the root
      path = cut == 0 ? "/" : path.substr(0, cut);
      continue;
    }
    const std::string next = join_path(path, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      // Not a link, or nothing there (or not reachable): kept as written.
      path = next;
      continue;
    }
    if (const auto known = seen.find(next); known != seen.end()) {
      if (known->second) {
        path = *known->second;
        continue;
      }
      path = join_path(next, rest);
      return false;
    }
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      path = next;
      continue;
    }
    seen[next] = std::nullopt;
    if (!join_real(path, std::string_view(target.data(), static_cast<std::size_t>(n)), seen)) {
      path = join_path(path, rest);
      return false;
    }
    seen[next] = path;
  }
  return true;
}

}  // namespace

fs::path real_path(const fs::path& path) {
  std::error_code ec;
  // Absolute against the current folder (which is real already), but not yet normalised: a ".."
  // may only be applied once the links before it are resolved.
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) throw os_error(ec, path.string());
  std::string resolved = "/";
  std::map<std::string, std::optional<std::string>> seen;
  join_real(resolved, absolute.string(), seen);
  // A loop leaves "." and ".." in the unresolved rest; the result carries no trailing separator.
  fs::path out = fs::path(resolved).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
    out = out.parent_path();
  return out;
}

TemporaryDirectory::TemporaryDirectory(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw os_error(errno, pattern);
  path_ = fs::path(buffer.data());
}

TemporaryDirectory::~TemporaryDirectory() {
  try {
    remove();
  } catch (...) {
    // Clean-up never throws over whatever ends the scope.
  }
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::move(other.path_)) {
  other.path_.clear();
}

void TemporaryDirectory::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) throw os_error(ec, path_.string());
  path_.clear();
}

}  // namespace qv
