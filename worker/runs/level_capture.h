// The completed-run archive and its queue. Every Draw (not a dry run) and Clear whose pane client
// has a details path leaves one write-once `CompletedDrawingSnapshot` file, named by a fresh UUID, in
// `level-snapshots` beside the details file; in a source checkout (TARNWICK_STATE_DIR unset or
// empty) a byte-identical copy also goes to `level-outbox`, from which flush_outbox moves queued
// documents into the sibling project's inbox. Nothing here prunes the archive.
//
// Document: {"version":1,"id":...,"producer":"quorvane","kind":"draw"|"clear","symbol":...,
// "scope":...,"completed_at":...,"result":{...}} as compact UTF-8 JSON (non-ASCII unescaped,
// non-finite numbers refused, no trailing newline), at most MAX_BYTES bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "worker/core/command.h"
#include "worker/core/value.h"
#include "worker/startup/pane_client.h"

namespace qv {

namespace fs = std::filesystem;

// The archive and its queue, beside the details file.
inline constexpr const char* kArchiveFolder = "level-snapshots";
inline constexpr const char* kOutboxFolder = "level-outbox";
// Largest archive or queue file: larger documents are refused, larger files skipped unread.
inline constexpr std::uintmax_t MAX_BYTES = 4194304;
// Where mounted volumes are searched for the sibling checkout.
inline const fs::path kVolumesRoot = "/Volumes";

// Stores `payload` at `path` exactly once. Creates the folder with its parents. An existing file
// with the same bytes is success and is not touched; one with other bytes fails with ValueError
// "Snapshot identity conflicts with existing evidence" and stays unchanged. Otherwise writes an
// exclusively created temporary_name beside it ("<name>.<32 hex digits>.tmp"), flushes it to disk
// and renames it over `path`, relative to the folder's descriptor; the temporary file never
// remains. File-system failures propagate as OSError.
void atomic_file(const fs::path& path, std::string_view payload);

// Wall clock in epoch seconds with a fractional part.
using WallClock = std::function<double()>;
// The worker's wall clock, system_clock().wall().
double system_wall_seconds();

// Archives `result` (must hold `symbol` and `scope`: KeyError otherwise) of kind "draw" or
// "clear" under the folder of `details_path` and returns the capture record {id, completed_at,
// sha256}. The archived result is a copy of `result` with `completed_at` set (in place or last);
// `result` itself is not changed. ValueError "Completed drawing snapshot is too large" above
// MAX_BYTES (nothing written); ValueError for a non-finite number; atomic_file's failures. With
// `enqueue`, the same bytes also go to `level-outbox`, after the archive file exists. Both folders
// are state folders: reached and checked by the way rule (worker/core/private_files.h; refusals
// are its OSErrors) and made 0700 when missing. Each write sweeps its folder of temporary files
// that killed writers left (remove_stale_temporaries).
Value record_completed(const fs::path& details_path, const Value& result, std::string_view kind,
                       const WallClock& wall = system_wall_seconds, bool enqueue = true);

struct CaptureSettings {
  // Read for TARNWICK_STATE_DIR and PLEXMOOR_LEVEL_INBOX; null: the process environment.
  const Environ* environ = nullptr;
  fs::path volumes_root = kVolumesRoot;
  WallClock wall = system_wall_seconds;
};

// Archives a finished run for a pane client with state files `context`. Without a details path it
// does nothing. Otherwise record_completed (enqueued when TARNWICK_STATE_DIR is unset or empty); any
// failure there becomes RuntimeError "Chart updated, but its research snapshot could not be saved"
// with the failure as its cause, and `result` is unchanged. On success sets `research_capture` then
// `completed_at` on `result` (in place when present, else last), and when the context's
// research_bridge is true flushes the outbox, ignoring its OSErrors and ValueErrors.
void preserve_completed(const PaneContext& context, Value& result, std::string_view kind,
                        const CaptureSettings& settings = {});

// The sibling project's inbox folder: PLEXMOOR_LEVEL_INBOX when it holds any text (unchanged, not
// checked), else "tools/gleamfeed_viewer/private/level-snapshot-inbox" below the single folder
// matching "*Hollowmere*/Users/*/development/Plexmoor" under `volumes_root` that holds a regular
// file "AGENTS.md"; none when there is no such folder or more than one. Reports no errors: folders
// that cannot be listed contribute nothing.
std::optional<fs::path> plexmoor_inbox(const Environ* environ = nullptr,
                                       const fs::path& volumes_root = kVolumesRoot);

struct FlushOptions {
  // The inbox folder; none: plexmoor_inbox(environ, volumes_root).
  std::optional<fs::path> inbox;
  // How many queued "*.json" files one call considers at most (oversized ones included).
  int limit = 16;
  const Environ* environ = nullptr;
  fs::path volumes_root = kVolumesRoot;
};

// Moves queued documents from `level-outbox` beside `details_path` into the inbox: each listed file
// (folder order, first `limit`) is skipped when over MAX_BYTES, else copied with atomic_file and
// then deleted from the queue. Returns how many were moved. No inbox: returns 0 without looking at
// the queue. A file-system failure ends the pass and returns the count so far; the ValueError of an
// inbox file with the same name and other bytes propagates (earlier moves stay).
int flush_outbox(const fs::path& details_path, const FlushOptions& options = {});

// Checks, before a run changes the chart, that every state file it will write passes the way rule
// that the writes apply (worker/core/private_files.h), failing with the refusal a write would give:
// the owned-drawings file and the details file of `context` (when it has them), and beside the
// details file the archive folder, the archive's index folder and, when preserve_completed with
// `settings` would queue the run, the outbox. Folders not made yet pass.
void check_state_writes(const PaneContext& context, const CaptureSettings& settings = {});

}  // namespace qv
