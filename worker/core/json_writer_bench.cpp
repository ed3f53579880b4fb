// The JSON writer against nlohmann/json's dump on the worker's documents
// (json_bench_documents.h), in one run: each document written compact (dump()) and with indent 2
// (dump(2)), ASCII only, by both writers one after the other so both see the same machine load,
// and once on one line (", " and ": ", which dump has no form for) by ours alone. Compare the
// bytes_per_second of one document and layout across the two.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "worker/core/json.h"
#include "worker/core/json_bench_documents.h"

namespace qv {
namespace {

const std::vector<testing_support::BenchDocument>& documents() {
  static const std::vector<testing_support::BenchDocument> docs = testing_support::bench_documents();
  return docs;
}

template <class Write>
void write_benchmark(benchmark::State& state, Write write) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

const bool registered = [] {
  const struct {
    const char* name;
    JsonLayout layout;
    int indent;  // dump's indent for the same layout; 0 when dump has none
  } layouts[] = {{"compact", JsonLayout::Compact, -1}, {"indent2", JsonLayout::Indent2, 2},
                 {"one_line", JsonLayout::OneLine, 0}};
  for (const auto& doc : documents()) {
    for (const auto& layout : layouts) {
      const std::string name = std::string("BM_JsonWrite/") + doc.name + "/" + layout.name;
      const Value& value = doc.value;
      const JsonLayout form = layout.layout;
      benchmark::RegisterBenchmark((name + "/ours").c_str(), [&value, form](benchmark::State& s) {
        write_benchmark(s, [&] { return to_json(value, {form, true, false}); });
      });
      if (layout.indent == 0) continue;
      const int indent = layout.indent;
      const std::string& text = doc.text;
      benchmark::RegisterBenchmark((name + "/nlohmann").c_str(), [&text, indent](benchmark::State& s) {
        // The same document with the same key order: read from our text once, outside the timing.
        const nlohmann::ordered_json other = nlohmann::ordered_json::parse(text);
        write_benchmark(s, [&] { return other.dump(indent, ' ', true); });
      });
    }
  }
  return true;
}();

}  // namespace
}  // namespace qv
