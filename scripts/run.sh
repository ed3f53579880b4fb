#!/usr/bin/env bash
# Runs the demo, the panel or the worker, after setting up and building only what that needs
# (scripts/setup.sh with a log); ./scripts/run.sh --help says how.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}

usage() {
  cat <<'EOF'
Usage: ./scripts/run.sh [DEMO OPTION...]
       ./scripts/run.sh panel
       ./scripts/run.sh COMMAND [ARGUMENT...]

Without a command: the demo. A Draw of the default categories on the simulated TradingView
Desktop through the real worker, the drawn levels with what each explanation adds, the categories
that drew nothing with the Draw's reason, a picture of the chart, then a Clear.
  --keep             leave the drawings on the chart (no Clear)
  --theme dark|light draw for a dark (default) or a light chart
  --scenario FILE    another scenario (default sim/desktop/scenarios/dune-afternoon.json)
  --out PNG          where to save the picture (default build/demo/quorvane-demo.png)

panel: the panel app against the simulated desktop, until the panel is closed. It needs a
display (DISPLAY or WAYLAND_DISPLAY); it ends with the panel's exit status.

COMMAND: a command word of the worker corvalt (quorvane, level_inspector, level_theme); every
argument goes to corvalt unchanged. ./scripts/run.sh quorvane -h lists the options of quorvane.

The first run installs the Debian and npm packages it needs and builds the worker (and the panel
for panel), with its full output in build/setup.log. ./scripts/test.sh builds and runs everything.
EOF
}

mode=worker
if [ $# -eq 0 ] || [[ $1 == -* ]]; then
  mode=demo
  for arg in "$@"; do
    if [ "$arg" = -h ] || [ "$arg" = --help ]; then
      usage
      exit 0
    fi
  done
elif [ "$1" = panel ]; then
  mode=panel
  shift
fi

targets=(corvalt)
if [ "$mode" = panel ]; then
  # Checked before the build: without a display the panel could only abort.
  if [ -z "${DISPLAY-}" ] && [ -z "${WAYLAND_DISPLAY-}" ] && [ -z "${QT_QPA_PLATFORM-}" ]; then
    echo "The panel needs a display: DISPLAY (or WAYLAND_DISPLAY) is not set; run it in a desktop session." >&2
    exit 1
  fi
  targets+=(Quorvane)
fi

"$root/scripts/setup.sh" --log "$build/setup.log" "${targets[@]}" >&2
export QUORVANE_BUILD_DIR=$build
case $mode in
  demo) exec node "$root/scripts/demo.js" "$@" ;;
  panel) exec node "$root/scripts/demo.js" --panel "$@" ;;
  worker) exec "$build/worker/entry/corvalt" "$@" ;;
esac
