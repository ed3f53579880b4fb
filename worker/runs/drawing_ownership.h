// Which drawings on the bound chart pane are the system's own. Three kinds of evidence count, tried
// in this order for every drawing on the pane: its id is recorded for the pane (the caller passes
// the recorded ids; the ids the page noted while a worker made them count as recorded too), its
// text starts with the label prefix of older versions (the caller passes it), or an archived Draw
// of the same symbol made a drawing with the same id that still has its shape, text and anchor
// prices. Only drawings present on the pane are ever returned.
//
// A user's drawing whose text starts with the prefix counts as the system's.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/core/chart_client.h"
#include "worker/core/value.h"
#include "worker/runs/archived_draws.h"

namespace qv {

namespace fs = std::filesystem;

// A drawing on the pane that neither its id nor its prefix showed to be own.
struct LiveDrawing {
  std::string name;                 // the drawing list's shape name ("" when absent)
  std::optional<std::string> text;  // its `text` property ("" when absent; none when not text)
  Value points;                     // its anchor points (a list; empty when absent)
};

// Candidates in the order of the pane's drawing list, by id.
using Candidates = std::vector<std::pair<std::string, LiveDrawing>>;

// The ids of the system's drawings on the pane, in the order of its drawing list. Calls the tool
// `draw_list` once, `draw_noted` once when the pane has drawings, and `draw_get_properties` once
// per drawing on `client`; pane-call errors (and a `draw_list` answer without `shapes`) propagate.
// `owned_ids` counts by membership only. Reads the archive beside `details_path` (when given) only
// for drawings that neither id, note nor prefix showed to be own.
std::vector<std::string> managed_drawing_ids(ChartClient& client,
                                             const std::optional<fs::path>& details_path,
                                             std::string_view symbol,
                                             const std::vector<std::string>& owned_ids,
                                             std::string_view prefix);

// The candidate ids that archived Draws of `symbol` in `level-snapshots` beside `details_path` show
// to be own. Reads only the archive files that the archive's index (archive_index) names for the
// candidates' ids, so its cost does not grow with the archive; where the index cannot be used (its
// folder cannot be written or locked, or it needs rebuilding under a lock the caller holds) it
// scans the whole archive instead, with the same result. Never fails; empty without a details
// path or candidates.
std::set<std::string> archived_owned_ids(const std::optional<fs::path>& details_path,
                                         std::string_view symbol, const Candidates& candidates,
                                         std::string_view prefix);

// Does, before a run takes the state folder's lock, the work on the archive's index that can take
// long (prepare_archive_index for the archive beside `details_path`), so that recognition under
// the run's lock stays short. Nothing without a details path; never fails.
void prepare_archive_recognition(const std::optional<fs::path>& details_path) noexcept;

// The same by reading every archive file: files over 4194304 bytes are skipped unread;
// unreadable, malformed or foreign files (another version, producer, kind or symbol) are skipped;
// the scan stops once every candidate is matched.
std::set<std::string> scan_archived_owned_ids(const std::optional<fs::path>& details_path,
                                              std::string_view symbol,
                                              const Candidates& candidates,
                                              std::string_view prefix);

// True when `live` still looks like `evidence`: same shape name (ignoring case, "_" and " "), same
// text with `prefix` removed once from the start of each, the same non-zero number of points, and
// each pair of prices finite and within max(1e-12 * larger magnitude, 1e-9).
bool drawing_matches(const LiveDrawing& live, const DrawingEvidence& evidence,
                     std::string_view prefix);

}  // namespace qv
