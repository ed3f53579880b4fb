#!/usr/bin/env bash
# Sets up and builds everything, then:
#   ./scripts/run.sh [--keep] [--theme dark|light]   the demo: a Draw on the simulated chart, its
#                                                   levels, a picture of the chart, then a Clear
#   ./scripts/run.sh panel                           the panel against the simulated desktop
#   ./scripts/run.sh <command word> ...              corvalt with these arguments, unchanged
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh" >&2
export QUORVANE_BUILD_DIR=$build
if [ $# -eq 0 ] || [[ $1 == --* ]]; then
  exec node "$root/scripts/demo.js" "$@"
fi
if [ "$1" = panel ]; then
  shift
  exec node "$root/scripts/demo.js" --panel "$@"
fi
exec "$build/worker/entry/corvalt" "$@"
