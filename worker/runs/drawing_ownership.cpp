/*
 * Decides which drawings on the bound pane are the system's own. managed_drawing_ids lists the
 * pane, reads each drawing's properties, and settles recorded ids, page notes and the label prefix
 * first. Only the drawings still in doubt go as candidates to archived_owned_ids. That function
 * reads the archive files the index names, or scans level-snapshots when no index can be kept.
 * match_archived compares each archived evidence with the live drawing of the same id through
 * drawing_matches. The result keeps the pane's list order.
 */
#include "worker/runs/drawing_ownership.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "worker/core/private_files.h"
#include "worker/runs/archive_index.h"
#include "worker/startup/mcp_client.h"

namespace qv {

namespace {

// The relative bound scales with the larger price, and the absolute floor covers prices near zero.
// For example, 100 and 100.00000000001 differ by 1e-11, which is within max(1e-10, 1e-9), so they
// are close.
constexpr double kRelativeTolerance = 1e-12;
constexpr double kAbsoluteTolerance = 1e-9;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Removes the prefix at most once, so "[Q] [Q] x" with prefix "[Q] " keeps one "[Q] ".
std::string_view without_prefix(std::string_view text, std::string_view prefix) {
  return starts_with(text, prefix) ? text.substr(prefix.size()) : text;
}

// Lower-cased, without "_" and " ": shape names that differ only in these are one shape.
std::string shape_form(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '_' || c == ' ') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A price as a double: a number, or a text that reads as one (white space around allowed).
std::optional<double> price_of(const Value& point) {
  if (!point.is_object()) return std::nullopt;
  const Value* price = point.find("price");
  if (!price) return std::nullopt;
  if (price->is_number()) return price->as_number();
  if (!price->is_string()) return std::nullopt;
  const std::string text(price->as_string());
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  // When strtod consumes nothing, end stays at begin, so "" or "abc" give no price.
  if (end == begin) return std::nullopt;
  while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  // Trailing non-space text rejects the price, so "12.5x" gives none while " 12.5 " reads 12.5,
  // because strtod skips leading white space.
  if (*end) return std::nullopt;
  return value;
}

bool prices_close(double a, double b) {
  // NaN or an infinity never matches, not even itself.
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  const double scale = std::max(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) <= std::max(kRelativeTolerance * scale, kAbsoluteTolerance);
}

std::string id_text(const Value& id) { return value_text(id); }

}  // namespace

bool drawing_matches(const LiveDrawing& live, const DrawingEvidence& evidence,
                     std::string_view prefix) {
  // Evidence without a points list can never match.
  if (!evidence.points.is_list()) return false;
  if (shape_form(live.name) != shape_form(evidence.shape)) return false;
  // A text property that is not text never matches (it cannot carry a label).
  if (!live.text) return false;
  // Both sides drop the prefix, so "[Quorvane] Prior high" on the pane matches archived "Prior
  // high".
  if (without_prefix(*live.text, prefix) != without_prefix(evidence.text, prefix)) return false;
  const std::size_t count = live.points.is_list() ? live.points.size() : 0;
  // A drawing with no anchor points is never claimed from the archive.
  if (count == 0 || count != evidence.points.size()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<double> a = price_of(live.points.at(i));
    const std::optional<double> b = price_of(evidence.points.at(i));
    // Points are paired in order and compared by price only, so their times do not matter.
    if (!a || !b || !prices_close(*a, *b)) return false;
  }
  return true;
}

namespace {

// Adds to `found` the candidates that `draw` shows to be own; true once every candidate is found.
bool match_archived(const ArchivedDraw& draw, std::string_view symbol,
                    const std::unordered_map<std::string_view, const LiveDrawing*>& by_id,
                    std::string_view prefix, std::set<std::string>& found) {
  // A Draw of another symbol adds nothing and never ends the search.
  if (draw.symbol != symbol) return false;
  for (const DrawingEvidence& evidence : draw.evidence) {
    // Evidence whose id is not text cannot name a pane drawing.
    if (!evidence.id.is_string()) continue;
    auto match = by_id.find(std::string_view(evidence.id.as_string()));
    if (match != by_id.end() && drawing_matches(*match->second, evidence, prefix))
      found.insert(std::string(match->first));
  }
  // `found` gathers matches across every Draw read, so once it covers all candidates the callers
  // stop reading files.
  return found.size() == by_id.size();
}

// The keys are views into the candidates' id strings, so the map is valid only while `candidates`
// lives unchanged.
std::unordered_map<std::string_view, const LiveDrawing*> by_id(const Candidates& candidates) {
  std::unordered_map<std::string_view, const LiveDrawing*> out;
  for (const auto& [id, live] : candidates) out.emplace(id, &live);
  return out;
}

}  // namespace

void prepare_archive_recognition(const std::optional<fs::path>& details_path) noexcept {
  if (details_path) prepare_archive_index(folder_of(*details_path));
}

std::set<std::string> scan_archived_owned_ids(const std::optional<fs::path>& details_path,
                                              std::string_view symbol,
                                              const Candidates& candidates,
                                              std::string_view prefix) {
  std::set<std::string> found;
  // Without a path or candidates, no folder is touched.
  if (!details_path || candidates.empty()) return found;
  const auto ids = by_id(candidates);
  std::error_code ec;
  // The error_code forms mean a missing or unreadable folder, or a failing step, just ends the
  // loop with what was found so far.
  fs::directory_iterator it(folder_of(*details_path) / "level-snapshots", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names ending in ".json" are read. Shorter names such as "a.js" are skipped before
    // compare could go out of range.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    if (const std::optional<ArchivedDraw> draw = read_archived_draw(it->path()))
      if (match_archived(*draw, symbol, ids, prefix, found)) return found;
  }
  return found;
}

std::set<std::string> archived_owned_ids(const std::optional<fs::path>& details_path,
                                         std::string_view symbol, const Candidates& candidates,
                                         std::string_view prefix) {
  std::set<std::string> found;
  if (!details_path || candidates.empty()) return found;
  const fs::path root = folder_of(*details_path);
  std::vector<std::string> wanted;
  for (const auto& [id, live] : candidates) wanted.push_back(id);
  // The index is asked only for the files that mention the wanted ids.
  const std::optional<std::vector<std::string>> files = indexed_archive_files(root, symbol, wanted);
  // An index that cannot be kept (a folder that cannot be written) leaves the full scan.
  if (!files) return scan_archived_owned_ids(details_path, symbol, candidates, prefix);
  const auto ids = by_id(candidates);
  for (const std::string& name : *files)
    if (const std::optional<ArchivedDraw> draw = read_archived_draw(root / "level-snapshots" / name))
      if (match_archived(*draw, symbol, ids, prefix, found)) break;
  return found;
}

std::vector<std::string> managed_drawing_ids(ChartClient& client,
                                             const std::optional<fs::path>& details_path,
                                             std::string_view symbol,
                                             const std::vector<std::string>& owned_ids,
                                             std::string_view prefix) {
  // at("shapes") throws when the answer lacks the list, and the error propagates to the caller.
  const Value listing = client.call("draw_list", Value::object());
  const Value& shapes = listing.at("shapes");
  std::set<std::string> own(owned_ids.begin(), owned_ids.end());
  // Drawings the page noted as made by a worker (a worker killed while the chart was making one
  // never recorded its id) count as recorded. Only drawings made through the pane client are noted.
  if (!shapes.as_list().empty()) {
    // This is asked only when the pane has drawings, which saves a round trip on an empty pane.
    const Value noted = client.call("draw_noted", Value::object());
    for (const Value& id : noted.at("ids").as_list()) own.insert(id_text(id));
  }
  Candidates candidates;
  std::vector<std::string> ids;
  for (const Value& shape : shapes.as_list()) {
    const std::string id = id_text(shape.at("id"));
    ids.push_back(id);
    const Value answer =
        client.call("draw_get_properties", Value::object({{"entity_id", shape.at("id")}}));
    LiveDrawing live;
    if (const Value* name = shape.find("name")) live.name = value_text(*name);
    // The text starts as "" and becomes none only when the property exists and is not text. An
    // absent text then compares as "", while a non-text one never matches.
    live.text = std::string();
    if (const Value* properties = answer.find("properties"); properties && properties->is_object())
      if (const Value* text = properties->find("text"))
        live.text = text->is_string() ? std::optional<std::string>(std::string(text->as_string()))
                                      : std::nullopt;
    if (const Value* points = answer.find("points"); points && points->is_list())
      live.points = *points;
    else
      live.points = Value::list();
    // Drawings owned by id, note or prefix are settled here and never reach the archive.
    if (own.count(id) || (live.text && starts_with(*live.text, prefix))) {
      own.insert(id);
      continue;
    }
    candidates.emplace_back(id, std::move(live));
  }
  // The archive is consulted only for the remaining candidates.
  for (const std::string& id : archived_owned_ids(details_path, symbol, candidates, prefix))
    own.insert(id);
  std::vector<std::string> out;
  // Ids follow the pane's list order, and recorded ids no longer on the pane are dropped.
  for (const std::string& id : ids)
    if (own.count(id)) out.push_back(id);
  return out;
}

}  // namespace qv
