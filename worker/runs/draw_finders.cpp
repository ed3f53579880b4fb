#include "worker/runs/draw_finders.h"

#include "worker/analysis/drawing_labels.h"
#include "worker/analysis/level_spacing.h"
#include "worker/core/errors.h"
#include "worker/intraday/support_marks.h"
#include "worker/intraday/support_reader.h"
#include "worker/runs/drawing_ownership.h"

namespace qv {

namespace {

[[noreturn]] void missing(const std::string& name) {
  throw RuntimeError("The " + name + " finder is not part of this build of corvalt.");
}

}  // namespace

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
  f.read_five_minute_trends = [](ChartClient&, const Value&, double, const KindSet& enabled,
                                 const Value&) -> Value {
    if (enabled.count("ascending_support") || enabled.count("descending_resistance"))
      missing("five-minute trendline");
    const auto disabled = [] {
      return Value::object({{"status", "disabled"}, {"levels", Value::list()}});
    };
    return Value::object(
        {{"ascending_support", disabled()}, {"descending_resistance", disabled()}});
  };
  f.trend_marks = [](const Value&) -> Value { missing("trendline mark"); };
  f.event_levels = [](const Value&, const Value&, const Value&, double, double, const KindSet&,
                      const NearFn&, const TickFn&, const Value&) -> Value {
    missing("historical event");
  };
  f.analyze = [](const Value&, int, double, double, double, const Value&, const Value&,
                 const KindSet&, const Value&) -> Value { missing("daily analysis"); };
  f.spaced_levels = [](const Value& levels, double tick_size, const Value& variable_tick_size) {
    std::optional<std::string_view> ladder;
    if (variable_tick_size.is_string()) ladder = variable_tick_size.as_string();
    return spaced_levels(levels, tick_size, ladder);
  };
  f.label_sources = [](const Value& level) { return label_sources(level); };
  f.drawing_label = [](const Value& level, double now) { return drawing_label(level, now); };
  return f;
}

}  // namespace qv
