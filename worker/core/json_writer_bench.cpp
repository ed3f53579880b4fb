// Cost of writing JSON text against nlohmann/json's dump on the four documents the worker writes
// most: a chart read of 500 daily bars, a chart read of 960 one-minute bars, the MCP server's
// reply line of a feed poll, and a details file of about 8 MB. The same document is built once as a
// Value and once as an nlohmann::ordered_json (same key order), and each is written compact
// (dump()) and with indent 2 (dump(2)), ASCII only, in one run so the two can be compared.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "worker/core/json.h"
#include "worker/core/testdata/daily_walk.h"
#include "worker/core/value.h"

namespace qv {
namespace {

// A chart read's answer around its bars.
Value chart_read(const char* resolution, const Value& bars) {
  return Value::object({{"success", true}, {"symbol", "NASDAQ:AAPL"}, {"resolution", resolution},
                        {"bar_count", static_cast<long long>(bars.size())}, {"bars", bars}});
}

Value daily_bars_document() { return chart_read("1D", testing_support::daily_walk_bars(500, 12345)); }

// An extended session of one-minute bars (04:00 to 20:00 New York): a walk in whole cents with
// ticks of a few cents, stamped at each minute's start.
Value minute_bars_document() {
  std::uint32_t state = 20240612u;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  long long close = 10000;  // cents
  Value bars = Value::list();
  for (int i = 0; i < 960; ++i) {
    const long long open = close;
    close = std::max(100LL, open + static_cast<long long>(next() % 21) - 10);
    const long long high = std::max(open, close) + static_cast<long long>(next() % 6);
    const long long low = std::min(open, close) - static_cast<long long>(next() % 6);
    bars.push_back(Value::object({{"time", 1718179200LL + 60LL * i},
                                  {"open", open / 100.0},
                                  {"high", high / 100.0},
                                  {"low", low / 100.0},
                                  {"close", close / 100.0},
                                  {"volume", static_cast<long long>(5000 + next() % 60000)}}));
  }
  return chart_read("1", bars);
}

Value chart_point(double time, double price) { return Value::object({{"time", time}, {"price", price}}); }

// The MCP server's reply line to the feed's page read: 200 drawings of the pane (100 lines and 100
// marks), the page's answer a JSON text inside the reply's text content.
Value mcp_reply_document() {
  Value shapes = Value::list();
  for (int i = 0; i < 200; ++i) {
    const bool mark = i >= 100;
    const double price = mark ? 30.0 + (i - 100) / 4 * 0.1 : 40.0 + i * 0.1;
    const double time = 1797345000.0 + (mark ? (i % 4) * 60 : 0);
    shapes.push_back(Value::object({{"id", "p0-" + std::string(mark ? "mark-" : "line-") + std::to_string(i)},
                                    {"price", price},
                                    {"points", Value::list({chart_point(time, price)})},
                                    {"text", mark ? "Hold" : "Prev high"},
                                    {"color", mark ? "#089981" : "#f23645"},
                                    {"linestyle", mark ? 0 : 2},
                                    {"linewidth", 1}}));
  }
  const Value page = Value::object({{"symbol", "NASDAQ:ACME"}, {"url", "https://www.tradingview.com/chart/ACME1/"},
                                    {"pane", Value::object({{"pane_id", "chart-0"}})},
                                    {"selected_ids", Value::list({"p0-line-3"})}, {"shapes", shapes}});
  const Value payload = Value::object({{"success", true}, {"result", page}});
  const Value text = Value::object({{"type", "text"}, {"text", json_line(payload)}});
  return Value::object({{"jsonrpc", "2.0"}, {"id", 7},
                        {"result", Value::object({{"content", Value::list({text})}})}});
}

// One Draw's result document in the details file: 60 line levels and 15 levels with four marks.
Value draw_record(int pane, const std::string& scope) {
  std::string explanation;
  for (int i = 0; i < 6; ++i)
    explanation += "The prior session’s high at $52.40 held as resistance twice this week. ";
  Value levels = Value::list();
  for (int i = 0; i < 60; ++i) {
    const std::string id = "p" + std::to_string(pane) + "-line-" + std::to_string(i);
    const double price = 40.0 + i * 0.13;
    levels.push_back(Value::object(
        {{"price", price},
         {"time", 1797345000},
         {"kind", "previous_high"},
         {"label_sources", Value::list({Value::object({{"kind", "previous_high"}, {"price", price}, {"time", Value()}})})},
         {"label", "Prev high"},
         {"color", "#f23645"},
         {"linestyle", 2},
         {"drawing_theme", "dark"},
         {"explanation", explanation},
         {"entity_ids", Value::list({id})},
         {"entity_id", id}}));
  }
  for (int i = 0; i < 15; ++i) {
    Value marks = Value::list();
    Value ids = Value::list();
    for (int m = 0; m < 4; ++m) {
      const std::string id = "p" + std::to_string(pane) + "-mark-" + std::to_string(i) + "-" + std::to_string(m);
      marks.push_back(Value::object({{"shape", m == 3 ? "horizontal_line" : "text"},
                                     {"point", chart_point(1797345000.0 + m * 60, 30.0 + i * 0.07)},
                                     {"text", m == 3 ? "Hold" : std::to_string(m + 1)},
                                     {"overrides", "{\"color\": \"#089981\"}"},
                                     {"entity_id", id}}));
      ids.push_back(id);
    }
    levels.push_back(Value::object({{"price", 30.0 + i * 0.07},
                                    {"kind", "support_zone"},
                                    {"zone_low", 29.95 + i * 0.07},
                                    {"zone_high", 30.05 + i * 0.07},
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
                        {"drawn_at", 1797353097.25 + pane},
                        {"enabled_types", Value::list({"previous_high", "support_zone"})},
                        {"availability", Value::object()},
                        {"drawing_theme", "dark"}});
}

// The details file with 91 chart panes: about 8 MB with indent 2.
Value details_document() {
  Value details = Value::object();
  for (int pane = 0; pane < 91; ++pane) {
    const std::string scope = "https://www.tradingview.com/chart/ACME1/|NASDAQ:ACME|pane:chart-" + std::to_string(pane);
    details.set(scope, draw_record(pane, scope));
  }
  return details;
}

nlohmann::ordered_json to_nlohmann(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return v.as_bool();
    case Value::Type::Int: return v.as_int();
    case Value::Type::Float: return v.as_float();
    case Value::Type::String: return std::string(v.as_string());
    case Value::Type::List: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const Value& item : v.as_list()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Type::Object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (const auto& [key, item] : v.as_object()) out[std::string(key)] = to_nlohmann(item);
      return out;
    }
  }
  return nullptr;
}

enum Document { kDailyBars, kMinuteBars, kMcpReply, kDetails };

const Value& document(int which) {
  static const Value documents[] = {daily_bars_document(), minute_bars_document(), mcp_reply_document(),
                                    details_document()};
  return documents[which];
}

// Arguments: the document, the layout, and the writer (0 ours, 1 nlohmann's dump); the two writers
// alternate so both see the same machine load.
void BM_JsonWriter(benchmark::State& state) {
  const Value& doc = document(static_cast<int>(state.range(0)));
  const auto layout = static_cast<JsonLayout>(state.range(1));
  const bool nlohmann = state.range(2) == 1;
  const nlohmann::ordered_json other = nlohmann ? to_nlohmann(doc) : nlohmann::ordered_json();
  const int indent = layout == JsonLayout::Indent2 ? 2 : -1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = nlohmann ? other.dump(indent, ' ', true) : to_json(doc, {layout, true, false});
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonWriter)->Apply([](benchmark::internal::Benchmark* b) {
  b->ArgNames({"doc", "layout", "nlohmann"});
  for (int doc : {kDailyBars, kMinuteBars, kMcpReply, kDetails})
    for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Indent2})
      for (int writer : {0, 1}) b->Args({doc, static_cast<int>(layout), writer});
});

}  // namespace
}  // namespace qv
