// A feed's documents for benchmarks: the Draw record the details file keeps for a chart pane (100
// line levels and 25 support zones with four marks each, 200 drawings, each level with a long
// explanation) and the MCP server's reply line to the feed's page read of that pane.
#pragma once

#include <string>

#include "worker/core/json.h"
#include "worker/core/value.h"

namespace qv::testing_support {

inline Value chart_point(double time, double price) {
  return Value::object({{"time", time}, {"price", price}});
}

// A Draw record of 100 line levels and 25 levels with four marks each: 200 drawings.
inline Value draw_record(int pane, const std::string& scope) {
  Value levels = Value::list();
  std::string explanation;
  for (int i = 0; i < 12; ++i)
    explanation += "The prior session’s high at $52.40 held as resistance twice this week. ";
  for (int i = 0; i < 100; ++i) {
    const std::string id = "p" + std::to_string(pane) + "-line-" + std::to_string(i);
    levels.push_back(Value::object({{"price", 40.0 + i * 0.1},
                                    {"time", 1797345000},
                                    {"kind", "previous_high"},
                                    {"label_sources", Value::list({Value::object({{"kind", "previous_high"}, {"price", 40.0 + i * 0.1}, {"time", Value()}})})},
                                    {"label", "Prev high"},
                                    {"color", "#f23645"},
                                    {"linestyle", 2},
                                    {"drawing_theme", "dark"},
                                    {"explanation", explanation},
                                    {"entity_ids", Value::list({id})},
                                    {"entity_id", id}}));
  }
  for (int i = 0; i < 25; ++i) {
    Value marks = Value::list();
    Value ids = Value::list();
    for (int m = 0; m < 4; ++m) {
      const std::string id = "p" + std::to_string(pane) + "-mark-" + std::to_string(i) + "-" + std::to_string(m);
      marks.push_back(Value::object({{"shape", m == 3 ? "horizontal_line" : "text"},
                                     {"point", chart_point(1797345000.0 + m * 60, 30.0 + i * 0.1)},
                                     {"text", m == 3 ? "Hold" : std::to_string(m + 1)},
                                     {"overrides", "{\"color\": \"#089981\"}"},
                                     {"entity_id", id}}));
      ids.push_back(id);
    }
    levels.push_back(Value::object({{"price", 30.0 + i * 0.1},
                                    {"kind", "support_zone"},
                                    {"label_sources", Value::list()},
                                    {"label", "Hold"},
                                    {"color", "#089981"},
                                    {"linestyle", 0},
                                    {"explanation", explanation},
                                    {"marks", marks},
                                    {"entity_ids", ids},
                                    {"entity_id", ids.as_list().back()}}));
  }
  return Value::object({{"symbol", "NASDAQ:ACME"},
                        {"scope", scope},
                        {"levels", levels},
                        {"reference", Value::object({{"price", 45.0}, {"time", 1797353097}, {"source", "last_price"}})},
                        {"drawn_at", 1797353097.25},
                        {"enabled_types", Value::list({"previous_high", "support_zone"})},
                        {"availability", Value::object()},
                        {"drawing_theme", "dark"}});
}

// The MCP server's reply to the feed's page read on the pane of `rec` (a draw_record) at `url`: every
// recorded drawing, the first two lines moved by 0.5; the page's answer is a JSON text inside the
// reply's text content.
inline Value page_read_reply(const Value& rec, const std::string& url) {
  Value shapes = Value::list();
  for (const Value& level : rec.at("levels").as_list()) {
    const Value marks = level.get("marks");
    if (marks.is_list()) {
      for (const Value& mark : marks.as_list()) {
        const Value p = mark.at("point");
        shapes.push_back(Value::object({{"id", mark.at("entity_id")}, {"price", p.at("price")}, {"points", Value::list({p})},
                                        {"text", mark.at("text")}, {"color", "#089981"}, {"linestyle", 0}, {"linewidth", 1}}));
      }
    } else {
      const double price = level.at("price").as_number() + (shapes.size() < 2 ? 0.5 : 0.0);
      shapes.push_back(Value::object({{"id", level.at("entity_id")}, {"price", price}, {"points", Value::list({chart_point(1797345000.0, price)})},
                                      {"text", "Prev high"}, {"color", "#f23645"}, {"linestyle", 2}, {"linewidth", 1}}));
    }
  }
  const Value page = Value::object({{"symbol", "NASDAQ:ACME"}, {"url", url}, {"pane", Value::object({{"pane_id", "chart-0"}})},
                                    {"selected_ids", Value::list({"p0-line-3"})}, {"shapes", shapes}});
  const Value payload = Value::object({{"success", true}, {"result", page}});
  const Value reply = Value::object({{"jsonrpc", "2.0"}, {"id", 7},
      {"result", Value::object({{"content", Value::list({Value::object({{"type", "text"}, {"text", json_line(payload)}})})}})}});
  return reply;
}

}  // namespace qv::testing_support
