#!/usr/bin/env bash
# Sets up and builds everything, then runs the worker from the source checkout. Arguments are
# passed to corvalt unchanged (the first is the command word).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh" >&2
exec "$build/worker/entry/corvalt" "$@"
