/*
 * Turns a level record into its drawing style, and serves the constant style tables as records.
 * drawing_style gathers every kind a level stands for, maps each kind to a style family and picks
 * one family by FAMILY_PRECEDENCE. It then derives the colour, line style and width, and maps the
 * colours through theme_color last. Palette colours for failed rallies need assign_rally_colors to
 * have run over the level list first, because drawing_style only reads rally_color_index.
 */
#include "worker/catalog/level_styles.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "worker/core/errors.h"

namespace qv {
namespace {

// Returns nullptr for "rally", which has no legend row, and for any unknown family.
const StyleLegendRow* legend_row(std::string_view family) {
  for (const StyleLegendRow& row : STYLE_LEGEND) {
    if (row.id == family) return &row;
  }
  return nullptr;
}

// prior picks the brighter shade. Any role other than "support" or "resistance", such as a
// reaction area's "pivot", throws ValueError.
std::string_view role_shade(std::string_view role, bool prior) {
  for (const RoleShades& shades : ROLE_COLORS) {
    if (shades.role == role) return prior ? shades.prior : shades.standard;
  }
  throw ValueError("Unknown level role: " + std::string(role));
}

// The match is exact and case-sensitive, so "Light" or an empty string throws.
void check_theme(std::string_view theme) {
  if (theme != "dark" && theme != "light") throw ValueError("Unknown drawing theme");
}

// Rays are dotted with two anchors, solid once confirmed and dashed once broken.
int ray_linestyle(std::string_view state) {
  if (state == "provisional") return 1;
  if (state == "confirmed") return 0;
  if (state == "broken") return 2;
  throw ValueError("Unknown trendline state: " + std::string(state));
}

// A missing or non-string state reads as false rather than throwing.
bool has_state(const Value& level, std::string_view state) {
  const Value* v = level.find("state");
  return v && v->is_string() && v->as_string() == state;
}

// A list-valued key that counts as empty when absent (or null).
const List* optional_list(const Value& record, std::string_view key) {
  const Value* v = record.find(key);
  if (!v || v->is_null()) return nullptr;
  return &v->as_list();
}

}  // namespace

std::optional<std::string_view> style_family_of(std::string_view kind) {
  for (const auto& [k, family] : FAMILY_BY_KIND) {
    if (k == kind) return family;
  }
  return std::nullopt;
}

// The theme is checked before the colour, so a bad theme fails even for text that is not a colour.
// Lower-casing serves only the lookup: "#66BB6A" in light finds "#66bb6a" and returns "#2e8332".
// An unmatched colour comes back with its own letter case.
std::string theme_color(std::string_view color, std::string_view theme) {
  check_theme(theme);
  if (theme == "light") {
    std::string lower(color);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [dark, light] : LIGHT_COLORS) {
      if (dark == lower) return std::string(light);
    }
  }
  return std::string(color);
}

// Only the first color_count colours of a row are emitted, so one-colour rows skip their empty
// second slot.
Value theme_legend(std::string_view theme) {
  check_theme(theme);
  Value rows = Value::list();
  for (const StyleLegendRow& row : STYLE_LEGEND) {
    Value colors = Value::list();
    for (std::size_t i = 0; i < row.color_count; ++i)
      colors.push_back(theme_color(row.colors[i], theme));
    rows.push_back(Value::object({{"id", row.id},
                                  {"title", row.title},
                                  {"explanation", row.explanation},
                                  {"colors", colors},
                                  {"linestyle", row.linestyle}}));
  }
  return rows;
}

Value light_colors_record() {
  Value record = Value::object();
  for (const auto& [dark, light] : LIGHT_COLORS) record.set(dark, light);
  return record;
}

// Both failures are KeyError: a kind outside FAMILY_BY_KIND, and failed_rally, whose family
// "rally" has no legend row.
std::string_view category_appearance(std::string_view kind) {
  std::optional<std::string_view> family = style_family_of(kind);
  if (!family) throw KeyError("No style family for level kind: " + std::string(kind));
  const StyleLegendRow* row = legend_row(*family);
  if (!row) throw KeyError("No legend row for style family: " + std::string(*family));
  return row->explanation;
}

// The first pass reads and checks every failed-rally record, and the second pass writes the
// indexes. A malformed record therefore throws before any level is changed. The Entry pointers
// stay valid because the list is not resized between the passes.
void assign_rally_colors(Value& levels) {
  struct Entry {
    double peak_time;
    double peak;
    Value* level;
  };
  std::vector<Entry> rallies;
  for (Value& level : levels.as_list()) {
    if (level.at("kind") != Value("failed_rally")) continue;
    const Value& failures = level.at("failures");
    if (failures.empty()) throw ValueError("Failed-rally level has no failures");
    const Value& first = failures.at(std::size_t{0});
    rallies.push_back({first.at("peak_time").as_number(), first.at("peak").as_number(), &level});
  }
  // Example: first failures (100, 12), (300, 10) and (100, 11) get the indexes 1, 2 and 0.
  std::stable_sort(rallies.begin(), rallies.end(), [](const Entry& a, const Entry& b) {
    if (a.peak_time != b.peak_time) return a.peak_time < b.peak_time;
    return a.peak < b.peak;
  });
  for (std::size_t i = 0; i < rallies.size(); ++i) {
    rallies[i].level->set("rally_color_index", static_cast<long long>(i));
  }
}

Value drawing_style(const Value& level, double quote, const std::optional<Value>& sources,
                    std::string_view theme) {
  // 1-3: every kind the level stands for, and the families among them.
  std::vector<std::string_view> families;
  // Kinds without a family add nothing. Duplicates are harmless because only membership is tested
  // below.
  auto add_kind = [&families](const Value& kind) {
    if (std::optional<std::string_view> family = style_family_of(kind.as_string())) {
      families.push_back(*family);
    }
  };
  // Given sources replace label_sources even when the list is empty. An absent or null
  // label_sources adds nothing.
  const List* source_list = sources ? &sources->as_list() : optional_list(level, "label_sources");
  if (source_list) {
    for (const Value& source : *source_list) add_kind(source.at("kind"));
  }
  add_kind(level.at("kind"));
  if (const Value* prior_times = level.find("prior_times");
      prior_times && !prior_times->is_null()) {
    // Only the keys of prior_times are used, as kinds; the times are never read.
    for (const auto& [kind, time] : prior_times->as_object()) add_kind(Value(kind));
  }

  // 4: the family that takes precedence; "daily" when no kind has a family.
  std::string_view family = "daily";
  // Example: a support level with a premarket_high source has the families daily, premarket and
  // daily. premarket comes first in the precedence list, so it wins.
  for (std::string_view candidate : FAMILY_PRECEDENCE) {
    if (std::find(families.begin(), families.end(), candidate) != families.end()) {
      family = candidate;
      break;
    }
  }

  // 5: line style from the legend ("rally" has no row and is solid).
  const StyleLegendRow* row = family == "rally" ? nullptr : legend_row(family);
  int linestyle = row ? row->linestyle : 0;

  // 6: colour.
  std::string_view color;
  const bool reclaimed = has_state(level, "reclaimed");
  if (family == "daily" || family == "prior" || family == "corridor" || family == "event") {
    // These families need a numeric price. A price equal to the quote counts as resistance, so
    // 10.0 against a quote of 10.0 is orange.
    std::string role = level.at("price").as_number() < quote ? "support" : "resistance";
    // The distinct confirmed roles replace the quote-side role only when exactly one is found.
    // With no roles, or with both, the quote side decides.
    if (family == "prior") {
      std::vector<std::string> roles;
      auto add_role = [&roles](const Value& r) {
        const std::string text(r.as_string());
        if (std::find(roles.begin(), roles.end(), text) == roles.end()) roles.push_back(text);
      };
      if (const List* areas = optional_list(level, "reaction_areas")) {
        for (const Value& area : *areas) add_role(area.at("confirmed_role"));
      }
      // truthy leaves out an empty string, so that does not count as a role.
      if (const Value* own = level.find("confirmed_role"); own && own->truthy()) add_role(*own);
      if (roles.size() == 1) role = roles.front();
    }
    color = role_shade(role, family == "prior");
  } else if (family == "rally") {
    color = reclaimed ? RECLAIMED_RALLY_COLOR : RALLY_COLOR;
  } else if (family == "ascending_support" || family == "descending_resistance") {
    if (has_state(level, "broken")) {
      color = CLOSE_COLOR;
    } else {
      color = role_shade(family == "ascending_support" ? "support" : "resistance", false);
    }
  } else if (family == "support_zone") {
    color = SUPPORT_ZONE_COLOR;
  } else {
    // The families that reach this branch all have legend rows, so row is set here, and the row's
    // first colour is used.
    color = row->colors[0];
  }

  // 7-9: the record, then the family's adjustments.
  Value style = Value::object({{"color", color},
                               {"linestyle", linestyle},
                               {"line_style", STYLE_NAMES[static_cast<std::size_t>(linestyle)]},
                               {"style_family", family},
                               {"linewidth", 1}});
  if (family == "ascending_support" || family == "descending_resistance") {
    int ray = 1;  // a ray without a state is provisional
    // A present state must be a known ray state, and its line style replaces the legend's dotted
    // one.
    if (const Value* state = level.find("state")) ray = ray_linestyle(state->as_string());
    style.set("linestyle", ray);
    style.set("line_style", STYLE_NAMES[static_cast<std::size_t>(ray)]);
  }
  if (family == "rally") {
    style.set("linewidth", RALLY_OUTLINE_WIDTH);
    style.set("border_color", reclaimed ? RECLAIMED_RALLY_BORDER_COLOR : RALLY_BORDER_COLOR);
    // Without an index, the plain or reclaimed rally colours set above stay. An index must be an
    // integer from 0 to 4. Its palette entry replaces the fill and border and adds
    // rally_color_name.
    if (const Value* index = level.find("rally_color_index")) {
      if (!index->is_int() || index->as_int() < 0 ||
          index->as_int() >= static_cast<std::int64_t>(RALLY_PALETTE.size())) {
        throw ValueError("Failed-rally colour index is outside the palette");
      }
      const RallyPaletteEntry& entry = RALLY_PALETTE[static_cast<std::size_t>(index->as_int())];
      style.set("color", reclaimed ? entry.reclaimed_fill : entry.fill);
      style.set("border_color", reclaimed ? entry.reclaimed_border : entry.border);
      style.set("rally_color_name", entry.name);
    }
  } else if (family == "support_zone") {
    style.set("linewidth", RALLY_OUTLINE_WIDTH);
    style.set("border_color", SUPPORT_ZONE_BORDER_COLOR);
  }

  // 10-12: theme.
  std::string chosen = "dark";
  // An explicit theme beats the level's saved drawing_theme, which beats "dark". A saved
  // non-string throws here. An unknown saved string throws inside theme_color.
  if (!theme.empty()) {
    chosen = theme;
  } else if (const Value* saved = level.find("drawing_theme")) {
    if (!saved->is_string()) throw ValueError("Unknown drawing theme");
    chosen = saved->as_string();
  }
  // Mapping comes last so that palette and border colours are mapped too; in light, the gold fill
  // #ffdc72 becomes #946d00.
  style.set("color", theme_color(style.at("color").as_string(), chosen));
  if (const Value* border = style.find("border_color")) {
    style.set("border_color", theme_color(border->as_string(), chosen));
  }
  style.set("drawing_theme", chosen);
  return style;
}

}  // namespace qv
