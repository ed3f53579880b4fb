/*
 * Turns a chart page snapshot plus the recorded state files into the panel's one-line JSON feed.
 * panel_snapshot joins the page's live drawings with the pane's recorded levels and adds a notice
 * where a drawing was edited. It adds levels for owned or prefixed drawings with no record, sorts
 * everything by price and picks the selected level. StateFileCache parses a state file again only
 * when its stat identity changes, and FeedDocuments reuses its last line while page, target and
 * cache generation are unchanged. level_inspector_main polls the chart once or in a watch loop,
 * writing a line on change or after repeat_after, and a failure line when a poll throws.
 */
#include "worker/feed/level_inspector.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "worker/analysis/level_types.h"
#include "worker/catalog/level_catalog.h"
#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/state_files.h"
#include "worker/core/utf8.h"
#include "worker/explanations/level_explanations.h"
#include "worker/explanations/panel_details.h"
#include "worker/runs/level_capture.h"
#include "worker/runs/level_details.h"
#include "worker/runs/owned_drawings.h"
#include "worker/startup/mcp_client.h"
#include "worker/startup/page_scripts.h"
#include "worker/startup/runtime_config.h"

namespace qv {

namespace {

// Prices within 1e-9 of each other count as equal in every edit test.
constexpr double kPriceTolerance = 1e-9;

// The closing paragraph of every legacy explanation.
constexpr std::string_view kLegacyNote =
    "This line predates the detailed inspector snapshot. Click Draw to refresh its source prices, "
    "dates and state-specific explanation.";

// The labels older versions drew, searched in this order after the current labels.
constexpr std::pair<std::string_view, std::string_view> kLegacyLabelKinds[] = {
    {"Prior S", "former_support"},
    {"Prior R", "former_resistance"},
    {"Prev open", "previous_open"},
    {"Prev high", "previous_high"},
    {"Prev low", "previous_low"},
    {"Prev close", "previous_close"},
    {"PM high", "premarket_high"},
    {"PM low", "premarket_low"},
    {"Day high", "day_high"},
    {"Day low", "day_low"},
    {"Gap", "gap"},
    {"Window", "window"},
    {"High-volume close", "event_close"},
    {"High-volume high", "event_high"},
    {"Prior PM high", "prior_premarket_high"},
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A part names a label when it is the label or starts with the label and a blank.
bool names_label(std::string_view part, std::string_view label) {
  // The blank is required, so the label "Gap" does not claim a part such as "Gapper".
  return part == label || (starts_with(part, label) && part.size() > label.size() &&
                           part[label.size()] == ' ');
}

// PREFIX is removed once if present; other text is returned unchanged.
std::string_view without_prefix(std::string_view text) {
  if (starts_with(text, PREFIX)) text.remove_prefix(PREFIX.size());
  return text;
}

// 10.0 and 10.0000000001 are not different; 10.0 and 10.01 are.
bool different(double a, double b) { return std::fabs(a - b) > kPriceTolerance; }

// Drawing ids as the map keys: a text as it stands, anything else by its JSON form (which no id
// text can equal, since it is not a quoted text).
std::string id_key(const Value& id) { return id.is_string() ? std::string(id.as_string()) : json_line(id); }

// A key holding null counts as absent.
bool has_value(const Value& record, std::string_view key) {
  const Value* v = record.find(key);
  return v && !v->is_null();
}

std::string text_of(const Value& value) { return std::string(value.as_string()); }

// The mark edit test: true when the live drawing no longer matches the recorded mark.
bool mark_edited(const Value& mark, const Value& drawing) {
  // A mark records either a `points` list or a single `point`. A missing or empty list falls back
  // to `point`, which must then exist.
  const Value shape = mark.at("shape");
  List recorded;
  const Value* points = mark.find("points");
  if (points && points->is_list() && !points->as_list().empty()) {
    recorded = points->as_list();
  } else {
    recorded.push_back(mark.at("point"));
  }
  const Value* live_value = drawing.find("points");
  const List empty;
  // A drawing without a points list compares as empty, which never matches the one or more
  // recorded points, so it reads as edited.
  const List& live = live_value && live_value->is_list() ? live_value->as_list() : empty;
  if (live.size() != recorded.size()) return true;
  // Compared with get, so a drawing without text is null and reads as edited unless the mark's
  // text is null too.
  if (drawing.get("text") != mark.at("text")) return true;
  // Horizontal lines and rectangles are compared on price only, so moving them along the time axis
  // is not an edit.
  const bool compare_times =
      !(shape == Value("horizontal_line") || shape == Value("rectangle"));
  for (std::size_t i = 0; i < live.size(); ++i) {
    const Value& live_point = live[i];
    const Value& recorded_point = recorded[i];
    // A missing price defaults to 0 and a null price reads as 0, so either differs from any
    // recorded nonzero price.
    const Value live_price = live_point.get("price", Value(0));
    const double live_number = live_price.is_null() ? 0.0 : live_price.as_number();
    if (different(live_number, recorded_point.at("price").as_number())) return true;
    if (compare_times && live_point.get("time") != recorded_point.get("time")) return true;
  }
  return false;
}

// The notice is placed before the recorded text; a level without a text `explanation` fails here.
void prepend_explanation(Value& level, const std::string& notice) {
  const Value explanation = level.at("explanation");
  level.set("explanation", notice + text_of(explanation));
}

// The first matching case names the drawing. A truthy `reaction_areas` wins over the kind, so a
// reaction band reads "daily reaction band" whatever its kind.
std::string mark_notice(const Value& level) {
  std::string noun = "rally mark";
  std::string bounds = "peaks";
  const Value kind = level.get("kind");
  if (level.get("reaction_areas").truthy()) {
    noun = "daily reaction band";
    bounds = "bounds";
  } else if (kind == Value("ascending_support") || kind == Value("descending_resistance")) {
    noun = "trendline";
    bounds = "anchors";
  } else if (kind == Value("support_zone")) {
    noun = "support mark";
    bounds = "troughs";
  }
  return "You edited or removed a " + noun +
         " after Draw. The source explanation below describes its recorded " + bounds +
         ". Click Draw to recalculate.\n\n";
}

// For failed_rally zones. The sorted live prices must be exactly two, match the recorded low and
// high, and the text must match the label. Otherwise the notice is added and the zone, price and
// label follow the drawing: points at 10.5 and 10.2 give low 10.2, high 10.5 and price 10.5.
void zone_test(Value& level, const Value& drawing) {
  std::vector<double> prices;
  if (const Value* points = drawing.find("points"); points && points->is_list()) {
    for (const Value& point : points->as_list()) {
      const Value* price = point.find("price");
      if (price && !price->is_null()) prices.push_back(price->as_number());
    }
  }
  std::stable_sort(prices.begin(), prices.end());
  const Value zone = level.at("zone");
  const double low = zone.at("low").as_number();
  const double high = zone.at("high").as_number();
  const Value text = drawing.get("text");
  const bool changed = prices.size() != 2 || different(prices.front(), low) ||
                       different(prices.back(), high) || text != level.at("label");
  if (!changed) return;
  prepend_explanation(level,
                      "You edited this zone after Draw. The source explanation below describes "
                      "its recorded bounds. Click Draw to recalculate.\n\n");
  // With no priced points, the recorded zone and price stay, while the notice and the drawing's
  // label still apply.
  if (!prices.empty()) {
    level.set("zone", Value::object({{"low", prices.front()}, {"high", prices.back()}}));
    level.set("price", prices.back());
  }
  level.set("label", text);
}

// A drawing without `price` leaves the level as recorded, with no notice.
void line_test(Value& level, const Value& drawing) {
  const Value* live_price = drawing.find("price");
  if (!live_price) return;
  const Value recorded_price = level.at("price");
  const Value text = drawing.get("text");
  const bool changed = different(live_price->as_number(), recorded_price.as_number()) ||
                       text != level.at("label");
  if (!changed) return;
  // A line moved from 10.00 to 10.25 reads "Its current line price is $10.25 … the original $10.00
  // reference".
  prepend_explanation(level, "You edited this drawing after Draw. Its current line price is " +
                                 money(*live_price) +
                                 ". The source explanation below describes the original " +
                                 money(recorded_price) +
                                 " reference. Click Draw to recalculate.\n\n");
  level.set("price", *live_price);
  level.set("label", text);
}

// The ids a level answers for: its `entity_ids`, or its `entity_id` alone when that key is missing.
template <typename F>
void for_each_level_id(const Value& level, F&& f) {
  // A present but non-list `entity_ids` yields no ids, and `entity_id` is then not tried.
  if (const Value* ids = level.find("entity_ids")) {
    if (ids->is_list())
      for (const Value& id : ids->as_list()) f(id);
  } else if (const Value* id = level.find("entity_id")) {
    f(*id);
  }
}

// Builds a level for a drawing with no recorded level. The label is the text without PREFIX, the
// linestyle defaults to 2, and the explanation comes from the label's parts.
Value legacy_level(const Value& shape) {
  const std::string text = shape.contains("text") ? text_of(shape.at("text")) : std::string();
  const Value linestyle = shape.get("linestyle");
  return Value::object({
      {"entity_id", shape.at("id")},
      {"price", shape.at("price")},
      {"label", std::string(without_prefix(text))},
      {"color", shape.get("color")},
      {"linestyle", linestyle.is_null() ? Value(2) : linestyle},
      {"kind", "legacy"},
      {"explanation", legacy_explanation(text)},
  });
}

// ctime also changes when mtime is set back, so a rewrite that restores the old mtime still
// differs.
bool same_stat(const struct stat& st, const timespec& mtime, const timespec& ctime, dev_t dev,
               ino_t ino, off_t size) {
  return st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
         st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec &&
         st.st_ctim.tv_sec == ctime.tv_sec && st.st_ctim.tv_nsec == ctime.tv_nsec;
}

}  // namespace

// Built once and kept: the page script is wrapped in an immediately invoked function that returns
// visibleSnapshot().
const std::string& snapshot_expression() {
  static const std::string expression =
      "(() => {\n" + std::string(page_script("visible_snapshot")) +
      "\nreturn visibleSnapshot();\n})()";
  return expression;
}

// Splits the label on " / " and maps each part to a kind. Current names are tried first, then the
// older labels, then a "Retest " prefix. The catalog explanations are gathered without repeats and
// the legacy note is added last. A label with no known part gives only the note.
std::string legacy_explanation(std::string_view text) {
  text = without_prefix(text);
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(" / ");
    if (at == std::string_view::npos) {
      parts.push_back(text);
      break;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 3);
  }
  const Object& names = LEVEL_NAMES().as_object();
  const Value& catalog = CATALOG();
  std::vector<std::string> paragraphs;
  for (std::string_view part : parts) {
    std::string kind;
    // The first current label that names the part wins, in the iteration order of LEVEL_NAMES.
    for (const auto& [key, label] : names) {
      if (label.is_string() && names_label(part, label.as_string())) {
        kind = std::string(std::string_view(key));
        break;
      }
    }
    if (kind.empty()) {
      for (const auto& [label, legacy_kind] : kLegacyLabelKinds) {
        if (names_label(part, label)) {
          kind = std::string(legacy_kind);
          break;
        }
      }
    }
    // A "Retest S…" part maps to support and any other "Retest " part to resistance.
    if (kind.empty() && starts_with(part, "Retest "))
      kind = starts_with(part, "Retest S") ? "support" : "resistance";
    if (kind.empty()) continue;
    const Value* item = catalog.find(kind);
    const Value* explanation = item ? item->find("explanation") : nullptr;
    if (!explanation || !explanation->is_string()) continue;
    std::string paragraph = text_of(*explanation);
    // Two parts of the same kind give one paragraph.
    if (std::find(paragraphs.begin(), paragraphs.end(), paragraph) == paragraphs.end())
      paragraphs.push_back(std::move(paragraph));
  }
  paragraphs.emplace_back(kLegacyNote);
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i) out += "\n\n";
    out += paragraphs[i];
  }
  return out;
}

// A valid entry is reused while the file is still missing with ENOENT, or while its stat identity
// is unchanged. Any other case moves generation_ and reads the file again.
const Value& StateFileCache::load(Entry& entry, const fs::path& path, bool owned_form) {
  struct stat st {};
  const bool present = ::stat(path.c_str(), &st) == 0;
  if (entry.valid) {
    // errno is meaningful here only because stat failed. A failure other than ENOENT forces a new
    // read.
    if (!present && entry.missing && errno == ENOENT) return entry.document;
    if (present && !entry.missing &&
        same_stat(st, entry.mtime, entry.ctime, entry.dev, entry.ino, entry.size))
      return entry.document;
  }
  // The entry is invalidated and generation_ moved before the read. A throwing reader therefore
  // leaves a stale generation that FeedDocuments will not reuse.
  entry.valid = false;
  ++generation_;
  // Parsed by the state-file readers, which name the file in every failure; a failure leaves the
  // entry invalid so the next poll reads again.
  Value document = owned_form ? read_owned(path) : read_details(path);
  entry.document = std::move(document);
  entry.missing = !present;
  if (present) {
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    entry.size = st.st_size;
    entry.mtime = st.st_mtim;
    entry.ctime = st.st_ctim;
  }
  // A file that appeared or changed between the stat and the read is read again next time.
  struct stat after {};
  // For a missing file, validity also needs the second stat to fail with ENOENT.
  entry.valid = present ? (::stat(path.c_str(), &after) == 0 &&
                           same_stat(after, entry.mtime, entry.ctime, entry.dev, entry.ino,
                                     entry.size))
                        : (::stat(path.c_str(), &after) != 0 && errno == ENOENT);
  return entry.document;
}

// The two files have separate entries but share one generation counter, so a change to either
// counts.
const Value& StateFileCache::details(const fs::path& path) { return load(details_, path, false); }
const Value& StateFileCache::owned(const fs::path& path) { return load(owned_, path, true); }

// Without a cache, both files are read on every call.
Value panel_snapshot(const Value& page, const InspectPaths& paths, StateFileCache* cache) {
  const Value url = page.at("url");
  const Value symbol = page.at("symbol");
  const Value pane = page.at("pane");
  const Value pane_id = pane.at("pane_id");
  const Value shapes = page.at("shapes");
  const Value selected_ids = page.at("selected_ids");
  // url "u", symbol "ABC" and pane id "1" give the chart key "u|ABC" and the scope "u|ABC|pane:1".
  const std::string chart_key = text_of(url) + "|" + text_of(symbol);
  const std::string scope = chart_key + "|pane:" + text_of(pane_id);

  // The record of this exact pane (no other pane's, no chart-key entry).
  Value record = Value::object();
  if (paths.details_path && !paths.details_path->empty()) {
    const Value& details =
        cache ? cache->details(*paths.details_path) : read_details(*paths.details_path);
    // A missing scope leaves the empty record and no recorded levels; a non-object entry is an
    // error naming the file.
    if (const Value* entry = details.find(scope)) {
      if (!entry->is_object())
        throw ValueError(paths.details_path->string() + " must hold an object under \"" + scope +
                         "\", not " + json_type_phrase(*entry));
      record = *entry;
    }
  }

  std::unordered_map<std::string, Value> index;
  const List& shape_list = shapes.as_list();
  index.reserve(shape_list.size() * 2);
  // A later shape with the same id overwrites an earlier one in the index.
  for (const Value& shape : shape_list) index[id_key(shape.at("id"))] = shape;
  auto live = [&](const Value& id) -> const Value* {
    auto it = index.find(id_key(id));
    return it == index.end() ? nullptr : &it->second;
  };

  List levels;
  const Value recorded = record.get("levels");
  const List no_levels;
  const List& recorded_levels = recorded.is_list() ? recorded.as_list() : no_levels;
  for (const Value& element : recorded_levels) {
    const Value level = panel_level(element);
    const Value* own_id = level.find("entity_id");
    const Value* drawing = own_id ? live(*own_id) : nullptr;
    const Value marks = level.get("marks");
    // A level with marks is kept while any mark's drawing is live. Its color, linestyle and label
    // are left as recorded; only the notice can change.
    if (marks.is_list() && !marks.as_list().empty()) {
      std::vector<std::pair<const Value*, const Value*>> live_marks;
      for (const Value& mark : marks.as_list())
        if (const Value* d = live(mark.at("entity_id"))) live_marks.emplace_back(&mark, d);
      if (live_marks.empty()) continue;
      Value copy = level.shallow_copy();
      // Keeps the level's own id when that drawing is live, else takes the first live mark's id,
      // so selection reports a live drawing.
      copy.set("entity_id", drawing ? *own_id : live_marks.front().first->at("entity_id"));
      // A missing mark counts as an edit: two of three marks live gives the notice.
      bool edited = live_marks.size() != marks.as_list().size();
      for (const auto& [mark, d] : live_marks)
        if (mark_edited(*mark, *d)) edited = true;
      if (edited) prepend_explanation(copy, mark_notice(copy));
      levels.push_back(copy);
      continue;
    }
    // A level with no marks and no live drawing is dropped, though it still counts in drawn_count.
    if (!drawing) continue;
    Value copy = level.shallow_copy();
    if (copy.get("kind") == Value("failed_rally"))
      zone_test(copy, *drawing);
    else
      line_test(copy, *drawing);
    // Color always follows the drawing. Linestyle follows the drawing when set, else the level's
    // own, else 2.
    copy.set("color", drawing->get("color"));
    const Value linestyle = drawing->get("linestyle");
    if (!linestyle.is_null()) {
      copy.set("linestyle", linestyle);
    } else {
      const Value own = copy.get("linestyle");
      copy.set("linestyle", own.is_null() ? Value(2) : own);
    }
    levels.push_back(copy);
  }

  // Owned ids: under the scope, then under the older chart key.
  std::unordered_set<std::string> owned;
  // Ids owned under the pane scope and under the chart key are merged.
  if (paths.ownership_path && !paths.ownership_path->empty()) {
    const Value& document =
        cache ? cache->owned(*paths.ownership_path) : read_owned(*paths.ownership_path);
    for (const std::string& id : owned_ids(document, scope)) owned.insert(id);
    for (const std::string& id : owned_ids(document, chart_key)) owned.insert(id);
  }

  // Taken before any legacy level joins: drawings of skipped levels are not represented.
  std::unordered_set<std::string> represented;
  // Covers every id a kept level answers for, including an `entity_id` replaced above.
  for (const Value& level : levels) {
    for_each_level_id(level, [&](const Value& id) { represented.insert(id_key(id)); });
    if (const Value* id = level.find("entity_id")) represented.insert(id_key(*id));
  }
  for (const Value& shape : shape_list) {
    const std::string key = id_key(shape.at("id"));
    // A drawing becomes a legacy level only if no kept level holds it, it has a non-null price,
    // and it is owned or its text starts with PREFIX.
    if (represented.count(key) || !has_value(shape, "price")) continue;
    const Value text = shape.get("text");
    const bool prefixed = text.is_string() && starts_with(text.as_string(), PREFIX);
    if (!owned.count(key) && !prefixed) continue;
    levels.push_back(legacy_level(shape));
  }

  // Highest price first. The sort is stable, so equal prices keep recorded levels ahead of legacy
  // ones.
  std::stable_sort(levels.begin(), levels.end(), [](const Value& a, const Value& b) {
    return a.at("price").as_number() > b.at("price").as_number();
  });

  // The drawing selected last wins; any drawing of a level selects the level.
  Value selected;
  const List& selection = selected_ids.as_list();
  // Walks the selection from its end. An earlier selected id is tried only when no level holds any
  // later one.
  for (auto it = selection.rbegin(); it != selection.rend() && selected.is_null(); ++it) {
    for (const Value& level : levels) {
      bool holds = false;
      // Compared by Value equality, not by id_key.
      for_each_level_id(level, [&](const Value& id) { holds = holds || id == *it; });
      if (holds) {
        selected = level.at("entity_id");
        break;
      }
    }
  }

  const Value theme = record.get("drawing_theme");
  // drawn_count counts every recorded level, dropped ones included. has_theme_sources is true when
  // any level was recorded, and the theme defaults to "dark".
  return Value::object({
      {"connected", true},
      {"symbol", symbol},
      {"pane", pane},
      {"scope", scope},
      {"levels", Value(std::move(levels))},
      {"selected_id", selected},
      {"reference", record.get("reference")},
      {"drawn_at", record.get("drawn_at")},
      {"enabled_types", record.get("enabled_types")},
      {"drawn_count", static_cast<std::int64_t>(recorded_levels.size())},
      {"availability", omission_reasons(record)},
      {"drawing_theme", theme.is_null() ? Value("dark") : theme},
      {"has_theme_sources", !recorded_levels.empty()},
  });
}

// Requires an object answer with `result`; any other answer is a RuntimeError.
Value inspect_chart(ChartClient& client, const InspectPaths& paths, StateFileCache* cache) {
  const Value answer =
      client.call("ui_evaluate", Value::object({{"expression", snapshot_expression()}}));
  const Value* page = answer.is_object() ? answer.find("result") : nullptr;
  if (!page) throw RuntimeError("The chart page answered without a result");
  return panel_snapshot(*page, paths, cache);
}

// An empty path from the client means that file is not read, so there is no record or no owned
// ids.
Value inspect_chart(MCP& client, StateFileCache* cache) {
  InspectPaths paths;
  if (!client.details_path().empty()) paths.details_path = client.details_path();
  if (!client.ownership_path().empty()) paths.ownership_path = client.ownership_path();
  return inspect_chart(static_cast<ChartClient&>(client), paths, cache);
}

namespace {

// Deep equality that also requires the same key order, so a page that differs only in order still
// makes a new document.
bool identical(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::Null: return true;
    case Value::Type::Bool: return a.as_bool() == b.as_bool();
    case Value::Type::Int: return a.as_int() == b.as_int();
    case Value::Type::Float: {
      const double x = a.as_float(), y = b.as_float();
      // Also compares the sign bit, so 0.0 and -0.0 differ. NaN never equals itself, so a page
      // holding NaN always makes a new document.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Value::Type::String: return a.as_string() == b.as_string();
    case Value::Type::List: {
      // Both sides sharing one container are equal without a walk.
      if (a.same_container(b)) return true;
      const List& x = a.as_list();
      const List& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!identical(x[i], y[i])) return false;
      return true;
    }
    case Value::Type::Object: {
      if (a.same_container(b)) return true;
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      auto i = x.begin();
      auto j = y.begin();
      // Walks both objects in step; the equal sizes keep j in range.
      for (; i != x.end(); ++i, ++j)
        if (std::string_view(i->first) != std::string_view(j->first) || !identical(i->second, j->second))
          return false;
      return true;
    }
  }
  return false;
}

}  // namespace

// Both files are stat'ed first, so the generation is current before the reuse test.
const std::string& FeedDocuments::line(const Value& page, const Value& target_id) {
  // The state files are looked at on every poll; only a changed file is parsed again.
  if (paths_.details_path && !paths_.details_path->empty()) cache_.details(*paths_.details_path);
  if (paths_.ownership_path && !paths_.ownership_path->empty()) cache_.owned(*paths_.ownership_path);
  // Reused only when the last build succeeded, no file was read again since, and target and page
  // are identical, key order included.
  if (valid_ && generation_ == cache_.generation() && identical(target_, target_id) &&
      identical(page_, page))
    return line_;
  // Cleared first, so a throwing snapshot never leaves the old line marked reusable.
  valid_ = false;
  Value document = panel_snapshot(page, paths_, &cache_);
  // Only a non-empty text target id is added to the document.
  if (target_id.is_string() && !target_id.as_string().empty()) document.set("target_id", target_id);
  line_ = feed_line(document);
  page_ = page;
  target_ = target_id;
  generation_ = cache_.generation();
  valid_ = true;
  return line_;
}

std::string feed_line(const Value& document) {
  // Non-finite numbers a details file may hold go out as the file's writer wrote them.
  return to_json(document, {JsonLayout::OneLine, /*ensure_ascii=*/false, /*allow_nan=*/true});
}

Value feed_failure(std::string_view message) {
  // The message may quote bytes that are not UTF-8 (a server's reply cut by the JSON reader, a
  // file name); the line must still be written, so they are replaced. A lone surrogate a page
  // text held stays: the line carries it as its escape.
  return Value::object({{"connected", false},
                        {"error", to_valid_utf8(message, LoneSurrogates::Keep)},
                        {"levels", Value::list()}});
}

namespace {

// Falls back to "level_inspector" when argv is empty.
std::string prog_of(const CommandContext& context) {
  return context.argv.empty() ? std::string("level_inspector") : context.argv[0];
}

std::string inspector_usage(const std::string& prog) { return "usage: " + prog + " [-h] [--watch]\n"; }

// Returns whether --watch was given; prints help (status 0) or the usage error (status 2) itself.
bool parse_inspector_options(CommandContext& context) {
  bool watch = false;
  std::vector<std::string> unrecognized;
  for (std::size_t i = 1; i < context.argv.size(); ++i) {
    const std::string& word = context.argv[i];
    // Help exits as soon as it is met, even after an unknown word.
    if (word == "-h" || word == "--help") {
      context.out << inspector_usage(prog_of(context))
                  << "\noptions:\n  -h, --help  show this help message and exit\n"
                     "  --watch     keep polling the visible chart and write a line on every "
                     "change\n"
                  << std::flush;
      throw ExitRequest(0);
    }
    if (word == "--watch")
      watch = true;
    else
      unrecognized.push_back(word);
  }
  // All unknown words are reported together, joined by single spaces, with status 2.
  if (!unrecognized.empty()) {
    std::string joined;
    for (const std::string& word : unrecognized) joined += (joined.empty() ? "" : " ") + word;
    const std::string prog = prog_of(context);
    context.err << inspector_usage(prog) << prog << ": error: unrecognized arguments: " << joined
                << "\n"
                << std::flush;
    throw ExitRequest(2);
  }
  return watch;
}

// Queued runs of a source checkout go to the sibling project's inbox once at start; a file or
// input failure there must not keep the panel from its feed.
void flush_checkout_outbox(const CommandContext& context) {
  // Skipped entirely when the state-directory variable is set to a non-empty value.
  const auto state = context.env.find("TARNWICK_STATE_DIR");
  if (state != context.env.end() && !state->second.empty()) return;
  // Only the listed error types are swallowed; any other exception still leaves main.
  try {
    FlushOptions options;
    options.environ = &context.env;
    flush_outbox(runtime_root() / ".local" / "panel" / "level-details.json", options);
  } catch (const OSError&) {
  } catch (const ValueError&) {
  } catch (const JSONDecodeError&) {
  } catch (const UnicodeDecodeError&) {
  }
}

// The panel's figures, except a connected sleep a test has lengthened. Only a longer sleep is
// taken, so the setting can never make the feed poll the desktop more often.
FeedTiming feed_timing(const Environ& env) {
  FeedTiming timing;
  const auto setting = env.find(kTestConnectedSleepSetting);
  if (setting == env.end()) return timing;
  const std::string& text = setting->second;
  double seconds = 0;
  // The whole text must parse in fixed notation, so "1e3", " 5" or "5s" fail.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  // The negated range test also rejects NaN. The lower bound is the default connected interval, so
  // only a longer sleep passes.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !(seconds >= timing.connected_interval && seconds <= kLongestTestConnectedSleep))
    throw ValueError(std::string(kTestConnectedSleepSetting) +
                     " (a test setting) must be a number of seconds from 0.8 to 3600, not '" +
                     text + "'");
  timing.connected_interval = seconds;
  return timing;
}

}  // namespace

void level_inspector_main(CommandContext& context) {
  const bool watch = parse_inspector_options(context);
  const FeedTiming timing = feed_timing(context.env);
  // Uses the caller's stop descriptor when it has one, else installs the stop signals.
  const int stop_fd = context.stop_fd >= 0 ? context.stop_fd : install_stop_signals();
  Clock& clock = system_clock();

  std::unique_ptr<MCP> client;
  std::optional<std::string> last_line;
  double last_write = 0;
  std::unique_ptr<FeedDocuments> documents;
  flush_checkout_outbox(context);

  // The server child is stopped on every way out, a stop request included.
  struct CloseOnExit {
    std::unique_ptr<MCP>& client;
    ~CloseOnExit() {
      if (client) client->close_quietly();
    }
  } close_on_exit{client};

  try {
    for (;;) {
      std::string line;
      bool connected = false;
      try {
        // The client is created on the first poll and again after a failure dropped it.
        // FeedDocuments is rebuilt with it, so its cached line and files start fresh.
        if (!client) {
          MCPSettings settings;
          settings.stop_fd = stop_fd;
          client = std::make_unique<MCP>(runtime_root(), &context.env, settings);
          InspectPaths paths;
          if (!client->details_path().empty()) paths.details_path = client->details_path();
          if (!client->ownership_path().empty()) paths.ownership_path = client->ownership_path();
          documents = std::make_unique<FeedDocuments>(std::move(paths));
        }
        const Value answer = client->call("tab_follow_visible", Value::object());
        const Value evaluated =
            client->call("ui_evaluate", Value::object({{"expression", snapshot_expression()}}));
        const Value* page = evaluated.is_object() ? evaluated.find("result") : nullptr;
        if (!page) throw RuntimeError("The chart page answered without a result");
        // A truthy target_id from the tab answer is passed on; anything else becomes null and is
        // left out of the document.
        const Value target = answer.is_object() ? answer.get("target_id") : Value();
        line = documents->line(*page, target.truthy() ? target : Value());
        connected = true;
      } catch (const RequestStopped&) {
        throw;
      } catch (const std::exception& error) {
        line = feed_line(feed_failure(error.what()));
        if (client) {
          client->close_quietly();
          client.reset();
        }
      }
      // A stop that arrived while the poll ran abandons its document.
      if (stop_requested(stop_fd)) throw RequestStopped();

      // Written when it is the first line, when it differs from the last one, or when repeat_after
      // seconds have passed since the last write.
      if (!last_line || line != *last_line || clock.monotonic() >= last_write + timing.repeat_after) {
        context.out << line << '\n' << std::flush;
        // A failing standard output ends the feed with OSError.
        if (!context.out.good()) throw OSError("Cannot write the feed to standard output");
        last_line = line;
        last_write = clock.monotonic();
      }
      // Without --watch, exactly one line is written.
      if (!watch) break;
      // Connected and disconnected polls wait for different intervals.
      clock.sleep(connected ? timing.connected_interval : timing.disconnected_interval, stop_fd);
    }
  } catch (const RequestStopped&) {
    // SIGINT or SIGTERM: the server child is stopped on the way out and the status is 0.
  }
  // On a normal end the client gets close() rather than the quiet close; the reset leaves
  // CloseOnExit nothing to close again.
  if (client) {
    client->close();
    client.reset();
  }
}

}  // namespace qv
