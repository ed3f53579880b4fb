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

// The state folder's lock, held while the object lives: an exclusive advisory lock (flock) on
// `folder`/.quorvane.lock and on the folder itself, and on every folder that the symbolic links
// directly in `folder` lead their files into (writes through them land there).
//
// The folder is opened as the user's settings name it and created with its parents (mode 0700)
// when missing; it must be the user's (or root's) and writable by neither group nor others, else
// OSError (EPERM) "Cannot use the folder <folder>: it is owned by another user" or "...: other
// users can write it (chmod go-w '<folder>' mends that)". A new lock file gets mode 0600. Lock
// files are made only there: a folder a link leads to is locked on its own descriptor, which
// creates nothing, and only when the link passes the way rule (private_files.h); a link the rule
// refuses, a link to a folder and a link whose target folder cannot be opened add no lock (a write
// through them fails on its own). So two state folders whose links lead to one file take turns
// for their whole read-modify-writes, and so does a writer of that file's own folder.
//
// The lock is re-entrant within the process: a second StateLock on the same folder (however it is
// named: a folder reached through a link is the same lock) while the first is held does not wait
// and does not release the lock when it ends (the worker is single-threaded; nested holders are
// functions that lock for themselves and are also called by a run that already holds the lock;
// they end before it). The locks are tied to open descriptors, so a process that dies releases
// them.
//
// Lock order: a process that holds no state lock takes all the locks it needs in one fixed order
// (by device and inode numbers), waiting up to `wait` for other processes, so two processes that
// need the same two locks never each hold one and wait for the other. A process that holds a lock
// already (a run, when a link made after it began leads into a folder it has not locked) never
// waits: a lock another process holds fails at once with RuntimeError "Another worker is using the
// folder <folder>, which this run had not locked when it began; run again".
//
// A wait that runs out fails with RuntimeError "Another worker kept the state folder <folder>
// locked for 30 seconds" (the figure is `wait` in whole seconds; the folder is the one whose lock
// was not had). A lock file that cannot be created or opened fails with the OSError.
class StateLock {
 public:
  explicit StateLock(const fs::path& folder, std::chrono::milliseconds wait = kStateLockWait);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  const fs::path& folder() const noexcept { return folder_; }

 private:
  fs::path folder_;  // made absolute and normal
  // The locks this object holds (one count each), as device and inode numbers.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held_;
};

// True while this process holds the lock of `folder` (for checks in writers that require it).
bool state_lock_held(const fs::path& folder);

// Replaces the state file `target` with `data`, by the way rule of private_files.h (refusals as
// private_write_target says; check_private_write gives the same refusal beforehand). The new file
// has mode 0600; a reader sees the old document or the new one; on failure the old file stays
// whole. A missing folder of `target` is made with its missing parents (0700), as the state
// folder is: the owned-drawings file of a fresh application bundle lies in a folder the bundle
// does not ship.
//
// A plain file is written through "<name with its extension replaced by .tmp>" beside it (the
// caller holds its folder's StateLock). A `target` that is a symbolic link (a state folder copied
// with its links kept) stays a link: the write goes to the file the link leads to (a dangling
// link's target file is created), from a temporary file "<file name>.<32 hex digits>.tmp" created
// exclusively beside that file, so writers through other links never share it, under the lock of
// that file's folder (normally held already through the state folder's StateLock; taken as
// StateLock's lock order says otherwise).
void replace_state_file(const fs::path& target, std::string_view data);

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
