/*
 * Assembles a Draw's result document from its working values, adding the failed_rallies
 * placeholder, the enabled kinds in catalogue order and the count of levels priced above the
 * quote.
 */
#include "worker/runs/draw_result.h"

#include "worker/catalog/level_catalog.h"

namespace qv {

Value disabled_reader() { return Value::object({{"status", "disabled"}, {"levels", Value::list()}}); }

Value ordered_kinds(const KindSet& enabled) {
  Value out = Value::list();
  // Walking LEVEL_TYPES instead of the set gives a stable order, and set members missing from
  // LEVEL_TYPES are dropped.
  for (std::string_view kind : LEVEL_TYPES)
    if (enabled.find(kind) != enabled.end()) out.push_back(kind);
  return out;
}

Value draw_result(const DrawWork& work, const Value& pane_info) {
  const double quote = work.reference.at("price").as_number();
  // Counts levels strictly above the reference price: with a quote of 10, levels at 9, 10 and 11
  // give an overhead of 1.
  std::int64_t overhead = 0;
  for (const Value& level : work.levels.as_list())
    if (level.at("price").as_number() > quote) ++overhead;
  Value result = Value::object();
  result.set("symbol", work.symbol);
  result.set("scope", work.scope);
  result.set("pane", pane_info);
  result.set("levels", work.levels);
  result.set("dry_run", work.dry_run);
  result.set("drawing_theme", work.theme);
  result.set("reference", work.reference);
  result.set("premarket", work.premarket);
  result.set("today_session", work.today_session);
  result.set("context", work.context);
  result.set("failed_rallies", disabled_reader());
  result.set("support_zones", work.support);
  result.set("ascending_support", work.ascending);
  result.set("descending_resistance", work.descending);
  result.set("historical_events", work.historical_events);
  result.set("availability", work.availability);
  result.set("drawn_at", work.now);
  result.set("enabled_types", ordered_kinds(work.enabled));
  result.set("overhead_count", overhead);
  return result;
}

}  // namespace qv
