// The state folder's shared files (details, owned drawings) are rewritten by several worker
// processes: a Draw or Clear from the panel, one from the command line, the theme command. Each
// writer holds the folder's advisory lock for its whole read-modify-write so that no writer
// overwrites another's entries, and replaces a file only through a flushed temporary file and one
// rename, so a reader (who takes no lock) sees the old document or the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/core/value.h"

namespace qv {

namespace fs = std::filesystem;

// The lock file's name inside the folder it guards.
inline constexpr std::string_view kStateLockName = ".quorvane.lock";
// How long a writer waits for another writer before it gives up.
inline constexpr std::chrono::milliseconds kStateLockWait = std::chrono::seconds(30);

// An exclusive advisory lock (flock) on `folder`/.quorvane.lock, held while the object lives.
//
// The folder is created with its parents (mode 0700) when missing; a new lock file gets mode 0600.
// The lock is re-entrant within the process: a second StateLock on the same folder (however it is
// named: a folder reached through a link is the same lock) while the first is held does not wait
// and does not release the lock when it ends (the worker is single-threaded; nested holders are
// functions that lock for themselves and are also called by a run that already holds the lock).
// The lock is tied to an open descriptor, so a process that dies releases it.
//
// A state file in `folder` that is a symbolic link (one replace_state_file would write through)
// is guarded by the lock of the folder its target lies in, so that lock is taken too, for the
// same time: two state folders linking to one file then serialise their read-modify-writes of
// it. All locks of one StateLock are taken in one fixed order (by the lock files' device and inode
// numbers), so two processes that need the same two locks never each hold one and wait for the
// other. A target folder that does not exist, or whose lock file cannot be opened, adds no lock
// (a write there fails on its own).
//
// Waits up to `wait` for another process to release the lock, then fails with RuntimeError
// "Another worker kept the state folder <folder> locked for 30 seconds" (the figure is `wait` in
// whole seconds; the folder is the one whose lock was not had). A folder or lock file that cannot
// be created or opened fails with the OSError.
class StateLock {
 public:
  explicit StateLock(const fs::path& folder, std::chrono::milliseconds wait = kStateLockWait);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  const fs::path& folder() const noexcept { return folder_; }

 private:
  fs::path folder_;  // made absolute and normal
  // The lock files this object holds (one count each), as device and inode numbers.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held_;
};

// True while this process holds the lock of `folder` (for checks in writers that require it).
bool state_lock_held(const fs::path& folder);

// Replaces `target` with `data`: writes `temporary` (the name the caller gives; created or
// truncated), forces it to disk with fsync, then renames it over `target`. On failure the
// temporary file is removed and the old target is left whole. The folder is not created. The new
// file has mode 0600.
//
// A `target` that is a symbolic link (a state folder copied with its links kept) stays a link:
// the write goes to the file the link leads to (through every link of the chain, see
// state_write_target), under the lock of that file's folder (StateLock, normally held already
// through the link's folder), from a temporary file beside it with a name of its own,
// "<file name>.<32 hexadecimal digits>.tmp", created exclusively: writers through other links
// to the same file never share it. A dangling link is written through too: its target file is
// created, provided the target's folder exists (otherwise the OSError of the temporary file; no
// folder is created there). A chain of links that never ends fails with the OSError "Too many
// levels of symbolic links"; a link others control fails as state_write_target says.
void replace_state_file(const fs::path& target, std::string_view data, const fs::path& temporary);
// As above with the temporary file replacement_temp_path(target) ("details.json" -> "details.tmp").
void replace_state_file(const fs::path& target, std::string_view data);

// The file a write of `path` replaces: `path` itself unless it is a symbolic link, else the end of
// its chain of links (relative link texts resolve against the link's own folder). It need not
// exist. OSError ELOOP after 40 links.
//
// A link is followed only when no one but the user could have made or changed it: it must be
// owned by the user, and the folder that holds it must belong to the user (or the system) and be
// writable by no one else (no group or other write bit). Otherwise OSError (EPERM)
//   "Cannot write <path>: it is a symbolic link owned by another user"
//   "Cannot write <path>: it is a symbolic link in a folder that other users can write"
// or, for a later link of the chain, "Cannot write <path>: it leads through the symbolic link
// <link>, which is owned by another user" (or "which lies in a folder that other users can write").
fs::path state_write_target(const fs::path& path);

// Reads a state document that must be a JSON object. A missing file gives an empty object (a
// dangling link counts as missing). Failures name the file and leave it as it is:
//   OSError          "Cannot read <path>: <operating-system reason>"
//   JSONDecodeError  "<path> is not valid JSON: <parser reason>"   (an empty file included)
//   ValueError       "<path> must hold a JSON object, not <a list|a text|a number|...>"
Value read_state_object(const fs::path& path);

// The article-and-noun phrase for a value's type in those messages: "a list", "a text",
// "an integer", "a number", "a boolean", "null", "an object".
std::string json_type_phrase(const Value& value);

}  // namespace qv
