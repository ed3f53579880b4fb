// The owned-drawings file `.quorvane-owned.json`: per chart pane key, the ids of the drawings this
// system created, in the order they were recorded. Keys are the pane's scope (written by the
// Draw), the older per-chart key (only read and pruned) and keys of other panes (carried through
// every rewrite unchanged, in place). Keys are never removed; a list may become empty.
//
// Stored form: JSON with two-space indentation, keys in document order, non-ASCII as \uXXXX
// escapes, no newline at the end; written to the path with ".json" replaced by ".tmp", flushed to
// disk and renamed over it. The file's folder is never created.
//
// Locking: a run holds StateLock(state_folder(context)) from its read of this file through its
// last write of this file and of the details file; the functions here do not lock by themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/core/value.h"
#include "worker/startup/pane_client.h"

namespace qv {

namespace fs = std::filesystem;

// The folder whose lock guards a run's state files: the details file's folder when the client has a
// details path, else the owned-drawings file's folder, else none (a client without state files).
std::optional<fs::path> state_folder(const PaneContext& context);

// The owned-drawings document: an empty object when `path` is absent or no file is there.
// Failures name the file and leave it unchanged:
//   the messages of read_state_object (unreadable, not JSON, not an object), and
//   ValueError "<path> must hold a list of drawing ids under \"<key>\", not <a text|...>"
//   ValueError "<path> must hold only text drawing ids under \"<key>\", not <an integer|...>"
Value read_owned(const std::optional<fs::path>& path);

// Writes the whole document in the stored form (see above). The folder must exist. File-system
// failures propagate as OSError; the old file stays whole.
void write_owned(const fs::path& path, const Value& owned);

// The ids listed under `key`, in order (duplicates kept); empty when the key is absent.
std::vector<std::string> owned_ids(const Value& owned, std::string_view key);

// Draw, after each new drawing: the scope's entry becomes `old_ids` followed by `new_ids`, each id
// kept once (first occurrence). The caller then writes the file.
void record_drawn(Value& owned, std::string_view scope, const std::vector<std::string>& old_ids,
                  const std::vector<std::string>& new_ids);

// Draw, after the old drawings were removed: the scope's entry becomes `new_ids`; when the scope
// differs from `chart_key` and the document has the chart key, that entry loses every id of
// `old_ids` (order kept). The caller then writes the file.
void settle_drawn(Value& owned, std::string_view scope, std::string_view chart_key,
                  const std::vector<std::string>& old_ids, const std::vector<std::string>& new_ids);

// Clear, after removing drawing `id`: for the scope and then the chart key, an entry that exists
// loses every occurrence of `id` (order kept; an emptied list stays). Returns nothing; whether the
// file is written is the caller's rule (only for ids of the recorded set).
void forget_removed(Value& owned, std::string_view scope, std::string_view chart_key,
                    std::string_view id);

}  // namespace qv
