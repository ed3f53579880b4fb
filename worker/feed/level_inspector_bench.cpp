// One feed poll's own work with 200 drawings on the chart and 200 stored scopes in the details
// file: decoding the page's answer line, the inspection (state files, notices, legacy
// explanations, selection) and the one-line document. With the state files unchanged since the
// last poll (the feed's steady state) and, for comparison, read and parsed on every poll.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/feed/level_inspector.h"

namespace qv {
namespace {

constexpr const char* kUrl = "https://www.tradingview.com/chart/ACME1/";

Value point(double time, double price) { return Value::object({{"time", time}, {"price", price}}); }

std::string scope_of(int pane) {
  return std::string(kUrl) + "|NASDAQ:ACME|pane:chart-" + std::to_string(pane);
}

// A Draw record of 100 line levels and 25 levels with four marks each: 200 drawings.
Value record(int pane) {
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
                                     {"point", point(1797345000.0 + m * 60, 30.0 + i * 0.1)},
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
                        {"scope", scope_of(pane)},
                        {"levels", levels},
                        {"reference", Value::object({{"price", 45.0}, {"time", 1797353097}, {"source", "last_price"}})},
                        {"drawn_at", 1797353097.25},
                        {"enabled_types", Value::list({"previous_high", "support_zone"})},
                        {"availability", Value::object()},
                        {"drawing_theme", "dark"}});
}

// The MCP server's answer line for the snapshot of pane 0: every recorded drawing, two of them moved.
std::string page_answer_line() {
  Value shapes = Value::list();
  const Value rec = record(0);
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
      shapes.push_back(Value::object({{"id", level.at("entity_id")}, {"price", price}, {"points", Value::list({point(1797345000.0, price)})},
                                      {"text", "Prev high"}, {"color", "#f23645"}, {"linestyle", 2}, {"linewidth", 1}}));
    }
  }
  const Value page = Value::object({{"symbol", "NASDAQ:ACME"}, {"url", kUrl}, {"pane", Value::object({{"pane_id", "chart-0"}})},
                                    {"selected_ids", Value::list({"p0-line-3"})}, {"shapes", shapes}});
  const Value payload = Value::object({{"success", true}, {"result", page}});
  const Value reply = Value::object({{"jsonrpc", "2.0"}, {"id", 7},
      {"result", Value::object({{"content", Value::list({Value::object({{"type", "text"}, {"text", json_line(payload)}})})}})}});
  return json_line(reply);
}

struct Fixture {
  Fixture() {
    Value details = Value::object();
    for (int pane = 0; pane < 200; ++pane) details.set(scope_of(pane), record(pane));
    std::ofstream(dir.path() / "level-details.json") << json_document(details);
    Value owned = Value::object();
    for (int pane = 0; pane < 200; ++pane) {
      Value ids = Value::list();
      const Value rec = record(pane);
      for (const Value& level : rec.at("levels").as_list())
        for (const Value& id : level.at("entity_ids").as_list()) ids.push_back(id);
      owned.set(scope_of(pane), ids);
    }
    std::ofstream(dir.path() / ".quorvane-owned.json") << json_document(owned);
    paths = {dir.path() / "level-details.json", dir.path() / ".quorvane-owned.json"};
    answer = page_answer_line();
  }
  TemporaryDirectory dir;
  InspectPaths paths;
  std::string answer;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The page answer as the MCP client decodes it: the reply line, then its text item.
Value decode(const std::string& line) {
  const Value reply = parse_json(line);
  const Value result = reply.at("result");
  const Value content = result.at("content");
  const Value payload = parse_json(content.at(std::size_t{0}).at("text").as_string());
  return payload.at("result");
}

void BM_FeedPoll(benchmark::State& state) {
  Fixture& f = fixture();
  FeedDocuments documents(f.paths);
  documents.line(decode(f.answer), Value("TARGET"));  // what the previous poll saw
  for (auto _ : state) {
    const Value page = decode(f.answer);
    benchmark::DoNotOptimize(documents.line(page, Value("TARGET")));
  }
}

// Every poll finds the chart changed (two snapshots in turn): the whole inspection and the line.
void BM_FeedPollChartChanged(benchmark::State& state) {
  Fixture& f = fixture();
  FeedDocuments documents(f.paths);
  std::string other = f.answer;
  other.replace(other.find("p0-line-3"), 9, "p0-line-4");  // another selected drawing
  documents.line(decode(other), Value("TARGET"));  // the state files as the previous poll read them
  bool flip = false;
  for (auto _ : state) {
    const Value page = decode(flip ? other : f.answer);
    flip = !flip;
    benchmark::DoNotOptimize(documents.line(page, Value("TARGET")));
  }
}
BENCHMARK(BM_FeedPoll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FeedPollChartChanged)->Unit(benchmark::kMicrosecond);

void BM_FeedPollStateFilesParsed(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const Value page = decode(f.answer);
    const Value document = panel_snapshot(page, f.paths);
    benchmark::DoNotOptimize(feed_line(document));
  }
}
BENCHMARK(BM_FeedPollStateFilesParsed)->Unit(benchmark::kMillisecond);

// The poll's three parts apart.
void BM_PartDecode(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(decode(f.answer));
}
BENCHMARK(BM_PartDecode)->Unit(benchmark::kMicrosecond);

void BM_PartInspect(benchmark::State& state) {
  Fixture& f = fixture();
  StateFileCache cache;
  const Value page = decode(f.answer);
  panel_snapshot(page, f.paths, &cache);
  for (auto _ : state) benchmark::DoNotOptimize(panel_snapshot(page, f.paths, &cache));
}
BENCHMARK(BM_PartInspect)->Unit(benchmark::kMicrosecond);

void BM_PartLine(benchmark::State& state) {
  Fixture& f = fixture();
  StateFileCache cache;
  const Value document = panel_snapshot(decode(f.answer), f.paths, &cache);
  for (auto _ : state) benchmark::DoNotOptimize(feed_line(document));
  state.counters["line_bytes"] = static_cast<double>(feed_line(document).size());
}
BENCHMARK(BM_PartLine)->Unit(benchmark::kMicrosecond);

// The two state files' sizes, for reading the figures above.
void BM_StateFileBytes(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.answer.size());
  state.counters["details_bytes"] = static_cast<double>(fs::file_size(*f.paths.details_path));
  state.counters["owned_bytes"] = static_cast<double>(fs::file_size(*f.paths.ownership_path));
  state.counters["page_answer_bytes"] = static_cast<double>(f.answer.size());
}
BENCHMARK(BM_StateFileBytes)->Iterations(1);

}  // namespace
}  // namespace qv
