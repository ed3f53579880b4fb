#!/usr/bin/env bash
# Kills a full Draw of `corvalt quorvane` with SIGKILL at random moments (50 by default) against the
# simulated desktop; after each kill every state file must parse and a Clear must leave none of the
# system's drawings on the page. CI runs the same test with a few trials.
#
#   ./scripts/crash_trials.sh [TRIALS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
cmake --build "$build" --target draw_e2e_tests >/dev/null
QUORVANE_CRASH_TRIALS=${1:-50} exec "$build/tests/draw_e2e_tests" --gtest_filter='DrawCrash.*'
