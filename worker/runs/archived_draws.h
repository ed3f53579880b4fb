// What an archived Draw shows of the drawings it made: the evidence by which recognition knows a
// drawing as the system's after its id was lost (drawing_ownership), read from one archive file of
// `level-snapshots` (level_capture writes them). Shared by the full scan of the archive and by its
// index (archive_index), so both read a file by exactly the same rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "worker/core/value.h"

namespace qv {

namespace fs = std::filesystem;

// What an archived drawing looked like when an archived Draw created it.
struct DrawingEvidence {
  Value id;           // the entity id the chart gave it (null when unknown)
  std::string shape;  // "horizontal_line", "rectangle", "ellipse", "text", "trend_line"
  std::string text;
  Value points;       // a list of records with `price`
};

// The evidence one archived level record gives: its marks when it has any (records only, with a
// text `text`), else its own line ("horizontal_line" at its `price`) when it has a non-empty
// `entity_id` and a text `label`, else nothing. TypeError for `marks` that is a number or boolean.
std::vector<DrawingEvidence> drawing_evidence(const Value& level);

// One archive file's evidence and the symbol it is evidence for.
struct ArchivedDraw {
  std::string symbol;
  std::vector<DrawingEvidence> evidence;  // in level and mark order
};

// Reads archive file `file`: none when it is over MAX_BYTES (not read), cannot be read or parsed,
// or is not an archived Draw (`version` 1, `producer` "quorvane", `kind` "draw", a text `symbol`
// equal to its result's `symbol`, a list of `levels`). A file that breaks partway (a level that
// cannot be gone through) gives the evidence of the levels before the break. Never fails.
//
// With `unreadable`, also tells whether the file could not be looked at, read or parsed as JSON
// (true) as opposed to read whole and found to be no archived Draw, or skipped for its size
// (false). Such a file may be one still being copied in, so an index reads it again later.
std::optional<ArchivedDraw> read_archived_draw(const fs::path& file, bool* unreadable = nullptr);

}  // namespace qv
