#!/usr/bin/env bash
# Sets up and builds everything, then runs every test through CTest: the worker's tests and the
# stand-ins' Node tests (and the end-to-end tests in tests/ once that folder exists).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
