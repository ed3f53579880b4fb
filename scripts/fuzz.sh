#!/usr/bin/env bash
# Builds the libFuzzer programs of fuzz/ with clang in a build folder of their own and runs each for
# a fixed time from its seed corpus in fuzz/corpus/<name>/ (copied, so the tree's corpus stays as it
# is). Prints one line of figures per program; a crash, a failed check, a leak or a sanitizer report
# fails the script, and the input that caused it is kept in the build folder's artifacts/<name>/.
#
#   scripts/fuzz.sh [name...]     (default: every program; QUORVANE_FUZZ_SECONDS per program, 25)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${QUORVANE_FUZZ_SECONDS:-25}
jobs=${QUORVANE_JOBS:-$(nproc)}
names=("$@")
((${#names[@]})) || names=(json_reader json_differential py_numbers mcp_reply entry_args)

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for name in "${names[@]}"; do targets+=("fuzz_$name"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
for name in "${names[@]}"; do
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  log=$build/logs/$name.log
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp "$root/fuzz/corpus/$name/"* "$corpus/"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
           -print_final_stats=1 -artifact_prefix="$artifacts/")
  case $name in json_reader | json_differential | mcp_reply) options+=(-dict="$root/fuzz/json.dict") ;; esac
  status=0
  "$build/fuzz_$name" "${options[@]}" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1 || true)
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -n 1 || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  units=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$last")
  if [ "$status" -eq 0 ]; then
    echo "fuzz $name: passed, ${runs:-?} runs in ${seconds} s (${rate:-?}/s), coverage ${cov:-?} edges, ${ft:-?} features, corpus ${units:-?} inputs"
  else
    failed=$((failed + 1))
    echo "fuzz $name: FAILED (status $status) after ${runs:-?} runs; log $log, inputs in $artifacts"
    grep -E 'fuzz check failed|^input:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|terminate called|SUMMARY' "$log" | head -n 20 || true
  fi
done
echo "fuzz: $((${#names[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
