// Decoding one tool reply the size of the feed's page snapshot with 200 drawings: the one-pass
// decoder against the two-step decode (the reply read whole, then its payload text read again),
// and the JSON reader alone on the payload text, the floor of the one-pass decode.
//
//   ./build/worker/startup/startup_bench --benchmark_filter=Reply
#include <benchmark/benchmark.h>

#include "worker/core/json.h"
#include "worker/startup/mcp_reply.h"

namespace qv {
namespace {

// Builds one reply line shaped like a tools/call answer: a payload of 200 drawing objects is
// serialized with json_line and carried as the string "text" of the only content item of a
// JSON-RPC reply with id 7. Because the payload sits inside a string, every quote in it is escaped
// in the line, so the two-step decode must unescape the whole payload before reading it a second
// time.
std::string snapshot_reply() {
  Value drawings = Value::list();
  // Each drawing mixes strings, integers, doubles, a boolean, a nested list and a nested object,
  // so the payload exercises the reader's common value kinds.
  for (int i = 0; i < 200; ++i) {
    drawings.push_back(Value::object(
        {{"id", "d" + std::to_string(1000 + i)},
         {"name", "horizontal_line"},
         {"text", "[Quorvane] Prev high · " + std::to_string(20 + i) + ".00"},
         {"points", Value::list({Value::object({{"time", 1797345000}, {"price", 20.0 + i}})})},
         {"properties", Value::object({{"linecolor", "#ff9800"},
                                       {"textcolor", "#ff9800"},
                                       {"linewidth", 1},
                                       {"linestyle", 2},
                                       {"showPrice", true}})}}));
  }
  const Value payload = Value::object(
      {{"success", true},
       {"result", Value::object({{"url", "https://www.tradingview.com/chart/ACME1/"},
                                 {"symbol", "NASDAQ:ACME"},
                                 {"pane_id", "chart-0"},
                                 {"drawings", drawings}})}});
  const Value result = Value::object(
      {{"content", Value::list({Value::object({{"type", "text"}, {"text", json_line(payload)}})})}});
  // Every benchmark passes 7 as expected_id; any other id would make the decoders return nullopt
  // and time nothing useful.
  return json_line(Value::object({{"jsonrpc", "2.0"}, {"id", 7}, {"result", result}}));
}

// Times parse_json alone on the payload text, which is extracted once before the loop; bytes are
// still counted against the whole line, so the three rates compare directly.
void BM_ReplyPayloadReaderOnly(benchmark::State& state) {
  const std::string line = snapshot_reply();
  const std::optional<Value> result = decode_reply_line(line, 7);
  const Value content = result->at("content");
  const std::string payload(content.at(std::size_t{0}).at("text").as_string());
  for (auto _ : state) {
    Value value = parse_json(payload);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ReplyPayloadReaderOnly);

// Times decode_reply_line followed by decode_tool_payload: the whole reply is read into values,
// then the extracted text is parsed again.
void BM_ReplyTwoStep(benchmark::State& state) {
  const std::string line = snapshot_reply();
  for (auto _ : state) {
    std::optional<Value> result = decode_reply_line(line, 7);
    Value payload = decode_tool_payload("ui_evaluate", *result);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ReplyTwoStep);

// Times decode_tool_reply, which unescapes the payload string straight into one buffer and reads
// the short remainder of the reply on its own.
void BM_ReplyOnePass(benchmark::State& state) {
  const std::string line = snapshot_reply();
  for (auto _ : state) {
    std::optional<Value> payload = decode_tool_reply(line, 7, "ui_evaluate");
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ReplyOnePass);

}  // namespace
}  // namespace qv
