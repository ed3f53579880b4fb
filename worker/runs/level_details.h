// The details file `level-details.json`: for every chart pane (keyed by its scope) on which a Draw
// completed and that was not cleared since, the result document of the latest such Draw. Written
// by the Draw, the Clear and the theme command; read by the feed and the theme command.
//
// Stored form: JSON with two-space indentation, keys in insertion order, every character outside
// ASCII as a \uXXXX escape, no newline at the end. Written to "level-details.tmp" beside it, flushed
// to disk and renamed over it, under the state folder's lock (worker/core/state_files.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "worker/core/value.h"

namespace qv {

namespace fs = std::filesystem;

// Stores `result` under `scope` in the details file at `path`, or with `result` absent removes the
// scope's entry (no error when there is none). An existing scope keeps its place; a new one goes
// last. Creates the file's folder with its parents when missing. Holds the lock of the file's
// folder for the whole read-modify-write (re-entrant: a caller may already hold it). A file that
// cannot be read, is not JSON or is not an object fails as read_details does and stays unchanged;
// a write failure leaves the old file whole (a temporary file may remain).
void save_details(const fs::path& path, std::string_view scope, const std::optional<Value>& result);

// The details document at `path`: an object of scope to result, empty when the file is missing.
// Fails with the messages of read_state_object (worker/core/state_files.h).
Value read_details(const fs::path& path);

}  // namespace qv
