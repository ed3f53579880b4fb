#!/usr/bin/env bash
# Builds the worker's tests with AddressSanitizer and UndefinedBehaviorSanitizer in a build folder of
# their own and runs them through CTest. Any report of either sanitizer fails the test it occurs in.
# The stand-ins' Node tests are left out (nothing of them is instrumented) and so are benchmarks;
# -O1 keeps the instrumented build and run within CI's time on a small machine. Extra arguments go
# to ctest. Expects the packages of scripts/setup.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_SANITIZE_BUILD_DIR:-$root/build-sanitize}
jobs=${QUORVANE_JOBS:-$(nproc)}

# No maybe-uninitialized warnings here: at -O1 with the sanitizers' instrumentation GCC 12 reports
# them inside libstdc++'s <regex> (std::function moves in its automaton), which the optimised build
# does not; that build keeps the warning for our own code.
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all -Wno-maybe-uninitialized"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="$flags" -DQUORVANE_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

# A sanitizer report ends the process with a failing status; leaks count as failures too, except
# the system libraries' own listed in lsan.supp. No strict string checks: Qt's xcb platform (the
# Xvfb panel tests) rightly hands strndup buffers without a terminating NUL, which they would report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$jobs" -LE '^sim$' "$@"
