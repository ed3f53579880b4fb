// Files and folders that no other local user can redirect. The worker's state lives in folders of
// the user's own; another user who could change a folder on the way to a state file (make a link
// there, swap a folder) could choose which file the worker overwrites, or feed it a file of theirs.
// This module holds the rules every writer of the worker's files follows:
//  - modes: folders it makes are 0700 and files 0600 whatever the umask, set on the descriptor;
//  - the way: a file is reached one part at a time without following links (openat with
//    O_PATH|O_NOFOLLOW); a symbolic link on the way is followed only when it and the folder that
//    holds it belong to the user (or root) and that folder is writable by neither group nor others,
//    and every folder the way passes, the one the file lies in included, must be the same;
//  - the write: a temporary file created exclusively and renamed over the file, both relative to
//    the descriptor of the folder that was checked, so nothing can be swapped between check and
//    write;
//  - temporary names "<name>.<32 hexadecimal digits>.tmp" and the sweep of the ones a killed
//    writer left behind.
// Every refusal is an OSError (EPERM) "Cannot write <path>: <the part of the way that failed>".
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

namespace fs = std::filesystem;

// Files created here are the user's alone: mode 0600, whatever the process's umask.
inline constexpr unsigned kPrivateFileMode = 0600;
// Folders created here: mode 0700, whatever the umask.
inline constexpr unsigned kPrivateFolderMode = 0700;

// The folder `file` lies in: its parent, or "." for a bare name.
fs::path folder_of(const fs::path& file);

// A fresh temporary name for writing the file `name`: "<name>.<32 lower-case hex digits>.tmp".
// Writers that may meet in one folder never share one.
std::string temporary_name(std::string_view name);
// Whether `file_name` has that form (a name of at least one character before the digits).
bool is_temporary_name(std::string_view file_name);
// Whether `file_name` is a temporary name of `name` in particular (temporary_name(name) builds
// them): a sweep of one writer's leftovers passes over those of every other name.
bool is_temporary_name(std::string_view file_name, std::string_view name);

// An open descriptor, closed when the object ends. -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now and returns close's result (a deferred write error can surface here).
  int close_checked() noexcept;

 private:
  int fd_ = -1;
};

// A folder held open (an O_PATH descriptor) so that every later step acts on the folder that was
// looked at, whatever happens to the names on its way meanwhile. `path` is how it was reached, for
// messages. Only the functions below that say so check the folder against the way rule.
class OpenFolder {
 public:
  OpenFolder(UniqueFd fd, fs::path path) noexcept : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const noexcept { return fd_.get(); }
  const fs::path& path() const noexcept { return path_; }
  // The folder's device and inode numbers: one folder however it is named.
  std::pair<std::uint64_t, std::uint64_t> id() const;
  // A second descriptor of the folder that can be read and locked (O_RDONLY), or the OSError.
  UniqueFd open_readable() const;

 private:
  UniqueFd fd_;
  fs::path path_;
};

// ---- the way

// Opens the folder `path`, following links in the folders above it as written (a state folder is
// where the user's settings put it), creating it and its missing parents first when `create` (see
// make_directories). The folder's own name is part of the way: a symbolic link there, and each
// link its chain ends at, must belong to the user (or root), since whoever placed it (first, in a
// folder such as /tmp) chose where the folder is; a link of the user's there is followed. The
// folder must belong to the user (or root) and be writable by neither group nor others; otherwise
// OSError (EPERM)
//   "Cannot use the folder <path>: it is owned by another user" (the folder, or the link at its
//    name; "...: it leads through the symbolic link <link>, which is owned by another user" for a
//    later link of the chain)
//   "Cannot use the folder <path>: other users can write it (chmod go-w '<path>' mends that)"
// A missing folder (without `create`) fails with the OSError ENOENT naming it; a folder is never
// made beyond a link's text (EEXIST, as for a dangling link at the name).
OpenFolder open_private_folder(const fs::path& path, bool create);

// Where a write of the file `path` lands, checked by the rule above.
struct WriteTarget {
  OpenFolder folder;  // the folder the file lies in (or will)
  std::string name;   // the file's name there
  bool through_link;  // `path` is a symbolic link that was followed
  bool exists;        // something is there under that name (a folder included)
};

// Walks from the folder of `path` to the file a write of `path` replaces: `path` itself, or the end
// of its chain of links (relative link texts against the link's folder, absolute ones from "/",
// links to folders inside a text followed part by part). The folder of `path` is opened as
// open_private_folder opens it (a link at its name must be the user's), made first with its
// missing parents (0700) when `create`, and must pass that rule; a link must belong to the user
// (or root) and lie in a folder that passes it; so must every folder the way passes after a link
// and the folder of the final file.
// Refusals, OSError (EPERM), naming `path` and the part that failed:
//   "Cannot write <path>: it is in the folder <folder>, which is owned by another user" (the
//    folder, or another user's link at its name)
//   "Cannot write <path>: it is in the folder <folder>, which other users can write (chmod go-w
//    '<folder>' mends that)"
//   "Cannot write <path>: it is a symbolic link owned by another user"
//   "Cannot write <path>: it is a symbolic link in a folder that other users can write"
//   "Cannot write <path>: it leads through the symbolic link <link>, which is owned by another
//    user" (or "..., which lies in a folder that other users can write")
//   "Cannot write <path>: it leads through the folder <folder>, which is owned by another user"
//    (or "..., which other users can write")
// ("in a folder that other users can write" also covers a folder of another user, who can.)
// Other failures are OSErrors naming the part: a missing folder on the way (ENOENT, the folder of
// `path` only without `create`; a dangling link into a missing folder included), a file where a
// folder must be (ENOTDIR; EEXIST for the folder of `path` itself when `create`), more than 40
// links (ELOOP "Too many levels of symbolic links", naming `path`).
WriteTarget private_write_target(const fs::path& path, bool create = false);

// The check alone, for a run before it changes anything, making nothing: fails exactly as
// private_write_target(path, /*create=*/true), and so a write of `path` through it, would fail. A
// folder of `path`'s that is not there yet passes (the write makes it, the user's alone); what is
// there is held to the rule.
void check_private_write(const fs::path& path);

// The folder `path` for writing files into, reached by the way rule (it may be a link of the
// user's to a folder elsewhere). The folder itself must pass the rule too:
//   "Cannot write <path>: it is a folder owned by another user" / "... that other users can write"
//   (or, reached through a link, "it leads through the folder <folder>, which ...").
// When nothing is there: made (0700, with its missing parents) when `create`, else none. Something
// else than a folder there fails with OSError EEXIST naming `path`.
std::optional<OpenFolder> private_folder_at(const fs::path& path, bool create);
// The check alone (nothing is made): fails exactly as private_folder_at(path, true) would; a
// folder on the way that is not there yet passes.
void check_private_folder(const fs::path& path);

// ---- writing

// Replaces the file `name` in `folder` with `data` in one step: a temporary file is created
// exclusively beside it, given mode 0600 on its descriptor, written, flushed to disk and renamed
// over `name`, all relative to the folder's descriptor. The temporary file is `temporary` when
// given (a file or link left at that name by a killed writer is removed first; writers of the same
// name must then take turns) or else a fresh temporary_name(name). On failure the temporary file is
// removed and the old file stays whole.
void replace_in_folder(const OpenFolder& folder, std::string_view name, std::string_view data,
                       std::string_view temporary = {});

// Creates the file `name` in `folder` exclusively (failing with EEXIST when anything is there, a
// link included), mode 0600, with `data`; not flushed to disk. On failure nothing is left.
void create_in_folder(const OpenFolder& folder, std::string_view name, std::string_view data);

// Opens the file `name` in `folder` for reading and writing at any offset (created 0600 when
// missing), never through a link and never waiting (a pipe there opens at once and is refused).
// What lies at the name is refused with an OSError naming it: a symbolic link (ELOOP), a folder
// (EISDIR), anything else that is not a regular file (EINVAL), and a file of another user (EPERM,
// "Cannot write <path>: it is a file owned by another user"). The file's mode becomes 0600 when it
// was another. The caller positions its reads and writes (write_all_at).
UniqueFd open_for_append(const OpenFolder& folder, std::string_view name);

// Writes all of `data` to `fd` from byte `offset` on, continuing after short and interrupted
// writes. A failure is the OSError naming `shown`; what was written by then stays.
void write_all_at(int fd, std::string_view data, std::uint64_t offset, const fs::path& shown);

// Makes the folder `name` in `parent` (mode 0700) and opens it; EEXIST when anything is there.
OpenFolder make_folder_in(const OpenFolder& parent, std::string_view name);

// ---- plain writers, for files that are not state (no way rule; the names are taken as given)

// The temporary file used while replacing `target`: the target's name with its extension
// replaced by ".tmp" ("details.json" -> "details.tmp", "theme" -> "theme.tmp").
fs::path replacement_temp_path(const fs::path& target);

// Replaces `target` with `data` in one step: writes `temporary` (a file or symbolic link already at
// that name is removed first, never written through), flushes it to disk, then renames it over
// `target`, which so gets mode 0600. On any failure the temporary file is removed and the previous
// target is left as it was. The target's folder must exist. Writers of one target must not run at
// the same time (they share the name).
void replace_file(const fs::path& target, std::string_view data, const fs::path& temporary);
// As above with the temporary file `replacement_temp_path(target)`.
void replace_file(const fs::path& target, std::string_view data);

// Write-once form: creates `temporary` exclusively (failing when the name exists, a link
// included), writes `data`, flushes to disk and renames it over `target`, which gets mode 0600.
// On failure the temporary file (when this call created it) is removed and the target is
// untouched.
void create_exclusive_then_rename(const fs::path& target, std::string_view data,
                                  const fs::path& temporary);

// Creates `path` and its missing parents, each new folder with mode 0700 whatever the umask (set
// relative to the folder it was made in, never following a link); existing folders are left as
// they are, links in `path` followed. A file in the way fails with the OSError naming `path`
// (EEXIST for the last part, ENOTDIR before it). Returns the folder, open.
OpenFolder make_folders(const fs::path& path);
// The same without keeping the folder open.
void make_directories(const fs::path& path);

// ---- leftovers

// How old a temporary file must be before a sweep removes it. A writer's temporary file lives for
// one write, well within a run, so one this old was left by a worker that was killed while it
// wrote.
inline constexpr std::chrono::hours kStaleTemporaryAge{1};

// Whether something last modified at `modified` (a stat's st_mtim) is older than
// kStaleTemporaryAge before `now`. Seconds and nanoseconds are compared apart: nanoseconds since
// 1970 overflow 64 bits in 2262, and anyone can set a file's time later than that.
bool is_stale(const std::timespec& modified, std::chrono::system_clock::time_point now);

// Removes from `folder` the regular files named like temporary files (is_temporary_name) that were
// last modified before `now` minus kStaleTemporaryAge. Younger ones may be another writer's at work
// and stay, as does everything else. Never fails: what cannot be listed or removed stays for a
// later sweep.
void remove_stale_temporaries(
    const OpenFolder& folder,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) noexcept;

}  // namespace qv
