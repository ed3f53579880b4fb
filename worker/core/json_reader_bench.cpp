// The JSON reader against its peers on the worker's documents, in one run: the reader (building
// Values), RapidJSON in full-precision mode building its DOM, and nlohmann/json's json::parse.
// Compare the bytes_per_second of one document across the three.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "worker/core/json_bench_documents.h"
#include "worker/core/json_reader.h"

namespace qv {
namespace {

const std::vector<testing_support::BenchDocument>& documents() {
  static const std::vector<testing_support::BenchDocument> docs = testing_support::bench_documents();
  return docs;
}

template <class Read>
void read_benchmark(benchmark::State& state, const std::string& text, Read read) {
  for (auto _ : state) read(text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}

const bool registered = [] {
  for (const auto& doc : documents()) {
    const std::string& text = doc.text;
    benchmark::RegisterBenchmark((std::string("BM_JsonRead/") + doc.name + "/ours").c_str(), [&text](benchmark::State& s) {
      read_benchmark(s, text, [](const std::string& t) {
        Value v = parse_json(t);
        benchmark::DoNotOptimize(v);
      });
    });
    benchmark::RegisterBenchmark((std::string("BM_JsonRead/") + doc.name + "/rapidjson").c_str(), [&text](benchmark::State& s) {
      read_benchmark(s, text, [](const std::string& t) {
        rapidjson::Document d;
        d.Parse<rapidjson::kParseFullPrecisionFlag>(t.data(), t.size());
        if (d.HasParseError()) throw std::runtime_error("RapidJSON refused the document");
        benchmark::DoNotOptimize(d);
      });
    });
    benchmark::RegisterBenchmark((std::string("BM_JsonRead/") + doc.name + "/nlohmann").c_str(), [&text](benchmark::State& s) {
      read_benchmark(s, text, [](const std::string& t) {
        nlohmann::json j = nlohmann::json::parse(t);
        benchmark::DoNotOptimize(j);
      });
    });
  }
  return true;
}();

}  // namespace
}  // namespace qv
