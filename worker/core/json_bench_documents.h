// The JSON texts the worker's reader and writer benchmarks measure, generated deterministically
// (the same bytes on every run): a chart read of 500 daily bars, one of 960 one-minute bars, an
// MCP reply line of the feed (the page's answer as escaped text inside the reply) and a large
// details-like document written with indent 2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "worker/core/json.h"
#include "worker/core/testdata/daily_walk.h"
#include "worker/core/value.h"

namespace qv::testing_support {

struct BenchDocument {
  const char* name;
  Value value;       // the document as the worker holds it
  JsonLayout layout;  // the layout it travels in
  bool ensure_ascii;
  std::string text;  // the document written in that layout
};

// The answer of a chart read of 500 daily bars (about 53 KB on one line).
inline Value daily_bars_document() {
  return Value::object({{"success", true}, {"symbol", "NASDAQ:AAPL"}, {"resolution", "1D"},
                        {"bar_count", 500}, {"bars", daily_walk_bars(500, 12345)}});
}

// The answer of a chart read of 960 one-minute bars (about 97 KB on one line): two sessions with
// extended hours, prices in cents, volumes as integers.
inline Value minute_bars_document() {
  std::uint32_t state = 977;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  long long close = 18723;
  Value bars = Value::list();
  for (int i = 0; i < 960; ++i) {
    const long long open = close + static_cast<long long>(next() % 21) - 10;
    close = std::max(100LL, open + static_cast<long long>(next() % 31) - 15);
    const long long high = std::max(open, close) + static_cast<long long>(next() % 9);
    const long long low = std::min(open, close) - static_cast<long long>(next() % 9);
    bars.push_back(Value::object({{"time", 1765893600 + static_cast<long long>(i) * 60},
                                  {"open", open / 100.0},
                                  {"high", high / 100.0},
                                  {"low", low / 100.0},
                                  {"close", close / 100.0},
                                  {"volume", static_cast<long long>(1000 + next() % 250000)}}));
  }
  return Value::object({{"success", true}, {"symbol", "NYSE:DUNE"}, {"resolution", "1"},
                        {"bar_count", 960}, {"bars", bars}});
}

// One reply line of the MCP server to the feed's page call (about 37 KB): the page's answer, the
// chart's drawings and quote, travels as one escaped text inside the JSON-RPC reply.
inline Value feed_reply_document() {
  Value drawings = Value::list();
  for (int i = 0; i < 120; ++i) {
    const double price = 180.0 + i * 0.37;
    const bool own = i % 3 != 0;
    drawings.push_back(Value::object(
        {{"id", "d" + std::to_string(100000 + i * 7)},
         {"name", "horizontal_line"},
         {"points", Value::list({Value::object({{"time", 1765893600 + i * 60}, {"price", price}})})},
         {"text", own ? "Prior-session high · 187.23 – tested twice" : "my line ’" + std::to_string(i) + "’"},
         {"properties", Value::object({{"linecolor", own ? "#2962ff" : "#f7525f"},
                                       {"linewidth", 2},
                                       {"linestyle", i % 2},
                                       {"showLabel", true},
                                       {"horzLabelsAlign", "right"}})}}));
  }
  const Value answer = Value::object(
      {{"success", true},
       {"result", Value::object({{"symbol", "NYSE:DUNE"},
                                 {"resolution", "5"},
                                 {"quote", Value::object({{"last", 187.23}, {"bid", 187.22}, {"ask", 187.24},
                                                          {"time", 1765897200.25}})},
                                 {"drawings", drawings}})}});
  return Value::object(
      {{"jsonrpc", "2.0"},
       {"id", 57},
       {"result",
        Value::object({{"content", Value::list({Value::object({{"type", "text"}, {"text", json_line(answer)}})})}})}});
}

// A details-like document of about 8 MB (indent 2): levels with their explanations (texts with
// typographic characters), touches, zones and scores.
inline Value details_document() {
  std::uint32_t state = 4242;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  const char* const sentences[] = {
      "The prior session’s high at 187.23 held twice this morning – sellers stepped in each time.",
      "Price gapped up 1.8 % at the open · the gap from 183.40 to 184.75 is still open.",
      "A whole-dollar level: round numbers draw resting orders × 3 touches since Monday…",
      "Daily resistance zone built from 4 reactions over 3 months; the last rejection was sharp.",
  };
  Value levels = Value::list();
  for (int i = 0; i < 4200; ++i) {
    Value touches = Value::list();
    for (int k = 0; k < 12; ++k)
      touches.push_back(Value::object({{"time", 1700000000 + static_cast<long long>(next() % 50000000)},
                                       {"price", (18000 + static_cast<long long>(next() % 2000)) / 100.0},
                                       {"kind", k % 2 ? "rejection" : "test"}}));
    std::string explanation;
    for (int k = 0; k < 3; ++k) (explanation += explanation.empty() ? "" : " ") += sentences[next() % 4];
    const double price = (17000 + static_cast<long long>(next() % 4000)) / 100.0;
    levels.push_back(Value::object({{"id", "level:" + std::to_string(i)},
                                    {"kind", i % 2 ? "support" : "resistance"},
                                    {"price", price},
                                    {"label", "R" + std::to_string(i % 9) + " · " + std::to_string(price)},
                                    {"explanation", explanation},
                                    {"zone", Value::object({{"low", price - 0.35}, {"high", price + 0.35}})},
                                    {"score", static_cast<double>(next() % 1000) / 7.0},
                                    {"touch_count", 12},
                                    {"touches", touches},
                                    {"visible", i % 5 != 0},
                                    {"note", Value()}}));
  }
  return Value::object({{"symbol", "NYSE:DUNE"}, {"generated_at", "2026-12-15T15:30:00-05:00"},
                        {"levels", levels}});
}

// The four documents in their travelling layouts.
inline std::vector<BenchDocument> bench_documents() {
  std::vector<BenchDocument> docs;
  const auto add = [&docs](const char* name, Value value, JsonLayout layout, bool ascii) {
    std::string text = to_json(value, {layout, ascii, false});
    docs.push_back({name, std::move(value), layout, ascii, std::move(text)});
  };
  add("daily_bars_500", daily_bars_document(), JsonLayout::OneLine, true);
  add("minute_bars_960", minute_bars_document(), JsonLayout::OneLine, true);
  add("feed_reply", feed_reply_document(), JsonLayout::OneLine, true);
  add("details_8mb", details_document(), JsonLayout::Indent2, true);
  return docs;
}

}  // namespace qv::testing_support
