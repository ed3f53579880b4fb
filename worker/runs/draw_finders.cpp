/*
 * Builds the real set of finders a Draw uses by wrapping each subsystem's finder or builder in a
 * lambda, so the pipeline reaches them only through the DrawFinders members. Most lambdas pass
 * their arguments straight through. The event_levels, analyze and spaced_levels lambdas reshape
 * the callable's arguments to fit the finder's own parameters.
 */
#include "worker/runs/draw_finders.h"

#include "worker/analysis/drawing_labels.h"
#include "worker/analysis/daily_analysis.h"
#include "worker/analysis/level_spacing.h"
#include "worker/core/errors.h"
#include "worker/intraday/support_marks.h"
#include "worker/intraday/support_reader.h"
#include "worker/runs/drawing_ownership.h"
#include "worker/trends/ascending_support.h"
#include "worker/trends/event_levels.h"
#include "worker/trends/trend_reader.h"

namespace qv {

DrawFinders default_draw_finders() {
  DrawFinders f;
  f.read_support_holds = [](ChartClient& client, const Value& session, double now,
                            const KindSet& enabled, const Value& reference) {
    return read_support_holds(client, session, now, enabled, reference);
  };
  f.support_marks = [](const Value& level) { return support_marks(level); };
  f.managed_drawing_ids = [](ChartClient& client, const std::optional<fs::path>& details_path,
                             std::string_view symbol, const std::vector<std::string>& owned,
                             std::string_view prefix) {
    return managed_drawing_ids(client, details_path, symbol, owned, prefix);
  };
  f.read_five_minute_trends = [](ChartClient& client, const Value& session, double now,
                                 const KindSet& enabled, const Value& reference) {
    return read_five_minute_trends(client, session, now, enabled, reference);
  };
  f.trend_marks = [](const Value& level) { return trend_marks(level); };
  f.event_levels = [](const Value& daily, const Value& extended, const Value& minutes,
                      double quote, double now, const KindSet& enabled, const NearFn& near,
                      const TickFn& tick, const Value& today_range) {
    // The quote arrives as a plain double, and event_levels takes it wrapped in a Value.
    return event_levels(daily, extended, minutes, Value(quote), now, enabled, near, tick,
                        today_range);
  };
  f.analyze = [](const Value& daily, int max_levels, double body_multiple, double price,
                 double tick_size, const Value& variable_tick_size, const Value& references,
                 const KindSet& enabled, const Value& current_day) {
    // analyze takes one AnalysisOptions record, so the positional arguments are copied into it
    // field by field.
    AnalysisOptions options;
    options.max_levels = max_levels;
    options.body_multiple = body_multiple;
    options.current_price = price;
    options.tick_size = tick_size;
    // A variable tick size is set only when it is a string; null or any other Value leaves the
    // option at its default.
    if (variable_tick_size.is_string())
      options.variable_tick_size = std::string(variable_tick_size.as_string());
    options.extra_levels = references;
    Value kinds = Value::list();
    // The enabled kind set becomes a list Value in the set's own iteration order.
    for (const std::string& kind : enabled) kinds.push_back(kind);
    options.enabled_types = kinds;
    options.current_day = current_day;
    return analyze(daily, options);
  };
  f.spaced_levels = [](const Value& levels, double tick_size, const Value& variable_tick_size) {
    // The ladder stays empty unless variable_tick_size is a string; the view points into the
    // caller's Value, which lives through the spaced_levels call.
    std::optional<std::string_view> ladder;
    if (variable_tick_size.is_string()) ladder = variable_tick_size.as_string();
    return spaced_levels(levels, tick_size, ladder);
  };
  f.label_sources = [](const Value& level) { return label_sources(level); };
  f.drawing_label = [](const Value& level, double now) { return drawing_label(level, now); };
  return f;
}

}  // namespace qv
