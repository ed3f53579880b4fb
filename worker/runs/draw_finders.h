// The level finders and builders of other subsystems that a Draw calls, gathered as replaceable
// callables so that the pipeline's own rules can be tested with canned finder answers. The Draw
// uses default_draw_finders(); tests replace single members.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/catalog/price_ticks.h"
#include "worker/core/chart_client.h"
#include "worker/core/value.h"
#include "worker/references/reference_levels.h"
#include "worker/startup/pane_client.h"

namespace qv {

// Reader of an intraday category on the bound pane: (client, session snapshot, now, enabled,
// reference quote) -> ReaderResult (support holds) or {ascending_support, descending_resistance}.
using IntradayReader = std::function<Value(ChartClient&, const Value& session, double now,
                                           const KindSet& enabled, const Value& reference)>;

struct DrawFinders {
  IntradayReader read_support_holds;
  IntradayReader read_five_minute_trends;
  // DrawingSpec lists of one support-zone or trendline level.
  std::function<Value(const Value& level)> support_marks;
  std::function<Value(const Value& level)> trend_marks;
  // (daily, premarket history, one-minute bars, quote price, now, enabled, near, tick, today's bar)
  std::function<Value(const Value& daily, const Value& extended, const Value& minutes, double quote,
                      double now, const KindSet& enabled, const NearFn& near, const TickFn& tick,
                      const Value& today_range)>
      event_levels;
  // (daily, max_levels, body_multiple, quote price, tick_size, variable_tick_size, reference list,
  //  enabled, current_day) -> the merged and spaced level list
  std::function<Value(const Value& daily, int max_levels, double body_multiple, double price,
                      double tick_size, const Value& variable_tick_size, const Value& references,
                      const KindSet& enabled, const Value& current_day)>
      analyze;
  std::function<Value(const Value& levels, double tick_size, const Value& variable_tick_size)>
      spaced_levels;
  std::function<Value(const Value& level)> label_sources;
  std::function<std::string(const Value& level, double now)> drawing_label;
  // (client, details path, symbol, recorded ids, prefix) -> ids of the system's drawings on the pane
  std::function<std::vector<std::string>(ChartClient&, const std::optional<std::filesystem::path>& details_path,
                                         std::string_view symbol,
                                         const std::vector<std::string>& owned_ids,
                                         std::string_view prefix)>
      managed_drawing_ids;
};

// The real finders of this build.
DrawFinders default_draw_finders();

}  // namespace qv
