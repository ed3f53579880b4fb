// An index of the completed-run archive for recognition, so that finding the archived Draws that
// made a drawing costs the same with ten or ten thousand archived runs. It lives in the folder
// `level-snapshots.index` beside `level-snapshots` and records, per symbol and entity id, the names
// of the archive files whose archived Draw made a drawing under that id (the evidence itself is
// read from those files, by the same rules as a scan of the whole archive). The archive files stay
// exactly as the archive writes them; the index can always be rebuilt from them.
//
// Files of the index: `state.json` (how many archive names it covers, a digest of those names, and
// the committed length and FNV-1a hash of every log), the log `names` (one archive file name per
// line) and 256 logs `00` .. `ff` (one line ["symbol","id","file name"] per piece of evidence, the
// log chosen by a hash of symbol and id). Logs only grow by appends at their committed length;
// `state.json` is replaced (temporary file, flush to disk, rename) after them and commits them, so
// a torn append is never read and a log whose committed bytes are missing or differ is noticed.
//
// Every function here holds the state folder's lock (StateLock of the archive's parent folder)
// while it reads or writes the index.
#pragma once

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
// against one listing of the archive folder's names (no archive file is read for that):
//  - missing, unreadable, torn or corrupt (state or a needed log) -> rebuilt from every archive file;
//  - stale (names differ): archive files it lacks are read and added; when files were removed, the
//    index is rebuilt.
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
