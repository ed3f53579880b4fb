// One feed poll's own work with 200 drawings on the chart and 200 stored scopes in the details
// file: decoding the page's answer line, the inspection (state files, notices, legacy
// explanations, selection) and the one-line document. With the state files unchanged since the
// last poll (the feed's steady state) and, for comparison, read and parsed on every poll.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/testdata/feed_records.h"
#include "worker/feed/level_inspector.h"

namespace qv {
namespace {

constexpr const char* kUrl = "https://www.tradingview.com/chart/ACME1/";

std::string scope_of(int pane) {
  return std::string(kUrl) + "|NASDAQ:ACME|pane:chart-" + std::to_string(pane);
}

Value record(int pane) { return testing_support::draw_record(pane, scope_of(pane)); }

// The MCP server's answer line for the snapshot of pane 0: every recorded drawing, two of them moved.
std::string page_answer_line() { return json_line(testing_support::page_read_reply(record(0), kUrl)); }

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
