#include "worker/runs/drawing_ownership.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/runs/level_capture.h"

namespace qv {

namespace {

constexpr double kRelativeTolerance = 1e-12;
constexpr double kAbsoluteTolerance = 1e-9;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string_view without_prefix(std::string_view text, std::string_view prefix) {
  return starts_with(text, prefix) ? text.substr(prefix.size()) : text;
}

// A value's text form: a text as it stands, anything else as JSON.
std::string text_form(const Value& value) {
  if (value.is_string()) return std::string(value.as_string());
  return to_json(value, {JsonLayout::OneLine, false, true});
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
  if (end == begin) return std::nullopt;
  while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end) return std::nullopt;
  return value;
}

bool prices_close(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  const double scale = std::max(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) <= std::max(kRelativeTolerance * scale, kAbsoluteTolerance);
}

bool is_number_one(const Value* v) {
  return v && ((v->is_int() && v->as_int() == 1) || (v->is_float() && v->as_float() == 1.0));
}

bool is_text(const Value* v, std::string_view want) {
  return v && v->is_string() && std::string_view(v->as_string()) == want;
}

std::string id_text(const Value& id) { return text_form(id); }

}  // namespace

std::vector<DrawingEvidence> drawing_evidence(const Value& level) {
  std::vector<DrawingEvidence> out;
  if (!level.is_object()) return out;
  const Value* marks = level.find("marks");
  if (marks && marks->truthy()) {
    // Only a list holds marks; a text or record holds none. A number cannot be gone through, and
    // the archive file that holds it is passed over as malformed.
    if (marks->is_bool() || marks->is_number())
      throw TypeError(std::string("'") + marks->type_name() + "' object is not iterable");
    if (!marks->is_list()) return out;
    for (const Value& mark : marks->as_list()) {
      if (!mark.is_object()) continue;
      Value points = Value::list();
      if (const Value* p = mark.find("points"); p && p->truthy())
        points = *p;
      else if (const Value* point = mark.find("point"))
        points = Value::list({*point});
      const Value* text = mark.find("text");
      if (text && !text->is_string()) continue;
      const Value* shape = mark.find("shape");
      const Value* id = mark.find("entity_id");
      out.push_back(DrawingEvidence{id ? *id : Value(), shape ? text_form(*shape) : std::string(),
                                    text ? std::string(text->as_string()) : std::string(),
                                    points});
    }
    return out;
  }
  const Value* id = level.find("entity_id");
  const Value* label = level.find("label");
  if (id && id->truthy() && label && label->is_string()) {
    const Value* price = level.find("price");
    out.push_back(DrawingEvidence{*id, "horizontal_line", std::string(label->as_string()),
                                  Value::list({Value::object({{"price", price ? *price : Value()}})})});
  }
  return out;
}

bool drawing_matches(const LiveDrawing& live, const DrawingEvidence& evidence,
                     std::string_view prefix) {
  if (!evidence.points.is_list()) return false;
  if (shape_form(live.name) != shape_form(evidence.shape)) return false;
  // A text property that is not text never matches (it cannot carry a label).
  if (!live.text) return false;
  if (without_prefix(*live.text, prefix) != without_prefix(evidence.text, prefix)) return false;
  const std::size_t count = live.points.is_list() ? live.points.size() : 0;
  if (count == 0 || count != evidence.points.size()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<double> a = price_of(live.points.at(i));
    const std::optional<double> b = price_of(evidence.points.at(i));
    if (!a || !b || !prices_close(*a, *b)) return false;
  }
  return true;
}

std::set<std::string> archived_owned_ids(const std::optional<fs::path>& details_path,
                                         std::string_view symbol, const Candidates& candidates,
                                         std::string_view prefix) {
  std::set<std::string> found;
  if (!details_path || candidates.empty()) return found;
  std::unordered_map<std::string_view, const LiveDrawing*> by_id;
  for (const auto& [id, live] : candidates) by_id.emplace(id, &live);
  const fs::path root =
      details_path->parent_path().empty() ? fs::path(".") : details_path->parent_path();
  std::error_code ec;
  fs::directory_iterator it(root / "level-snapshots", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path();
    const std::string name = file.filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    try {
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (static_cast<std::uintmax_t>(st.st_size) > MAX_BYTES) continue;
      const Value document = parse_json(read_file(file));
      if (!document.is_object()) continue;
      if (!is_number_one(document.find("version")) ||
          !is_text(document.find("producer"), "quorvane") ||
          !is_text(document.find("kind"), "draw") || !is_text(document.find("symbol"), symbol))
        continue;
      const Value* result = document.find("result");
      if (result && !result->is_object()) continue;
      if (!result || !is_text(result->find("symbol"), symbol)) continue;
      const Value* levels = result->find("levels");
      if (!levels || !levels->is_list()) continue;
      for (const Value& level : levels->as_list()) {
        for (const DrawingEvidence& evidence : drawing_evidence(level)) {
          if (!evidence.id.is_string()) continue;
          auto match = by_id.find(std::string_view(evidence.id.as_string()));
          if (match != by_id.end() && drawing_matches(*match->second, evidence, prefix))
            found.insert(std::string(match->first));
        }
      }
    } catch (const std::exception&) {
      // An unreadable or malformed archive file is no evidence; what it gave so far stays.
    }
    if (found.size() == by_id.size()) return found;
  }
  return found;
}

std::vector<std::string> managed_drawing_ids(ChartClient& client,
                                             const std::optional<fs::path>& details_path,
                                             std::string_view symbol,
                                             const std::vector<std::string>& owned_ids,
                                             std::string_view prefix) {
  const Value listing = client.call("draw_list", Value::object());
  const Value& shapes = listing.at("shapes");
  std::set<std::string> own(owned_ids.begin(), owned_ids.end());
  // Drawings the page noted as made by a worker (a worker killed while the chart was making one
  // never recorded its id) count as recorded. Only drawings made through the pane client are noted.
  if (!shapes.as_list().empty()) {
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
    if (const Value* name = shape.find("name")) live.name = text_form(*name);
    live.text = std::string();
    if (const Value* properties = answer.find("properties"); properties && properties->is_object())
      if (const Value* text = properties->find("text"))
        live.text = text->is_string() ? std::optional<std::string>(std::string(text->as_string()))
                                      : std::nullopt;
    if (const Value* points = answer.find("points"); points && points->is_list())
      live.points = *points;
    else
      live.points = Value::list();
    if (own.count(id) || (live.text && starts_with(*live.text, prefix))) {
      own.insert(id);
      continue;
    }
    candidates.emplace_back(id, std::move(live));
  }
  for (const std::string& id : archived_owned_ids(details_path, symbol, candidates, prefix))
    own.insert(id);
  std::vector<std::string> out;
  for (const std::string& id : ids)
    if (own.count(id)) out.push_back(id);
  return out;
}

}  // namespace qv
