// Cost of writing JSON text against nlohmann/json's dump on the four documents the worker writes
// most: a chart read of 500 daily bars, a chart read of 960 one-minute bars, the MCP server's
// reply line of a feed poll, and a details file of about 8 MB. The same document is built once as a
// Value and once as an nlohmann::ordered_json (same key order), and each is written compact
// (dump()) and with indent 2 (dump(2)), ASCII only, in one run so the two can be compared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "worker/core/json.h"
#include "worker/core/testdata/daily_walk.h"
#include "worker/core/testdata/feed_records.h"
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

constexpr const char* kChartUrl = "https://www.tradingview.com/chart/ACME1/";

std::string scope_of(int pane) {
  return std::string(kChartUrl) + "|NASDAQ:ACME|pane:chart-" + std::to_string(pane);
}

// The MCP server's reply line to the feed's page read: the 200 drawings of a pane.
Value mcp_reply_document() {
  return testing_support::page_read_reply(testing_support::draw_record(0, scope_of(0)), kChartUrl);
}

// The details file with 40 chart panes: about 8 MB with indent 2.
Value details_document() {
  Value details = Value::object();
  for (int pane = 0; pane < 40; ++pane)
    details.set(scope_of(pane), testing_support::draw_record(pane, scope_of(pane)));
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
