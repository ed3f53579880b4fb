/*
 * Reads one archived Draw file and turns its level records into drawing evidence.
 * read_archived_draw checks the file's size, JSON shape and identifying fields, then hands each
 * record of result.levels to drawing_evidence. drawing_evidence takes the level's marks, or,
 * without them, the level's own labelled line. The `unreadable` flag separates files that could
 * not be looked at, read or parsed from files that parsed but failed the checks.
 */
#include "worker/runs/archived_draws.h"

#include <sys/stat.h>

#include <exception>
#include <string_view>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/runs/level_capture.h"
#include "worker/startup/mcp_client.h"

namespace qv {

namespace {

// Accepts both integer 1 and floating 1.0, so a version written either way passes; a missing field
// gives false.
bool is_number_one(const Value* v) {
  return v && ((v->is_int() && v->as_int() == 1) || (v->is_float() && v->as_float() == 1.0));
}

bool is_text(const Value* v, std::string_view want) {
  return v && v->is_string() && std::string_view(v->as_string()) == want;
}

}  // namespace

std::vector<DrawingEvidence> drawing_evidence(const Value& level) {
  std::vector<DrawingEvidence> out;
  if (!level.is_object()) return out;
  const Value* marks = level.find("marks");
  // A missing or falsy `marks` falls through to the level's own line below. A truthy `marks` that
  // is not a number, boolean or list ends the level with no evidence at all.
  if (marks && marks->truthy()) {
    // Only a list holds marks; a text or record holds none. A number cannot be gone through, and
    // the archive file that holds it is passed over as malformed.
    if (marks->is_bool() || marks->is_number())
      throw TypeError(std::string("'") + marks->type_name() + "' object is not iterable");
    if (!marks->is_list()) return out;
    for (const Value& mark : marks->as_list()) {
      if (!mark.is_object()) continue;
      Value points = Value::list();
      // A truthy `points` wins. Otherwise a lone `point` becomes a one-item list, and with neither
      // the evidence keeps an empty list.
      if (const Value* p = mark.find("points"); p && p->truthy())
        points = *p;
      else if (const Value* point = mark.find("point"))
        points = Value::list({*point});
      const Value* text = mark.find("text");
      // A mark whose text is not a string is dropped whole; a mark with no text keeps an empty
      // string.
      if (text && !text->is_string()) continue;
      const Value* shape = mark.find("shape");
      const Value* id = mark.find("entity_id");
      out.push_back(DrawingEvidence{id ? *id : Value(), shape ? value_text(*shape) : std::string(),
                                    text ? std::string(text->as_string()) : std::string(),
                                    points});
    }
    return out;
  }
  const Value* id = level.find("entity_id");
  const Value* label = level.find("label");
  // The id must be truthy and the label a string. A missing price becomes a null price in the
  // single point.
  if (id && id->truthy() && label && label->is_string()) {
    const Value* price = level.find("price");
    out.push_back(DrawingEvidence{*id, "horizontal_line", std::string(label->as_string()),
                                  Value::list({Value::object({{"price", price ? *price : Value()}})})});
  }
  return out;
}

std::optional<ArchivedDraw> read_archived_draw(const fs::path& file, bool* unreadable) {
  ArchivedDraw out;
  bool is_draw = false;  // the file passed every test; its levels are being gone through
  bool parsed = false;   // the file was read whole and parsed
  // Cleared first, so every early return reports false unless the stat below fails.
  if (unreadable) *unreadable = false;
  try {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (unreadable) *unreadable = true;
      return std::nullopt;
    }
    // Directories and oversized files are refused without being read and still count as readable.
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) > MAX_BYTES) return std::nullopt;
    const Value document = parse_json(read_file(file));
    parsed = true;
    if (!document.is_object()) return std::nullopt;
    const Value* symbol = document.find("symbol");
    if (!is_number_one(document.find("version")) ||
        !is_text(document.find("producer"), "quorvane") || !is_text(document.find("kind"), "draw") ||
        !symbol || !symbol->is_string())
      return std::nullopt;
    out.symbol = std::string(symbol->as_string());
    const Value* result = document.find("result");
    if (!result || !result->is_object() || !is_text(result->find("symbol"), out.symbol))
      return std::nullopt;
    const Value* levels = result->find("levels");
    if (!levels || !levels->is_list()) return std::nullopt;
    // Set before the walk, so an exception from a later level keeps the evidence already
    // collected.
    is_draw = true;
    for (const Value& level : levels->as_list())
      for (DrawingEvidence& evidence : drawing_evidence(level))
        out.evidence.push_back(std::move(evidence));
  } catch (const std::exception&) {
    // An unreadable or malformed file is no evidence; what it gave before the break stays.
    if (unreadable) *unreadable = !parsed;
    // An exception before parsing finished marks the file unreadable. One after parsing but before
    // the walk gives no result and leaves the flag false.
    if (!is_draw) return std::nullopt;
  }
  return out;
}

}  // namespace qv
