#include "worker/analysis/level_spacing.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "worker/analysis/drawing_labels.h"
#include "worker/analysis/level_types.h"
#include "worker/catalog/level_catalog.h"

namespace qv {
namespace {

// The keys of a reaction-area member that make up its ReactionArea, in this order.
constexpr std::array<std::string_view, 12> kAreaKeys{
    "origin", "zone", "state", "confirmed_role", "strength", "source_prices",
    "history", "independent_tests", "volume_ratio", "time", "price", "retest"};

constexpr std::array<std::string_view, 6> kGapComparisonKeys{
    "comparison_time", "description", "price", "prior_close", "percent", "change"};

bool is_premarket(const Value& level) {
  return PREMARKET_TYPES.count(level.at("kind").as_string()) > 0;
}

bool contains_equal(const std::vector<Value>& list, const Value& item, std::size_t limit) {
  for (std::size_t i = 0; i < limit && i < list.size(); ++i)
    if (list[i] == item) return true;
  return false;
}

// The list under `key`, or nullptr when the key is absent. A present key that holds anything but a
// list (null included) fails, as the merge rules require.
const List* list_at(const Value& member, std::string_view key) {
  const Value* v = member.find(key);
  if (v == nullptr) return nullptr;
  return &v->as_list();
}

Value area_of(const Value& member) {
  Value area = Value::object();
  for (std::string_view key : kAreaKeys)
    if (const Value* v = member.find(key)) area.set(key, *v);
  return area;
}

Value event_entry(const Value& member) {
  Value entry = member.at("event").shallow_copy();
  entry.set("kind", member.at("kind"));
  entry.set("price", member.at("price"));
  entry.set("time", member.at("time"));
  return entry;
}

// Steps 8: the reaction areas of a group. A member that is itself a merged reaction-area level (it
// has `origin` and already carries `reaction_areas`) contributes those areas, not one rebuilt from
// its own area keys: the rebuilt one would pair the first area's zone with the group's maximum
// strength, an area that never existed, and list the original area a second time.
std::vector<Value> reaction_areas_of(const std::vector<const Value*>& members) {
  std::vector<Value> areas;
  for (const Value* member : members) {
    if (!member->contains("origin")) continue;
    const List* carried = list_at(*member, "reaction_areas");
    if (carried != nullptr && !carried->empty()) {
      for (const Value& area : *carried)
        if (!contains_equal(areas, area, areas.size())) areas.push_back(area);
      continue;
    }
    Value area = area_of(*member);
    if (!contains_equal(areas, area, areas.size())) areas.push_back(std::move(area));
  }
  // Entries of other members are checked against the first pass only, not against each other.
  const std::size_t first_pass = areas.size();
  for (const Value* member : members) {
    const List* carried = list_at(*member, "reaction_areas");
    if (carried == nullptr) continue;
    for (const Value& area : *carried)
      if (!contains_equal(areas, area, first_pass)) areas.push_back(area);
  }
  return areas;
}

std::vector<Value> corridors_of(const std::vector<const Value*>& members) {
  std::vector<Value> all;
  for (const Value* member : members) {
    if (const List* carried = list_at(*member, "corridors")) {
      all.insert(all.end(), carried->begin(), carried->end());
    } else if (const Value* corridor = member->find("corridor")) {
      all.push_back(*corridor);
    }
  }
  // One entry per id, at the place where the id first occurs, holding the last record with it.
  std::vector<Value> reduced;
  std::vector<std::string> ids;
  for (const Value& corridor : all) {
    const std::string id(std::string_view(corridor.at("id").as_string()));
    auto found = std::find(ids.begin(), ids.end(), id);
    if (found == ids.end()) {
      ids.push_back(id);
      reduced.push_back(corridor);
    } else {
      reduced[static_cast<std::size_t>(found - ids.begin())] = corridor;
    }
  }
  return reduced;
}

std::vector<Value> events_of(const std::vector<const Value*>& members) {
  std::vector<Value> events;
  for (const Value* member : members) {
    if (!member->contains("event")) continue;
    const Value* carried = member->find("events");
    if (carried != nullptr && !carried->is_null() && !carried->as_list().empty()) continue;
    events.push_back(event_entry(*member));
  }
  const std::size_t first_pass = events.size();
  for (const Value* member : members) {
    const List* carried = list_at(*member, "events");
    if (carried == nullptr) continue;
    for (const Value& entry : *carried)
      if (!contains_equal(events, entry, first_pass)) events.push_back(entry);
  }
  return events;
}

std::string joined_label(const std::vector<const Value*>& members) {
  const Value& names = LEVEL_NAMES();
  std::vector<std::string> present;
  for (const Value* member : members) {
    present.emplace_back(std::string_view(names.at(std::string_view(member->at("kind").as_string())).as_string()));
    const Value* label = member->find("label");
    const std::string_view text = label != nullptr ? std::string_view(label->as_string()) : std::string_view();
    std::size_t start = 0;
    while (true) {
      const std::size_t at = text.find(" / ", start);
      present.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 3;
    }
  }
  std::string out;
  for (const auto& [kind, name] : names.as_object()) {
    const std::string_view text = name.as_string();
    if (std::find(present.begin(), present.end(), text) == present.end()) continue;
    if (!out.empty()) out += " / ";
    out += text;
  }
  return out;
}

Value merge_group(const std::vector<const Value*>& members) {
  const Value& first = *members.front();
  Value merged = first.shallow_copy();

  if (!is_premarket(first)) {
    bool gap = false;
    bool window = false;
    for (const Value* member : members) {
      const std::string_view kind = member->at("kind").as_string();
      gap = gap || kind == "gap";
      window = window || kind == "window";
    }
    if (gap) merged.set("kind", "gap");
    else if (window) merged.set("kind", "window");
  }

  Value prior_times = Value::object();
  for (const Value* member : members) {
    const std::string_view kind = member->at("kind").as_string();
    if ((kind == "former_support" || kind == "former_resistance") && !prior_times.contains(kind))
      prior_times.set(kind, member->at("time"));
    if (const Value* own = member->find("prior_times")) {
      for (const auto& [key, time] : own->as_object())
        if (!prior_times.contains(std::string_view(key))) prior_times.set(std::string_view(key), time);
    }
  }
  if (!prior_times.empty()) merged.set("prior_times", prior_times);

  const bool several = members.size() >= 2;
  if (several) {
    std::vector<Value> sources;
    for (const Value* member : members) {
      const Value own = label_sources(*member);
      for (const Value& source : own.as_list())
        if (!contains_equal(sources, source, sources.size())) sources.push_back(source);
    }
    merged.set("label_sources", Value(List(std::move(sources))));
  }

  for (const Value* member : members) {
    if (!member->contains("comparison_time")) continue;
    Value comparison = Value::object();
    for (std::string_view key : kGapComparisonKeys) comparison.set(key, member->at(key));
    merged.set("gap_comparison", comparison);
    break;
  }

  std::vector<Value> areas = reaction_areas_of(members);
  if (!areas.empty()) {
    Value strength = areas.front().at("strength");
    for (const Value& area : areas) {
      const Value& s = area.at("strength");
      if (s.as_number() > strength.as_number()) strength = s;
    }
    merged.set("reaction_areas", Value(List(std::move(areas))));
    merged.set("strength", strength);
  }

  std::vector<Value> corridors = corridors_of(members);
  if (!corridors.empty()) merged.set("corridors", Value(List(std::move(corridors))));

  std::vector<Value> events = events_of(members);
  if (!events.empty()) merged.set("events", Value(List(std::move(events))));

  if (several) merged.set("label", joined_label(members));
  return merged;
}

}  // namespace

Value spaced_levels(const Value& levels, double /*tick_size*/,
                    std::optional<std::string_view> /*variable_tick_size*/) {
  const List& input = levels.as_list();
  // Premarket levels first, each part in input order: a premarket level leads its price group.
  std::vector<const Value*> ordered;
  ordered.reserve(input.size());
  for (const Value& level : input)
    if (is_premarket(level)) ordered.push_back(&level);
  for (const Value& level : input)
    if (!is_premarket(level)) ordered.push_back(&level);

  std::vector<std::vector<const Value*>> groups;
  std::vector<double> prices;
  std::unordered_map<double, std::size_t> group_of;
  for (const Value* level : ordered) {
    const double price = level->at("price").as_number();
    auto [it, added] = group_of.try_emplace(price, groups.size());
    if (added) {
      groups.emplace_back();
      prices.push_back(price);
    }
    groups[it->second].push_back(level);
  }

  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return prices[a] < prices[b]; });
  // Merge in group order (first occurrence), then order by price.
  std::vector<Value> merged(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) merged[i] = merge_group(groups[i]);
  Value out = Value::list();
  for (std::size_t i : order) out.push_back(std::move(merged[i]));
  return out;
}

}  // namespace qv
