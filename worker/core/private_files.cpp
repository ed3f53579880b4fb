#include "worker/core/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/uuid.h"

namespace qv {

namespace {

// More links than this on one way is a loop, as the kernel counts it.
constexpr int kMaxLinks = 40;
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryDigits = 32;
// What a temporary name adds to the name it is of: ".", the digits and ".tmp".
constexpr std::size_t kTemporaryTail = 1 + kTemporaryDigits + kTemporarySuffix.size();

// What keeps a folder or link from being trusted: another owner than the user or root, or a
// write bit for group or others (either of whom could then swap what it holds).
enum class Fault { none, foreign, open };

Fault fault_of(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return Fault::foreign;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fault::open;
  return Fault::none;
}

Fault folder_fault(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(errno, shown.string());
  return fault_of(st);
}

// `path` in single quotes for a shell, as the mending command in a message shows it.
std::string shell_quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string mend_hint(const fs::path& folder) {
  return " (chmod go-w " + shell_quoted(folder) + " mends that)";
}

OSError refusal(const fs::path& path, const std::string& reason) {
  return OSError("Cannot write " + path.string() + ": " + reason, EPERM);
}

UniqueFd open_checked(int dirfd, const char* name, int flags, const fs::path& shown,
                      mode_t mode = 0) {
  const int fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  if (fd < 0) throw os_error(errno, shown.string());
  return UniqueFd(fd);
}

std::string read_link_at(int dirfd, const std::string& name, const fs::path& shown) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), text.data(), text.size());
    if (n < 0) throw os_error(errno, shown.string());
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);  // the link may be longer than the first guess
  }
}

// The parts of a link's text put before the rest of the way, in their order.
void prepend_parts(std::deque<std::string>& rest, std::string_view text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t slash = text.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    parts.emplace_back(text.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

// Makes the folder `name` in `at`, private whatever the umask; false when something is at the
// name already (another writer may have made it meanwhile). The mode is set on the new folder
// itself, never through a link that could have taken its name since.
bool make_private_folder(int at, const std::string& name, const fs::path& shown) {
  if (::mkdirat(at, name.c_str(), kPrivateFolderMode) != 0) {
    if (errno == EEXIST) return false;
    throw os_error(errno, shown.string());
  }
  // The umask may have taken the owner's bits away; the mode is the folder's own either way.
  if (::fchmodat(at, name.c_str(), kPrivateFolderMode, AT_SYMLINK_NOFOLLOW) != 0)
    throw os_error(errno, shown.string());
  return true;
}

// Where a walk ended: the folder (held open) and the name in it; an empty name when the way ends
// at the folder itself ("." or ".." last, or a link text ending in "/").
struct Walked {
  UniqueFd folder;
  fs::path shown;
  std::string name;
  bool through_link = false;
  bool exists = false;
  bool is_folder = false;
};

// The way from `start` (the folder of `path`, open) along `path`'s file name and every link met,
// one part at a time and never following a link unchecked. A folder is checked where the way
// uses it: for the entry it holds, which whoever can write the folder could swap.
Walked walk(const fs::path& path, UniqueFd start) {
  Walked w;
  w.folder = std::move(start);
  w.shown = folder_of(path);
  std::deque<std::string> rest{path.filename().string()};
  int links = 0;
  const auto shown_folder = [&] { return w.shown.lexically_normal(); };
  // The folder about to be passed, or holding the final entry.
  const auto check_folder = [&] {
    const Fault fault = folder_fault(w.folder.get(), w.shown);
    if (fault == Fault::none) return;
    const fs::path folder = shown_folder();
    if (!w.through_link)
      throw refusal(path, "it is in the folder " + folder.string() +
                              (fault == Fault::foreign
                                   ? ", which is owned by another user"
                                   : ", which other users can write" + mend_hint(folder)));
    throw refusal(path, "it leads through the folder " + folder.string() +
                            (fault == Fault::foreign ? ", which is owned by another user"
                                                     : ", which other users can write"));
  };
  // A link about to be followed: it and the folder holding it.
  const auto check_link = [&](const struct stat& link, const std::string& name) {
    const Fault own = fault_of(link);
    const bool foreign_link = own == Fault::foreign;
    const bool open_folder = folder_fault(w.folder.get(), w.shown) != Fault::none;
    if (!foreign_link && !open_folder) return;
    const std::string fault = foreign_link ? "owned by another user"
                                           : "in a folder that other users can write";
    if (links == 0)
      throw refusal(path, "it is a symbolic link " + fault);
    throw refusal(path, "it leads through the symbolic link " +
                            (w.shown / name).lexically_normal().string() + ", " +
                            (foreign_link ? "which is " : "which lies ") + fault);
  };

  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The real parent of a folder: no name anyone could swap.
      w.folder = open_checked(w.folder.get(), "..", O_PATH | O_DIRECTORY, w.shown / "..");
      w.shown /= "..";
      continue;
    }
    struct stat st {};
    if (::fstatat(w.folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT || !last) throw os_error(err, (w.shown / part).lexically_normal().string());
      check_folder();
      w.name = std::move(part);
      return w;
    }
    if (S_ISLNK(st.st_mode)) {
      check_link(st, part);
      if (++links > kMaxLinks) throw os_error(ELOOP, path.string());
      const std::string text = read_link_at(w.folder.get(), part, w.shown / part);
      prepend_parts(rest, text);
      if (!text.empty() && text.front() == '/') {
        w.folder = open_checked(AT_FDCWD, "/", O_PATH | O_DIRECTORY, "/");
        w.shown = "/";
      }
      w.through_link = true;
      continue;
    }
    check_folder();
    if (last) {
      w.name = std::move(part);
      w.exists = true;
      w.is_folder = S_ISDIR(st.st_mode);
      return w;
    }
    if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR, (w.shown / part).lexically_normal().string());
    w.folder = open_checked(w.folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW,
                            w.shown / part);
    w.shown /= part;
  }
  // The way ends at the folder it stands in.
  w.exists = true;
  w.is_folder = true;
  return w;
}

// The folder a walk ended at or in, checked for writing files into it: `name` empty means the
// folder it stands in. None when nothing is there and `create` is false.
std::optional<OpenFolder> folder_from(const fs::path& path, Walked w, bool create) {
  UniqueFd fd;
  fs::path shown = w.shown;
  if (w.name.empty()) {
    fd = std::move(w.folder);
  } else {
    if (w.exists && !w.is_folder) throw os_error(EEXIST, path.string());
    if (!w.exists) {
      if (!create) return std::nullopt;
      make_private_folder(w.folder.get(), w.name, path);
    }
    const int raw = ::openat(w.folder.get(), w.name.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) throw os_error(errno == ENOTDIR ? EEXIST : errno, path.string());
    fd = UniqueFd(raw);
    shown /= w.name;
  }
  shown = shown.lexically_normal();
  const Fault fault = folder_fault(fd.get(), shown);
  if (fault != Fault::none) {
    const std::string whose =
        fault == Fault::foreign ? "owned by another user" : "that other users can write";
    if (!w.through_link) throw refusal(path, "it is a folder " + whose);
    throw refusal(path, "it leads through the folder " + shown.string() + ", which " +
                            (fault == Fault::foreign ? "is owned by another user"
                                                     : "other users can write"));
  }
  return OpenFolder(std::move(fd), shown);
}

// Makes the new file `fd` private, writes, flushes to disk and closes it, then renames the
// temporary file over the target; removes the temporary file on any failure. The mode is set on
// the descriptor because the umask may have taken bits away (or left group and others some).
void finish_and_rename(UniqueFd fd, std::string_view data, int folder, const std::string& temporary,
                       int target_folder, const std::string& target, const fs::path& shown) {
  try {
    if (::fchmod(fd.get(), kPrivateFileMode) != 0) throw os_error(errno, shown.string());
    write_all_at(fd.get(), data, 0, shown);
    if (::fsync(fd.get()) != 0) throw os_error(errno, shown.string());
    if (fd.close_checked() != 0) throw os_error(errno, shown.string());
    if (::renameat(folder, temporary.c_str(), target_folder, target.c_str()) != 0)
      throw os_error(errno, shown.string());
  } catch (...) {
    ::unlinkat(folder, temporary.c_str(), 0);
    throw;
  }
}

// Removes what a killed writer may have left at a fixed temporary name (a link included, which is
// removed, never followed). A folder there fails with its OSError.
void clear_name(int folder, const std::string& name, const fs::path& shown) {
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
    throw os_error(errno, shown.string());
}

bool lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// What a folder on the way that is not there does to opening a folder by its name.
enum class Missing {
  fail,  // the open fails with ENOENT naming the folder
  make,  // it is made, 0700
  stop,  // nothing is made: the open ends without a folder (a check of what a `make` would do)
};

// Refuses a symbolic link at a folder's own name that is another user's: the link, and whether it
// is the one at the name itself (else a link its chain reaches).
using RefuseLink = std::function<OSError(const fs::path& link, bool at_the_name)>;

bool trusted_owner(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Opens the folder `path` as written, one part at a time from the top: links in the folders above
// it are followed as the kernel follows them. With `refuse`, a symbolic link at the folder's own
// name, and every link its chain ends at in turn, must be the user's or root's (refused
// otherwise): whoever placed the name chose where the folder is. Missing folders do as `missing`
// says; folders made here are 0700 whatever the umask, each relative to the folder above it, so no
// name is looked up twice. A missing folder beyond a link's text is never made (EEXIST where it
// would be). A file where a folder must be fails naming `path`: ENOTDIR, or with `make` and `stop`
// EEXIST for the last part. Returns no descriptor only with `stop`, when a folder is missing.
UniqueFd open_folder_path(const fs::path& path, Missing missing, const RefuseLink* refuse) {
  if (path.empty()) throw os_error(ENOENT, path.string());
  UniqueFd current = open_checked(AT_FDCWD, path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY,
                                  path);
  fs::path shown = path.is_absolute() ? fs::path("/") : fs::path();
  std::deque<std::string> rest;
  for (const fs::path& part : path.relative_path()) rest.push_back(part.string());
  int links = 0;
  // The parts left come from a link's text, whose missing folders are not ours to make.
  bool through_link = false;
  // A missing folder where making it is not ours to do, or not to do now: the failure, or no
  // descriptor for `stop`.
  const auto unmade = [&] {
    if (missing == Missing::fail) throw os_error(ENOENT, path.string());
    // Making it would fail: a link's name is taken.
    if (through_link) throw os_error(EEXIST, path.string());
    return UniqueFd();
  };
  const auto not_a_folder = [&](bool last) {
    return os_error(missing != Missing::fail && last ? EEXIST : ENOTDIR, path.string());
  };
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    const bool last = std::all_of(rest.begin(), rest.end(),
                                  [](const std::string& p) { return p.empty() || p == "."; });
    if (part == "..") {
      current = open_checked(current.get(), "..", O_PATH | O_DIRECTORY, path);
      shown /= "..";
      continue;
    }
    if (last && refuse) {
      // The folder's own name: looked at without following it.
      struct stat st {};
      if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) throw os_error(errno, path.string());
        if (missing != Missing::make || through_link) return unmade();
        if (!make_private_folder(current.get(), part, path)) {
          // Something took the name meanwhile: look again at what it is.
          if (++links > kMaxLinks) throw os_error(ELOOP, path.string());
          rest.push_front(std::move(part));
          continue;
        }
      } else if (S_ISLNK(st.st_mode)) {
        const fs::path link = (shown / part).lexically_normal();
        if (!trusted_owner(st)) throw (*refuse)(link, links == 0);
        if (++links > kMaxLinks) throw os_error(ELOOP, path.string());
        const std::string text = read_link_at(current.get(), part, link);
        prepend_parts(rest, text);
        if (!text.empty() && text.front() == '/') {
          current = open_checked(AT_FDCWD, "/", O_PATH | O_DIRECTORY, "/");
          shown = "/";
        }
        through_link = true;
        continue;
      } else if (!S_ISDIR(st.st_mode)) {
        throw not_a_folder(last);
      }
      current = open_checked(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, path);
      shown /= part;
      continue;
    }
    int fd = ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) throw not_a_folder(last);
    if (fd < 0 && errno != ENOENT) throw os_error(errno, path.string());
    if (fd < 0) {
      if (missing != Missing::make || through_link) {
        // A dangling link at the name fails a make, which finds the name taken.
        struct stat st {};
        if (missing == Missing::stop &&
            ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          throw os_error(EEXIST, path.string());
        return unmade();
      }
      make_private_folder(current.get(), part, path);  // or made by another process meanwhile
      fd = ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) throw os_error(errno == ENOENT || errno == ENOTDIR ? EEXIST : errno, path.string());
    }
    current = UniqueFd(fd);
    shown /= part;
  }
  return current;
}

}  // namespace

fs::path folder_of(const fs::path& file) {
  return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

std::string temporary_name(std::string_view name) {
  return std::string(name) + "." + uuid4_hex() + std::string(kTemporarySuffix);
}

bool is_temporary_name(std::string_view file_name) {
  if (file_name.size() < kTemporaryTail + 1 || !file_name.ends_with(kTemporarySuffix)) return false;
  const std::string_view marked = file_name.substr(file_name.size() - kTemporaryTail);
  return marked.front() == '.' && lower_hex(marked.substr(1, kTemporaryDigits));
}

bool is_temporary_name(std::string_view file_name, std::string_view name) {
  return file_name.size() == name.size() + kTemporaryTail && file_name.starts_with(name) &&
         is_temporary_name(file_name);
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int UniqueFd::close_checked() noexcept {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

std::pair<std::uint64_t, std::uint64_t> OpenFolder::id() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw os_error(errno, path_.string());
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

UniqueFd OpenFolder::open_readable() const {
  return open_checked(fd_.get(), ".", O_RDONLY | O_DIRECTORY, path_);
}

OpenFolder open_private_folder(const fs::path& path, bool create) {
  const RefuseLink refuse = [&](const fs::path& link, bool at_the_name) {
    return OSError("Cannot use the folder " + path.string() + ": " +
                       (at_the_name ? "it is owned by another user"
                                    : "it leads through the symbolic link " + link.string() +
                                          ", which is owned by another user"),
                   EPERM);
  };
  OpenFolder folder(open_folder_path(path, create ? Missing::make : Missing::fail, &refuse), path);
  const Fault fault = folder_fault(folder.fd(), path);
  if (fault == Fault::foreign)
    throw OSError("Cannot use the folder " + path.string() + ": it is owned by another user", EPERM);
  if (fault == Fault::open)
    throw OSError("Cannot use the folder " + path.string() + ": other users can write it" +
                      mend_hint(path),
                  EPERM);
  return folder;
}

namespace {

// The folder `path` (a file, or a folder to write files into) lies in, opened by its name as
// open_folder_path does; a link at that folder's name refused as the way rule words it.
UniqueFd open_start_folder(const fs::path& path, Missing missing) {
  const fs::path start = folder_of(path);
  const RefuseLink refuse = [&](const fs::path& link, bool at_the_name) {
    return at_the_name ? refusal(path, "it is in the folder " + start.lexically_normal().string() +
                                           ", which is owned by another user")
                       : refusal(path, "it leads through the symbolic link " + link.string() +
                                           ", which is owned by another user");
  };
  return open_folder_path(start, missing, &refuse);
}

}  // namespace

WriteTarget private_write_target(const fs::path& path, bool create) {
  Walked w = walk(path, open_start_folder(path, create ? Missing::make : Missing::fail));
  if (w.name.empty()) throw os_error(EISDIR, path.string());
  return WriteTarget{OpenFolder(std::move(w.folder), w.shown.lexically_normal()), std::move(w.name),
                     w.through_link, w.exists};
}

void check_private_write(const fs::path& path) {
  // A folder a write would make is the user's alone, and the file is not there yet: only what is
  // there already can be refused.
  UniqueFd start = open_start_folder(path, Missing::stop);
  if (!start) return;
  const Walked w = walk(path, std::move(start));
  if (w.name.empty()) throw os_error(EISDIR, path.string());
}

std::optional<OpenFolder> private_folder_at(const fs::path& path, bool create) {
  UniqueFd fd = open_start_folder(path, create ? Missing::make : Missing::stop);
  if (!fd) return std::nullopt;
  return folder_from(path, walk(path, std::move(fd)), create);
}

void check_private_folder(const fs::path& path) { (void)private_folder_at(path, false); }

void replace_in_folder(const OpenFolder& folder, std::string_view name, std::string_view data,
                       std::string_view temporary) {
  const std::string temp = temporary.empty() ? temporary_name(name) : std::string(temporary);
  const fs::path shown = folder.path() / temp;
  if (!temporary.empty()) clear_name(folder.fd(), temp, shown);
  UniqueFd fd(::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kPrivateFileMode));
  if (!fd) throw os_error(errno, shown.string());
  finish_and_rename(std::move(fd), data, folder.fd(), temp, folder.fd(), std::string(name), shown);
}

void create_in_folder(const OpenFolder& folder, std::string_view name, std::string_view data) {
  const std::string file(name);
  const fs::path shown = folder.path() / file;
  UniqueFd fd(::openat(folder.fd(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kPrivateFileMode));
  if (!fd) throw os_error(errno, shown.string());
  try {
    if (::fchmod(fd.get(), kPrivateFileMode) != 0) throw os_error(errno, shown.string());
    write_all_at(fd.get(), data, 0, shown);
    if (fd.close_checked() != 0) throw os_error(errno, shown.string());
  } catch (...) {
    ::unlinkat(folder.fd(), file.c_str(), 0);
    throw;
  }
}

UniqueFd open_for_append(const OpenFolder& folder, std::string_view name) {
  const std::string file(name);
  const fs::path shown = folder.path() / file;
  UniqueFd fd = open_checked(folder.fd(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK,
                             shown, kPrivateFileMode);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, shown.string());
  if (!S_ISREG(st.st_mode)) throw os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, shown.string());
  if (st.st_uid != ::geteuid()) throw refusal(shown, "it is a file owned by another user");
  if ((st.st_mode & 07777) != kPrivateFileMode && ::fchmod(fd.get(), kPrivateFileMode) != 0)
    throw os_error(errno, shown.string());
  return fd;
}

OpenFolder make_folder_in(const OpenFolder& parent, std::string_view name) {
  const std::string folder(name);
  const fs::path shown = parent.path() / folder;
  if (!make_private_folder(parent.fd(), folder, shown)) throw os_error(EEXIST, shown.string());
  return OpenFolder(open_checked(parent.fd(), folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, shown),
                    shown);
}

void write_all_at(int fd, std::string_view data, std::uint64_t offset, const fs::path& shown) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, shown.string());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

fs::path replacement_temp_path(const fs::path& target) {
  fs::path temporary = target;
  temporary.replace_extension(".tmp");
  return temporary;
}

void replace_file(const fs::path& target, std::string_view data, const fs::path& temporary) {
  // A link at the temporary name would have the data written wherever it leads; the name is ours,
  // so whatever is there goes and a new file takes its place.
  clear_name(AT_FDCWD, temporary.string(), temporary);
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kPrivateFileMode));
  if (!fd) throw os_error(errno, temporary.string());
  finish_and_rename(std::move(fd), data, AT_FDCWD, temporary.string(), AT_FDCWD, target.string(),
                    temporary);
}

void replace_file(const fs::path& target, std::string_view data) {
  replace_file(target, data, replacement_temp_path(target));
}

void create_exclusive_then_rename(const fs::path& target, std::string_view data,
                                  const fs::path& temporary) {
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
  if (!fd) throw os_error(errno, temporary.string());
  finish_and_rename(std::move(fd), data, AT_FDCWD, temporary.string(), AT_FDCWD, target.string(),
                    temporary);
}

OpenFolder make_folders(const fs::path& path) {
  return OpenFolder(open_folder_path(path, Missing::make, nullptr), path);
}

void make_directories(const fs::path& path) { (void)make_folders(path); }

bool is_stale(const std::timespec& modified, std::chrono::system_clock::time_point now) {
  // `now` fits the clock's nanoseconds; the file's time may not, so it is never converted.
  const auto before = (now - kStaleTemporaryAge).time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(before);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(before - seconds);
  return modified.tv_sec < seconds.count() ||
         (modified.tv_sec == seconds.count() && modified.tv_nsec < nanoseconds.count());
}

void remove_stale_temporaries(const OpenFolder& folder,
                              std::chrono::system_clock::time_point now) noexcept {
  const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    // A file that cannot be removed stays for a later sweep to try again.
    if (is_stale(st.st_mtim, now)) ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace qv
