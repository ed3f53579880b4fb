// Merging the levels of every finder that share one exact price into one merged level each: a
// shallow copy of the group's leading member completed with the evidence of all members (earlier
// reaction times, label sources, the opening-gap comparison, reaction areas, corridors, historical
// events) and, for a group of several, one joined short label.
//
// Grouping is by exact numeric price (100 and 100.0 are one price; 101.25 and 101.2500001 are two).
// A merged level can be merged again (the Draw merges the daily analysis's output once more), so
// the merge keys of an earlier merge are carried over.
//
// Sharing: the input records are never changed, and every merged level, `prior_times` map,
// `gap_comparison`, reaction area, event entry and list is new; but nested records are the
// members' own (the leading member's `zone`, `corridor` and `event`, every `corridors` entry, the
// values inside reaction areas and event entries, the records of `label_sources`), so a key added
// to such a record later is seen through every holder.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "worker/catalog/price_ticks.h"
#include "worker/core/value.h"

namespace qv {

// `levels`: a list of level records of any families, each with `price` and `kind`. Returns a new
// list of merged levels in strictly ascending price. The tick arguments are accepted and take no
// part. Nothing is validated; a record that lacks a key a rule needs (`time` of a broken prior or
// event member, a `strength` of a reaction area, an `id` of a corridor, a kind outside the catalog
// in a group of several) fails the whole call with the lookup's error.
Value spaced_levels(const Value& levels, double tick_size = DEFAULT_TICK_SIZE,
                    std::optional<std::string_view> variable_tick_size = std::nullopt);

// The two halves of spaced_levels, for a caller that merges only some of the groups it ranks.
struct PriceGroup {
  double price = 0;
  std::vector<Value> members;  // in merge order: premarket members first, then input order
};
// The levels grouped by exact price, in ascending price.
std::vector<PriceGroup> price_groups(const Value& levels);
// The merged level of one group, exactly as spaced_levels returns it.
Value merge_price_group(const PriceGroup& group);
// The `strength` the merged level of the group carries (the largest of its reaction areas, else
// the leading member's own), without merging; nullopt when it has none.
std::optional<Value> merged_strength(const PriceGroup& group);

}  // namespace qv
