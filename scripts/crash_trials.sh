#!/usr/bin/env bash
# Kills Draws of `corvalt quorvane` with SIGKILL against the simulated desktop, two ways:
#  - at random moments of a replacing Draw (50 by default; three in four within its drawing and
#    replacing phase, the rest anywhere);
#  - while a page call is in flight (the page runs it, the answer never reaches the worker), at
#    every other evaluation of a replacing Draw (six shards, run one after another).
# After each kill every state file must parse, the killed worker's MCP server must end, and a Clear
# must leave none of the system's drawings on the page. CI runs the same tests with a few random
# trials.
#
#   ./scripts/crash_trials.sh [TRIALS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
cmake --build "$build" --target draw_e2e_tests >/dev/null
QUORVANE_CRASH_TRIALS=${1:-50} exec "$build/tests/draw_e2e_tests" \
  --gtest_filter='DrawCrash.*:*DrawCrashInFlight*'
