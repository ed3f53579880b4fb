#include "worker/runs/draw_kinds.h"

#include <algorithm>

#include "worker/catalog/level_catalog.h"
#include "worker/core/errors.h"

namespace qv::draw_kinds {

const KindSet STRUCTURE_TYPES{"resistance", "support",        "gap",
                              "historical_gap", "window", "former_support",
                              "former_resistance"};
const KindSet EVENT_TYPES{"event_close", "event_high", "prior_premarket_high"};
const KindSet PRIOR_DAILY_KINDS{"former_support", "former_resistance"};

const KindSet& daily_types() {
  static const KindSet out = [] {
  KindSet out = STRUCTURE_TYPES;
  out.insert(REFERENCE_TYPES.begin(), REFERENCE_TYPES.end());
  out.insert(AFTER_HOURS.begin(), AFTER_HOURS.end());
  out.insert(EVENT_TYPES.begin(), EVENT_TYPES.end());
  out.insert("opening_gap");
  return out;
  }();
  return out;
}

KindSet selected_types(const std::optional<std::vector<std::string>>& enabled_types) {
  KindSet out;
  if (!enabled_types) {
    for (std::string_view kind : LEVEL_TYPES) out.emplace(kind);
    return out;
  }
  for (const std::string& kind : *enabled_types) out.insert(kind);
  const bool valid = !out.empty() && std::all_of(out.begin(), out.end(), [](const std::string& k) {
    return std::find(LEVEL_TYPES.begin(), LEVEL_TYPES.end(), k) != LEVEL_TYPES.end();
  });
  if (!valid) throw ValueError("Select at least one valid level type");
  return out;
}

}  // namespace qv::draw_kinds
