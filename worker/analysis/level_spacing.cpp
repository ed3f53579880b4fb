/*
 * Groups level records by exact price and merges each group into one record. price_groups puts
 * premarket levels ahead of the rest, buckets them by numeric price and sorts the buckets.
 * merge_price_group wraps each member in a Member, which indexes the merge keys in one walk of the
 * record. merge_group then copies the leading member and adds the evidence gathered by the
 * reaction-area, corridor, event and label helpers. merged_strength applies the same strength rule
 * without building the merged level, and spaced_levels runs both halves over the whole input.
 */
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

// The keys the merge reads from a member. A member is walked once to find them all, instead of
// looking each key up again for every rule.
enum Field : std::size_t {
  // kFieldCount must stay last because it sizes kFieldNames and Member::fields, so a new key goes
  // before it and needs its own kFieldNames pair.
  kKind, kPrice, kTime, kPriorTimes, kComparisonTime, kOrigin, kReactionAreas, kCorridor,
  kCorridors, kEvent, kEvents, kLabel, kZone, kState, kConfirmedRole, kStrength, kSourcePrices,
  kHistory, kIndependentTests, kVolumeRatio, kRetest, kFieldCount
};

// Turned into a hash map once, in Member's constructor. Keys not listed here are ignored by the
// merge rules and travel only with the shallow copy of the leading member.
constexpr std::array<std::pair<std::string_view, Field>, kFieldCount> kFieldNames{{
    {"kind", kKind}, {"price", kPrice}, {"time", kTime}, {"prior_times", kPriorTimes},
    {"comparison_time", kComparisonTime}, {"origin", kOrigin}, {"reaction_areas", kReactionAreas},
    {"corridor", kCorridor}, {"corridors", kCorridors}, {"event", kEvent}, {"events", kEvents},
    {"label", kLabel}, {"zone", kZone}, {"state", kState}, {"confirmed_role", kConfirmedRole},
    {"strength", kStrength}, {"source_prices", kSourcePrices}, {"history", kHistory},
    {"independent_tests", kIndependentTests}, {"volume_ratio", kVolumeRatio}, {"retest", kRetest},
}};

// The keys of a reaction-area member that make up its ReactionArea, in this order.
constexpr std::array<std::pair<std::string_view, Field>, 12> kAreaKeys{{
    {"origin", kOrigin}, {"zone", kZone}, {"state", kState}, {"confirmed_role", kConfirmedRole},
    {"strength", kStrength}, {"source_prices", kSourcePrices}, {"history", kHistory},
    {"independent_tests", kIndependentTests}, {"volume_ratio", kVolumeRatio}, {"time", kTime},
    {"price", kPrice}, {"retest", kRetest}}};

// merge_group copies these keys into gap_comparison in this order, each read with at(), so a
// member with comparison_time must hold all six.
constexpr std::array<std::string_view, 6> kGapComparisonKeys{
    "comparison_time", "description", "price", "prior_close", "percent", "change"};

// A read-only index over one level record: fields[f] points at the record's value for key f, or is
// null when the key is absent. It borrows the record, which must outlive it.
struct Member {
  explicit Member(const Value& level) : record(&level) {
    // Built on first use and shared by every Member.
    static const std::unordered_map<std::string_view, Field> names(kFieldNames.begin(), kFieldNames.end());
    // as_object() requires the level to be an object; keys outside kFieldNames are skipped.
    for (const auto& [key, value] : level.as_object()) {
      const auto found = names.find(std::string_view(key));
      if (found != names.end()) fields[found->second] = &value;
    }
  }
  const Value* get(Field f) const { return fields[f]; }
  bool has(Field f) const { return fields[f] != nullptr; }
  // The value of a key the rule requires: a missing one fails with the record's own KeyError.
  const Value& need(Field f, std::string_view name) const {
    // For an absent key this falls back to the record's own at(), so the failure is the same
    // lookup error a direct read would raise.
    return fields[f] != nullptr ? *fields[f] : record->at(name);
  }
  std::string_view kind() const { return need(kKind, "kind").as_string(); }

  const Value* record;
  std::array<const Value*, kFieldCount> fields{};
};

bool is_premarket(const Member& member) { return PREMARKET_TYPES.count(member.kind()) > 0; }

// Only the first `limit` entries are searched. Callers pass a limit below the list size to compare
// new entries with an earlier pass and not with each other.
bool contains_equal(const std::vector<Value>& list, const Value& item, std::size_t limit) {
  for (std::size_t i = 0; i < limit && i < list.size(); ++i)
    if (list[i] == item) return true;
  return false;
}

// The list under a key, or nullptr when the key is absent. A present key that holds anything but
// a list (null included) fails, as the merge rules require.
const List* list_at(const Member& member, Field f) {
  const Value* v = member.get(f);
  return v == nullptr ? nullptr : &v->as_list();
}

// Keys come out in kAreaKeys order whatever the record's order, and absent keys are left out, so
// `retest` always follows `price` in an area.
Value area_of(const Member& member) {
  Value area = Value::object();
  for (const auto& [key, field] : kAreaKeys)
    if (const Value* v = member.get(field)) area.set(key, *v);
  return area;
}

// kind, price and time are set on the shallow copy, so the member's event record is untouched. A
// key the event already holds keeps its position and takes the member's value: an event price of
// 99 on a level at 31 gives price 31.
Value event_entry(const Member& member) {
  Value entry = member.need(kEvent, "event").shallow_copy();
  entry.set("kind", member.need(kKind, "kind"));
  entry.set("price", member.need(kPrice, "price"));
  entry.set("time", member.need(kTime, "time"));
  return entry;
}

// Steps 8: the reaction areas of a group. A member that is itself a merged reaction-area level (it
// has `origin` and already carries `reaction_areas`) contributes those areas, not one rebuilt from
// its own area keys: the rebuilt one would pair the first area's zone with the group's maximum
// strength, an area that never existed, and list the original area a second time.
std::vector<Value> reaction_areas_of(const std::vector<const Member*>& members) {
  std::vector<Value> areas;
  for (const Member* member : members) {
    // Only reaction-area levels take part in the first pass.
    if (!member->has(kOrigin)) continue;
    const List* carried = list_at(*member, kReactionAreas);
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
  // Second pass: every member's carried areas. Those of origin members all match the first pass
  // and are skipped. Members without origin add theirs unfiltered among themselves, so two copies
  // of one non-area carrier list each area twice.
  for (const Member* member : members) {
    const List* carried = list_at(*member, kReactionAreas);
    if (carried == nullptr) continue;
    for (const Value& area : *carried)
      if (!contains_equal(areas, area, first_pass)) areas.push_back(area);
  }
  return areas;
}

// Each member contributes its `corridors` list, or its single `corridor` when it has no list; a
// member with both contributes only the list.
std::vector<Value> corridors_of(const std::vector<const Member*>& members) {
  std::vector<Value> all;
  for (const Member* member : members) {
    if (const List* carried = list_at(*member, kCorridors)) {
      all.insert(all.end(), carried->begin(), carried->end());
    } else if (const Value* corridor = member->get(kCorridor)) {
      all.push_back(*corridor);
    }
  }
  // One entry per id, at the place where the id first occurs, holding the last record with it.
  std::vector<Value> reduced;
  std::vector<std::string> ids;
  for (const Value& corridor : all) {
    // Every corridor needs a string id. Example: gap:1 (unfilled), window:9, gap:1 (partial)
    // reduces to [gap:1 partial, window:9].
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

std::vector<Value> events_of(const std::vector<const Member*>& members) {
  std::vector<Value> events;
  for (const Member* member : members) {
    if (!member->has(kEvent)) continue;
    const Value* carried = member->get(kEvents);
    // A member with a non-empty `events` list contributes only that list, in the second pass, and
    // not its own `event`. A null `events` passes this check but fails list_at in the second pass.
    if (carried != nullptr && !carried->is_null() && !carried->as_list().empty()) continue;
    events.push_back(event_entry(*member));
  }
  // As with areas, carried entries are compared only with first-pass entries; first-pass entries
  // are never compared with each other, so two equal event levels give two entries.
  const std::size_t first_pass = events.size();
  for (const Member* member : members) {
    const List* carried = list_at(*member, kEvents);
    if (carried == nullptr) continue;
    for (const Value& entry : *carried)
      if (!contains_equal(events, entry, first_pass)) events.push_back(entry);
  }
  return events;
}

// Each member contributes its kind's catalog name and every " / "-separated part of its label. The
// output lists the catalog names found among these in catalog order, so the order of members does
// not matter.
std::string joined_label(const std::vector<const Member*>& members) {
  const Value& names = LEVEL_NAMES();
  std::vector<std::string> present;
  for (const Member* member : members) {
    // names.at fails for a kind outside the catalog; because this runs only for groups of several,
    // an unknown kind breaks only those groups.
    present.emplace_back(std::string_view(names.at(member->kind()).as_string()));
    const Value* label = member->get(kLabel);
    // An absent label reads as empty text, which yields one empty part.
    const std::string_view text = label != nullptr ? std::string_view(label->as_string()) : std::string_view();
    std::size_t start = 0;
    while (true) {
      const std::size_t at = text.find(" / ", start);
      // For "A / B" this adds "A" then "B"; only the exact space-slash-space separator splits.
      present.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 3;
    }
  }
  std::string out;
  for (const auto& [kind, name] : names.as_object()) {
    const std::string_view text = name.as_string();
    // Label parts that are not catalog names are dropped.
    if (std::find(present.begin(), present.end(), text) == present.end()) continue;
    if (!out.empty()) out += " / ";
    out += text;
  }
  return out;
}

Value merge_group(const std::vector<const Member*>& members) {
  const Member& first = *members.front();
  // The leader's keys and their order remain; later set() calls replace a value in place or append
  // a new key at the end.
  Value merged = first.record->shallow_copy();

  // A premarket leader keeps its kind. Otherwise any gap member makes the group a gap, and failing
  // that any window member makes it a window, whichever member leads.
  if (!is_premarket(first)) {
    bool gap = false;
    bool window = false;
    for (const Member* member : members) {
      const std::string_view kind = member->kind();
      gap = gap || kind == "gap";
      window = window || kind == "window";
    }
    if (gap) merged.set("kind", "gap");
    else if (window) merged.set("kind", "window");
  }

  Value prior_times = Value::object();
  for (const Member* member : members) {
    const std::string_view kind = member->kind();
    // A broken level's own time goes in before its own prior_times map, and earlier members win. A
    // former_support at 333 whose map says former_support 111 therefore gives 333.
    if ((kind == "former_support" || kind == "former_resistance") && !prior_times.contains(kind))
      prior_times.set(kind, member->need(kTime, "time"));
    if (const Value* own = member->get(kPriorTimes)) {
      for (const auto& [key, time] : own->as_object())
        if (!prior_times.contains(std::string_view(key))) prior_times.set(std::string_view(key), time);
    }
  }
  // Left off when no member has a broken kind or a map.
  if (!prior_times.empty()) merged.set("prior_times", prior_times);

  // Sources and the joined label are built only for groups of several; a lone level keeps its own
  // label.
  const bool several = members.size() >= 2;
  if (several) {
    std::vector<Value> sources;
    for (const Member* member : members) {
      const Value own = label_sources(*member->record);
      // A source already present by value equality is kept once, at its first place.
      for (const Value& source : own.as_list())
        if (!contains_equal(sources, source, sources.size())) sources.push_back(source);
    }
    merged.set("label_sources", Value(List(std::move(sources))));
  }

  // Only the first member with comparison_time contributes.
  for (const Member* member : members) {
    if (!member->has(kComparisonTime)) continue;
    Value comparison = Value::object();
    for (std::string_view key : kGapComparisonKeys) comparison.set(key, member->record->at(key));
    merged.set("gap_comparison", comparison);
    break;
  }

  std::vector<Value> areas = reaction_areas_of(members);
  if (!areas.empty()) {
    // Strictly greater keeps the first of equal strengths.
    Value strength = areas.front().at("strength");
    for (const Value& area : areas) {
      const Value& s = area.at("strength");
      if (s.as_number() > strength.as_number()) strength = s;
    }
    // strength is replaced only when some area exists; otherwise the leader's own strength, if
    // any, stays.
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

std::vector<PriceGroup> price_groups(const Value& levels) {
  const List& input = levels.as_list();
  // Premarket levels first, each part in input order: a premarket level leads its price group.
  std::vector<const Value*> ordered;
  std::vector<const Value*> others;
  ordered.reserve(input.size());
  for (const Value& level : input) {
    // A level without kind fails here, and one without price fails below.
    const std::string_view kind = level.at("kind").as_string();
    (PREMARKET_TYPES.count(kind) > 0 ? ordered : others).push_back(&level);
  }
  // A stable partition: premarket levels in input order, then the rest in input order. The first
  // member of each price bucket is therefore its premarket level, when there is one.
  ordered.insert(ordered.end(), others.begin(), others.end());

  std::vector<PriceGroup> groups;
  // Keyed by the double itself, so 20 and 20.0 share a key while 101.25 and 101.2500001 do not.
  // The value is the bucket's index in groups.
  std::unordered_map<double, std::size_t> group_of;
  for (const Value* level : ordered) {
    const double price = level->at("price").as_number();
    auto [it, added] = group_of.try_emplace(price, groups.size());
    if (added) groups.push_back({price, {}});
    groups[it->second].members.push_back(*level);
  }
  // Each group has its own price, so the result is strictly ascending.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const PriceGroup& a, const PriceGroup& b) { return a.price < b.price; });
  return groups;
}

namespace {

// Each Member points into group.members, so the group must outlive the views.
std::vector<Member> views_of(const PriceGroup& group) {
  std::vector<Member> views;
  views.reserve(group.members.size());
  for (const Value& level : group.members) views.emplace_back(level);
  return views;
}

// Taken only after views is fully built, so no reallocation can move the Members under these
// pointers.
std::vector<const Member*> pointers_to(const std::vector<Member>& views) {
  std::vector<const Member*> out;
  out.reserve(views.size());
  for (const Member& m : views) out.push_back(&m);
  return out;
}

}  // namespace

// merge_group reads members.front(); a group from price_groups always has one member or more.
Value merge_price_group(const PriceGroup& group) {
  const std::vector<Member> views = views_of(group);
  return merge_group(pointers_to(views));
}

std::optional<Value> merged_strength(const PriceGroup& group) {
  // Repeated areas do not change the largest strength, so every area that merging would list is
  // looked at once or more, and nothing is built.
  const std::vector<Member> views = views_of(group);
  std::optional<Value> best;
  const auto consider = [&best](const Value& strength) {
    if (!best || strength.as_number() > best->as_number()) best = strength;
  };
  for (const Member& member : views) {
    const List* carried = list_at(member, kReactionAreas);
    // Mirrors reaction_areas_of: an area level without a non-empty carried list adds its own
    // strength, which area_of would copy into its area, and every carried area adds its strength.
    // Repeats cannot change a maximum, so no deduplication is needed.
    if (member.has(kOrigin) && (carried == nullptr || carried->empty()))
      consider(member.need(kStrength, "strength"));
    if (carried != nullptr)
      for (const Value& area : *carried) consider(area.at("strength"));
  }
  if (best) return best;
  // With no area, the merged level keeps the leader's own strength untouched, just as merge_group
  // leaves it.
  if (const Value* own = views.front().get(kStrength)) return *own;
  return std::nullopt;
}

Value spaced_levels(const Value& levels, double /*tick_size*/,
                    std::optional<std::string_view> /*variable_tick_size*/) {
  Value out = Value::list();
  for (const PriceGroup& group : price_groups(levels)) out.push_back(merge_price_group(group));
  return out;
}

}  // namespace qv
