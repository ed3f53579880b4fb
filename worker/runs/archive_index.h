// An index of the completed-run archive for recognition, so that finding the archived Draws that
// made a drawing costs about the same with a thousand or a hundred thousand archived runs. It
// lives in the folder `level-snapshots.index` beside `level-snapshots` and records, per entity id,
// the archive files whose archived Draw made a drawing under that id (the evidence itself is read
// from those files, by the same rules as a scan of the whole archive). The archive files stay
// exactly as the archive writes them; the index can always be rebuilt from them.
//
// Each archive file is known by a key: the device, inode, size, modification time and change time
// that a stat of it gives. A change time cannot be set by a program, and a rename or a write
// changes it, so a file swapped in under a covered name (even one that got the old file's inode
// number back), or rewritten in place, has a new key even when its size and times were restored,
// unless the change falls in the same tick of the file system's clock as the change before it:
// file systems keep times in ticks of up to 2 seconds (1 second on HFS+ and many network mounts).
// A key taken while the file's change time lies within 2 seconds of the clock (or after it) is
// therefore not trusted: the file is recorded under a key of its own that no stat gives again,
// and listed as unsettled, and every lookup reads it again until a key of it is taken more than 2
// seconds after its last change. The archive folder's times are trusted on the same terms.
//
// Files of the index:
//  - 256 evidence logs `00` .. `ff`, the log chosen by a hash of the id alone: one line
//    ["symbol","id",name,"key"] per id an archived Draw made a drawing under, and
//    [null,"id",name,"key"] where a file at that key was found to hold no evidence for that id;
//  - the names log `names`: one line [name,"listed inode","key"] per indexed file, or [name,null]
//    for one that was removed; a later line for a name replaces an earlier one;
//  - `state.json`: the archive folder's device, inode and times and when they were seen, how many
//    files the index covers, the covered files that could not be read or parsed, those whose key
//    is not trusted (unsettled), when every file was last checked, and the committed length and
//    digest of every log.
// A file name that is not UTF-8 is written as {"bytes":"<hex>"}. Logs only grow by appends at
// their committed length; `state.json` is replaced (temporary file, flush to disk, rename) after
// them and commits them, so a torn append is never read and a log whose committed bytes are
// missing or differ is noticed. Lines of an earlier key of a file stay in the logs and are passed
// over. An index of an older version is rebuilt, never trusted.
//
// The index's folder and files are the user's alone: the folder is created 0700 and its files
// 0600 whatever the umask, nothing in it is opened through a symbolic link, and a folder that is
// a link, is not the user's or is writable by group or others is never read or written: it is put
// aside (under a temporary name in the state folder) and the index is rebuilt in a fresh folder.
//
// Locking: writes to the live index happen under the state folder's lock (StateLock of the
// archive's parent folder). A rebuild reads the archive without it, into a fresh folder that it
// swaps in under the lock, so a rebuild of a large archive never keeps other workers waiting.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

// The clock and what the index sees of the archive's files: the system's clock and the times and
// inode numbers a stat or a listing gives, unless a test put others in place (to put "now" within
// the guard of a change, to see file times as a file system that keeps them in whole seconds does,
// or to see a file replaced under its name with the inode number of the file it replaced, as ext4
// often hands a freed number to the next new file while tmpfs and btrfs never do). The worker never
// sets them.
struct ArchiveIndexTimes {
  // The wall clock: read before each stat of the archive folder or of an archive file, to tell
  // whether its times lie too close to the reading to prove anything, and the default `now` of
  // the calls below. Empty: the system's.
  std::function<std::chrono::system_clock::time_point()> now;
  // Applied to the modification and change times of every stat of the archive folder or of an
  // archive file before the index uses them. Empty: the times as the stat gives them.
  std::function<timespec(const timespec&)> file_time;
  // Applied to the (device, inode) of every stat of the archive folder or of an archive file, and
  // of every entry of the archive folder's listing (with the folder's device), before the index
  // uses them. Empty: the numbers as the file system gives them.
  std::function<std::pair<std::uint64_t, std::uint64_t>(std::pair<std::uint64_t, std::uint64_t>)>
      file_id;
};

// Puts `times` in place for every later call in this process and returns what was in place. Not
// safe while a call of this module runs in another thread.
ArchiveIndexTimes set_archive_index_times(ArchiveIndexTimes times);

// What ArchiveIndexTimes::now gives, or the system's wall clock when it is empty.
std::chrono::system_clock::time_point archive_index_now();

// The index folder's name beside `level-snapshots`.
inline constexpr std::string_view kArchiveIndexFolder = "level-snapshots.index";

// How often every archive file is checked against its key. A file rewritten in place leaves its
// folder's times as they were, and a lookup checks only the files it is about to trust and reads
// only the unsettled ones, so such a rewrite of another file whose key was trusted is noticed at
// the next full check.
inline constexpr std::chrono::hours kArchiveFullCheckInterval{24};

// The names of the archive files in `root`/level-snapshots whose archived Draw of `symbol` made a
// drawing under one of `ids` (each name once, in no particular order; a name may be one whose
// Draw no longer matches, never a file that is gone). Without the lock held by the caller, first
// does what prepare_archive_index does. Then, under the lock:
//  - the archive folder's device, inode and times are compared with those recorded: when they are
//    unchanged and were recorded more than 2 seconds after the folder's times, nothing is listed;
//    otherwise the folder's names and inodes are listed, removed files are dropped, and every
//    other file is looked at (one stat each) and read when the index does not know its name, its
//    inode or its key (a file replaced under its name often gets its old inode number back, so
//    the names and inodes alone do not show the replacement);
//  - covered files that could not be read or parsed (one may have been being copied in) are read
//    again until they parse, and unsettled files are read again;
//  - every file the index names for one of `ids` (under any symbol) is checked against its key,
//    and read again and indexed anew when the key changed; a file read again is named when it
//    holds any of `ids` now, whichever ids the index named it for.
// A missing, damaged or older index is rebuilt (without the lock when the caller does not hold
// it). An archive folder that is missing or empty gives no names and creates nothing. Returns none
// when the index cannot be used (the lock or a write fails, or, under a lock the caller holds, the
// index needs rebuilding); the caller then scans the archive. `now` decides whether a full check
// is due.
std::optional<std::vector<std::string>> indexed_archive_files(
    const fs::path& root, std::string_view symbol, const std::vector<std::string>& ids,
    std::chrono::system_clock::time_point now = archive_index_now());

// Does, before a run takes the state folder's lock, the index work that can take long: a missing,
// damaged, older or unsafe index is rebuilt from every archive file without the lock and swapped
// in under it (the archive's changes meanwhile are caught up at the next lookup), and when the
// last full check is kArchiveFullCheckInterval before `now` (or after it), every archive file is
// looked at without the lock and those whose key changed are indexed anew under it. Does nothing
// while this process holds the lock, or when the archive is missing or empty. Never fails: a step
// that fails is left to a later call.
void prepare_archive_index(
    const fs::path& root,
    std::chrono::system_clock::time_point now = archive_index_now()) noexcept;

// Adds archive file `name`, just written to `root`/level-snapshots, to an existing index (appends
// its evidence lines and its name, then commits), under the state folder's lock. Without a usable
// index it does nothing: the first lookup builds it; an index found damaged loses its state, so it
// is rebuilt. The file just written is unsettled: lookups read it again until its key can be
// trusted. Other failures propagate as OSError; a later lookup catches up on a file left out.
void index_archived(const fs::path& root, const std::string& name);

}  // namespace qv
