// An index of the completed-run archive for recognition, so that finding the archived Draws that
// made a drawing costs the same with ten or ten thousand archived runs. It lives in the folder
// `level-snapshots.index` beside `level-snapshots` and records, per symbol and entity id, the names
// of the archive files whose archived Draw made a drawing under that id (the evidence itself is
// read from those files, by the same rules as a scan of the whole archive). The archive files stay
// exactly as the archive writes them; the index can always be rebuilt from them.
//
// Files of the index: `state.json` (how many archive files it covers, a digest of their names,
// sizes and modification times, the covered files that could not be read or parsed when indexed,
// and the committed length and FNV-1a hash of every log, each log listed), the log `names` (one
// line [file name, size, modification time in ns, parsed] per indexed file; a later line for a
// name replaces an earlier one) and 256 logs `00` .. `ff` (one line ["symbol","id",file name] per
// piece of evidence, the log chosen by a hash of symbol and id). A file name that is not UTF-8 is
// written as {"bytes":"<hex>"}. Logs only grow by appends at their committed length; `state.json`
// is replaced (temporary file, flush to disk, rename) after them and commits them, so a torn
// append is never read and a log whose committed bytes are missing or differ is noticed. The
// folder is created 0700 and the logs 0600, whatever the umask. An index of an older version is
// rebuilt.
//
// Every function here holds the state folder's lock (StateLock of the archive's parent folder)
// while it reads or writes the index.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

// The index folder's name beside `level-snapshots`.
inline constexpr std::string_view kArchiveIndexFolder = "level-snapshots.index";

// The names of the archive files in `root`/level-snapshots whose archived Draw of `symbol` made a
// drawing under one of `ids` (each name once, in no particular order). First the index is checked
// against one listing of the archive folder's names with each file's size and modification time
// (no archive file is read for that):
//  - missing, unreadable, torn or corrupt (state or a needed log), or of an older version ->
//    rebuilt from every archive file;
//  - stale (names, sizes or times differ): archive files it lacks, and covered files whose size or
//    time changed, are read and added; when files were removed, the index is rebuilt;
//  - covered files that could not be read or parsed when indexed (one may have been being copied
//    in) are read again on every lookup until they parse.
// An archive folder that is missing or empty gives no names and creates nothing. Returns none when
// the index cannot be kept (the lock or a write fails); the caller then scans the archive.
std::optional<std::vector<std::string>> indexed_archive_files(const fs::path& root,
                                                              std::string_view symbol,
                                                              const std::vector<std::string>& ids);

// Adds archive file `name`, just written to `root`/level-snapshots, to an existing index (appends
// its evidence lines and its name, then commits). Without an index it does nothing: the first
// lookup builds it. Failures propagate as OSError; a later lookup catches up on a file left out.
void index_archived(const fs::path& root, const std::string& name);

}  // namespace qv
