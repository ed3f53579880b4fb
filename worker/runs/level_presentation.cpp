/*
 * Turns each gathered level into its drawn form. The finders supply label sources and a label. A
 * price suffix is added off the tick grid, a time suffix for today's range, then the style keys
 * and an explanation. present_levels then readies the chart pane for intraday marks and reads the
 * resolution it ends up with.
 */
#include "worker/runs/level_presentation.h"

#include <cmath>

#include "worker/catalog/level_styles.h"
#include "worker/catalog/price_ticks.h"
#include "worker/core/ny_time.h"
#include "worker/explanations/level_explanations.h"
#include "worker/runs/availability.h"
#include "worker/runs/draw_kinds.h"

namespace qv {

// Price 10.25 with tick 0.05: 205 × 0.05 = 10.25, on the grid. Price 10.27: 205.4 rounds to 205,
// giving 10.25, off by 0.02, so not on the grid.
bool on_tick_grid(double price, double tick) {
  // Python's round(): nearest whole number, ties to even (the default rounding mode).
  const double product = std::nearbyint(price / tick) * tick;
  return std::fabs(product - price) <= 1e-10;
}

namespace {

// Sources without a text kind are skipped rather than failing.
bool any_source(const Value& sources, const KindSet& kinds) {
  for (const Value& source : sources.as_list()) {
    const Value* kind = source.find("kind");
    if (kind && kind->is_string() && kinds.find(kind->as_string()) != kinds.end()) return true;
  }
  return false;
}

const KindSet kMarkKinds{"support_zone", "ascending_support", "descending_resistance"};
const KindSet kDayRange{"day_high", "day_low"};

}  // namespace

void present_level(Value& level, const DrawWork& work, const DrawFinders& finders) {
  const Value sources = finders.label_sources(level);
  level.set("label_sources", sources);
  std::string label = finders.drawing_label(level, work.now);
  level.set("label", label);

  const double price = level.at("price").as_number();
  const Value* tick_value = work.reference.find("tick_size");
  const double tick_size =
      tick_value && tick_value->is_number() ? tick_value->as_number() : DEFAULT_TICK_SIZE;
  const Value* ladder = work.reference.find("variable_tick_size");
  std::optional<std::string_view> variable;
  if (ladder && ladder->is_string()) variable = ladder->as_string();
  // The tick at this price comes from the reference's tick size and, only when it is text, its
  // variable tick ladder.
  const double tick = price_tick(price, tick_size, variable);

  const std::string kind(level.at("kind").as_string());
  // The price is appended only for a level with no prior-daily source, whose kind is not an
  // intraday mark, and whose price is off the grid.
  if (!any_source(sources, draw_kinds::prior_daily_kinds()) &&
      kMarkKinds.find(kind) == kMarkKinds.end() && !on_tick_grid(price, tick))
    label += " · " + money(price);
  if (any_source(sources, kDayRange)) {
    level.set("as_of", work.now);
    label += format_ny(work.now, " · as of %H:%M ET");
  }
  level.set("label", label);

  const double quote = work.reference.at("price").as_number();
  const Value style = drawing_style(level, quote, sources, work.theme);
  // Each style key overwrites the level's key of the same name.
  for (auto& [key, value] : style.as_object()) level.set(std::string_view(key), value);
  level.set("explanation",
            explain_level(level, work.reference.at("price"), sources, work.context));
}

void present_levels(DrawWork& work, DrawPane& pane, const DrawFinders& finders) {
  reason_prior_roles(work, finders.label_sources);
  for (Value& level : work.levels.as_list()) present_level(level, work, finders);

  // The pane is switched only when some intraday reader has a nonempty level list and the run is
  // not a dry run.
  bool marks = false;
  for (const auto& [kind, reader] : work.intraday_readers()) {
    const Value* levels = reader.find("levels");
    if (levels && levels->is_list() && !levels->empty()) marks = true;
  }
  ChartClient& chart = pane.chart();
  if (!work.dry_run && marks) {
    chart.call("chart_set_session", Value::object({{"session", "extended"}}));
    chart.call("chart_set_timeframe", Value::object({{"timeframe", "1"}}));
  }
  // The state is read in every case, so drawing_resolution reflects the pane after any switch.
  const Value state = chart.call("chart_get_state", Value::object());
  work.drawing_resolution = std::string(state.at("resolution").as_string());
}

}  // namespace qv
