// Reading one long line from a child, as the MCP client reads a large reply: the reader's CPU
// must grow with the line's length, not with its square. The child writes `n` MiB without a line
// feed and ends, so the whole output is one line.
//
//   ./build/worker/core/core_bench --benchmark_filter=LongLine
// Compare the CPU column of the 10 and 40 MiB rows (same run): linear reading gives about 4x.
#include <benchmark/benchmark.h>

#include <string>

#include "worker/core/process.h"

namespace qv {
namespace {

void BM_LongLine(benchmark::State& state) {
  const std::int64_t bytes = state.range(0) << 20;
  for (auto _ : state) {
    ProcessOptions options;
    options.argv = {"head", "-c", std::to_string(bytes), "/dev/zero"};
    options.stdin_mode = Stream::discard;
    Process child(options);
    const LineReader::Result line = child.read_line();
    if (line.status != LineReader::Status::line || line.text.size() != static_cast<size_t>(bytes))
      state.SkipWithError("the line did not arrive whole");
    child.wait();
    benchmark::DoNotOptimize(line.text.data());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_LongLine)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
