/*
 * Turns the level objects of a worker document into LevelItem rows and formats prices. from_json
 * needs a numeric price and a text label. It gathers price bands from the level's zone and from
 * the zones of its reaction areas and label sources, and fills the other fields with defaults.
 * level_items collects the rows and orders them by price.
 */
#include "panel/level_item.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv::panel {
namespace {

// A list made only of objects; anything else counts as an empty list.
std::vector<const Json*> object_list(const Json& doc, std::string_view key) {
  std::vector<const Json*> out;
  const Json* v = member(doc, key);
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v) {
    // One element of another type empties the whole list, not just that element, so a mixed list
    // yields no rows.
    if (!e.is_object()) return {};
    out.push_back(&e);
  }
  return out;
}

void add_band(const Json& candidate, std::vector<std::pair<double, double>>& bands) {
  const Json* zone = member(candidate, "zone");
  if (!zone || !zone->is_object()) return;
  const Json* low = member(*zone, "low");
  const Json* high = member(*zone, "high");
  if (!low || !high) return;
  const std::optional<double> lo = number_value(*low);
  const std::optional<double> hi = number_value(*high);
  // number_value refuses NaN and infinities, so a band needs two finite numbers; an empty or
  // reversed range such as low 5, high 5 is dropped.
  if (!lo || !hi || !(*hi > *lo)) return;
  const std::pair<double, double> band{*lo, *hi};
  // Exact pair equality: a zone given both by the level and by one of its reaction areas is kept
  // once.
  if (std::find(bands.begin(), bands.end(), band) == bands.end()) bands.push_back(band);
}

}  // namespace

std::optional<LevelItem> LevelItem::from_json(const Json& level) {
  const Json* price = member(level, "price");
  const std::optional<double> p = price ? number_value(*price) : std::nullopt;
  std::optional<std::string> label = text_member(level, "label");
  if (!p || !label) return std::nullopt;
  LevelItem item;
  item.price = *p;
  item.label = std::move(*label);
  add_band(level, item.bands);
  for (const Json* area : object_list(level, "reaction_areas")) add_band(*area, item.bands);
  for (const Json* source : object_list(level, "label_sources")) add_band(*source, item.bands);
  const Json* style = member(level, "linestyle");
  const std::optional<std::int64_t> ls = style ? integral_value(*style) : std::nullopt;
  // Absent or not a whole number (2.5, a text) falls back to 2, the field's own default.
  item.linestyle = ls.value_or(2);
  item.id = text_member(level, "entity_id").value_or("");
  item.explanation = text_member(level, "explanation").value_or(kMissingExplanation);
  item.color = text_member(level, "color").value_or("#888888");
  return item;
}

std::vector<LevelItem> level_items(const Json& document) {
  std::vector<LevelItem> items;
  for (const Json* level : object_list(document, "levels")) {
    if (std::optional<LevelItem> item = LevelItem::from_json(*level)) items.push_back(std::move(*item));
  }
  // stable_sort with a greater-than comparison: prices 10, 12, 10 become 12, 10, 10, with the two
  // 10s in document order.
  std::stable_sort(items.begin(), items.end(),
                   [](const LevelItem& a, const LevelItem& b) { return a.price > b.price; });
  return items;
}

std::string money(double value) {
  if (!std::isfinite(value)) return std::to_string(value);
  // Minus zero prints as $0.00, without a sign.
  const bool negative = std::signbit(value) && value != 0;
  char buffer[400];
  // Digits of the magnitude with eight decimals; the buffer holds even the largest finite double,
  // about 309 whole digits.
  std::snprintf(buffer, sizeof buffer, "%.8f", std::fabs(value));
  std::string digits(buffer);
  const size_t dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  std::string fraction = digits.substr(dot + 1);
  while (fraction.size() > 2 && fraction.back() == '0') fraction.pop_back();
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes before each digit that leaves a multiple of three digits to its right: 1234
    // becomes 1,234.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  return (negative ? "-$" : "$") + grouped + "." + fraction;
}

}  // namespace qv::panel
