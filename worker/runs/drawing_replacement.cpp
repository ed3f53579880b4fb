#include "worker/runs/drawing_replacement.h"

#include <cmath>
#include <exception>
#include <set>
#include <utility>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/explanations/level_explanations.h"
#include "worker/runs/cleanup.h"
#include "worker/runs/draw_kinds.h"
#include "worker/runs/owned_drawings.h"
#include "worker/startup/mcp_client.h"
#include "worker/startup/pane_client.h"

namespace qv {

namespace {

bool is_ray(std::string_view kind) {
  return kind == "ascending_support" || kind == "descending_resistance";
}

std::string capitalized(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                      : std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace

Value line_spec(const Value& level, std::size_t position) {
  const Value color = level.at("color");
  Value overrides = Value::object({{"linecolor", color},
                                   {"textcolor", color},
                                   {"linewidth", 1},
                                   {"linestyle", level.at("linestyle")},
                                   {"showPrice", true},
                                   {"horzLabelsAlign", position % 2 == 0 ? "left" : "right"}});
  return Value::object(
      {{"shape", "horizontal_line"},
       {"point", Value::object({{"price", level.at("price")}, {"time", level.at("time")}})},
       {"text", level.at("label")},
       {"overrides", json_line(overrides)}});
}

std::vector<Value> rectangle_specs(const Value& level, Value& line, double now) {
  const Value* areas = level.find("reaction_areas");
  if (!areas || areas->is_null()) return {};
  // Distinct (low, high) pairs: the first area's place, the last area's record.
  std::vector<std::pair<std::pair<double, double>, Value>> pairs;
  for (const Value& area : areas->as_list()) {
    const Value zone = area.at("zone");
    const double low = zone.at("low").as_number();
    const double high = zone.at("high").as_number();
    if (!(low < high)) continue;
    bool seen = false;
    for (auto& [key, record] : pairs)
      if (key.first == low && key.second == high) {
        record = area;
        seen = true;
      }
    if (!seen) pairs.push_back({{low, high}, area});
  }
  const Value color = level.at("color");
  const std::size_t source_count = level.at("label_sources").size();
  std::vector<Value> out;
  for (const auto& [key, area] : pairs) {
    std::string text;
    const Value role = area.at("confirmed_role");
    const Value origin = area.at("origin");
    if (role != origin) {
      if (source_count == 1) {
        text = std::string(level.at("label").as_string());
        line.set("text", "");
      }
    } else {
      text = capitalized(origin.as_string()) + " area · " + money(key.first) + "–" +
             money(key.second);
    }
    Value overrides = Value::object({{"color", color},
                                     {"backgroundColor", color},
                                     {"fillBackground", true},
                                     {"transparency", 90},
                                     {"extendRight", true},
                                     {"linewidth", 1},
                                     {"horzLabelsAlign", "right"},
                                     {"textColor", color}});
    Value points = Value::list(
        {Value::object({{"time", area.at("time")}, {"price", key.first}}),
         Value::object({{"time", static_cast<std::int64_t>(std::trunc(now))}, {"price", key.second}})});
    out.push_back(Value::object({{"shape", "rectangle"},
                                 {"text", text},
                                 {"points", points},
                                 {"overrides", json_line(overrides)}}));
  }
  // Drawn before the line, in the reverse order of their pairs.
  return std::vector<Value>(out.rbegin(), out.rend());
}

void draw_and_replace(DrawWork& work, DrawPane& pane, const DrawFinders& finders) {
  ChartClient& chart = pane.chart();
  const std::optional<fs::path>& ownership_path = pane.context().ownership_path;
  const std::vector<std::string> recognised = finders.managed_drawing_ids(
      chart, pane.context().details_path, work.symbol, work.owned_ids, draw_kinds::PREFIX);

  std::vector<std::string> run_ids;
  std::string current = work.drawing_resolution;
  // True while a drawing call waits for its answer: when that answer is lost (the server stopped
  // answering or ended), the chart may have made the drawing without this run learning its id.
  bool drawing_unanswered = false;

  const auto check_chart = [&] {
    const Value state = chart.call("chart_get_state", Value::object());
    if (state.at("symbol").as_string() != work.symbol ||
        state.at("resolution").as_string() != current)
      throw RuntimeError("Chart changed during drawing");
  };

  try {
    List& levels = work.levels.as_list();
    for (std::size_t position = 0; position < levels.size(); ++position) {
      Value& level = levels[position];
      check_chart();
      const std::string kind(level.at("kind").as_string());
      const std::string timeframe = is_ray(kind) ? std::string("5") : work.drawing_resolution;
      if (timeframe != current) {
        chart.call("chart_set_timeframe", Value::object({{"timeframe", timeframe}}));
        current = timeframe;
      }
      std::vector<Value> specs;
      if (kind == "support_zone" || is_ray(kind)) {
        const Value marks =
            kind == "support_zone" ? finders.support_marks(level) : finders.trend_marks(level);
        for (const Value& spec : marks.as_list()) specs.push_back(spec);
        level.set("marks", Value::list());
        level.set("entity_ids", Value::list());
      } else {
        Value line = line_spec(level, position);
        specs = rectangle_specs(level, line, work.now);
        if (!specs.empty()) {
          level.set("marks", Value::list());
          level.set("entity_ids", Value::list());
        }
        specs.push_back(line);
      }
      for (const Value& spec : specs) {
        check_chart();
        Value answer;
        try {
          drawing_unanswered = true;
          answer = chart.call("draw_shape", spec);
          drawing_unanswered = false;
        } catch (const UnremovedDrawingError& unremoved) {
          drawing_unanswered = false;
          // The page made this drawing but could not take it back (the pane changed under it): it
          // is recorded like the run's other drawings, so the rollback tries it and, where that
          // fails too, a later Draw or Clear of this chart removes it.
          run_ids.push_back(unremoved.entity_id());
          if (ownership_path) {
            record_drawn(work.owned, work.scope, recognised, run_ids);
            write_owned(*ownership_path, work.owned);
          }
          throw;
        }
        const Value* id = answer.find("entity_id");
        if (!id || id->is_null() || (id->is_string() && id->as_string().empty()) ||
            (!id->is_string() && !id->truthy()))
          throw RuntimeError("Drawing creation returned no ID");
        const std::string entity =
            id->is_string() ? std::string(id->as_string()) : json_line(*id);
        run_ids.push_back(entity);
        level.set("entity_id", entity);
        if (Value* marks = level.find("marks")) {
          level.at("entity_ids").push_back(entity);
          Value drawn = spec.shallow_copy();
          drawn.set("entity_id", entity);
          marks->push_back(drawn);
        }
        if (ownership_path) {
          record_drawn(work.owned, work.scope, recognised, run_ids);
          write_owned(*ownership_path, work.owned);
        }
      }
    }
  } catch (const RequestStopped&) {
    throw;  // an interruption, not a failure of the run: nothing is rolled back
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (pane.has_allow_inactive()) pane.set_allow_inactive(true);
    // Whether a drawing this run made is known to be on the chart still: true while a removal of
    // one is under way. A failed request for the page's notes leaves none known.
    bool left = false;
    try {
      for (const std::string& id : run_ids) {
        left = true;
        chart.call("draw_remove_one", Value::object({{"entity_id", id}}));
        left = false;
      }
      // A drawing whose answer was lost is known only to the page's notes (see draw_shape): the
      // noted drawings on the pane that the recognition did not count were made by this run.
      if (drawing_unanswered) {
        const Value noted = chart.call("draw_noted", Value::object());
        const std::set<std::string> before(recognised.begin(), recognised.end());
        for (const Value& id : noted.at("ids").as_list()) {
          const std::string entity = id.is_string() ? std::string(id.as_string()) : json_line(id);
          if (before.count(entity)) continue;
          left = true;
          chart.call("draw_remove_one", Value::object({{"entity_id", entity}}));
          left = false;
        }
      }
    } catch (...) {
      rethrow_after(std::current_exception(), failure, left ? kDrawingsLeft : std::string_view(),
                    LeftNote::always);
    }
    std::rethrow_exception(failure);
  }

  // Every new drawing exists and is recorded: from here on they stay, whatever fails.
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  for (const std::string& id : recognised) {
    const Value answer = chart.call("draw_remove_one", Value::object({{"entity_id", id}}));
    const Value* done = answer.find("removed");
    if (done && done->is_bool() && done->as_bool())
      removed.push_back(id);
    else
      kept.push_back(id);
  }
  if (ownership_path) {
    std::vector<std::string> listed = kept;
    listed.insert(listed.end(), run_ids.begin(), run_ids.end());
    settle_drawn(work.owned, work.scope, work.chart_key, removed, listed);
    write_owned(*ownership_path, work.owned);
    // The file records every drawing left now, so the page's notes of them have served. (Without
    // a file the notes are the only record and stay.)
    if (!listed.empty()) {
      List ids;
      for (const std::string& id : listed) ids.emplace_back(id);
      chart.call("draw_forget_notes", Value::object({{"entity_ids", Value(std::move(ids))}}));
    }
  }
}

}  // namespace qv
