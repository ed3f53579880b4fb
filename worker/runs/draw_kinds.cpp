/*
 * Derives a Draw's kind sets from the catalogue's names and an optional request list.
 */
#include "worker/runs/draw_kinds.h"

namespace qv::draw_kinds {

const KindSet& prior_daily_kinds() {
  // Filled on the first call only; later calls share the same set.
  static const KindSet kinds = [] {
    KindSet out;
    for (auto& [key, value] : PRIOR_DAILY_NAMES().as_object())
      out.emplace(std::string_view(key));
    return out;
  }();
  return kinds;
}

KindSet selected_types(const std::optional<std::vector<std::string>>& enabled_types) {
  return enabled_types ? qv::selected_types(*enabled_types) : qv::selected_types();
}

}  // namespace qv::draw_kinds
