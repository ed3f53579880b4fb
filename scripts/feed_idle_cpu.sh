#!/usr/bin/env bash
# The idle feed's own CPU: starts the simulated desktop (its default scenario, with the given number
# of extra drawings on the chart), runs `corvalt level_inspector --watch` against it for SECONDS
# (default 60) after its first line, and reports the CPU time of the feed process (and, apart, of
# its MCP server child) from /proc/<pid>/stat as a share of one core.
#
#   scripts/feed_idle_cpu.sh [SECONDS] [DRAWINGS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
seconds=${1:-60}
drawings=${2:-0}
corvalt="$build/worker/entry/corvalt"
work=$(mktemp -d)
desktop_pid=""
feed_pid=""
cleanup() {
  [ -n "$feed_pid" ] && kill "$feed_pid" 2>/dev/null || true
  [ -n "$desktop_pid" ] && kill "$desktop_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

node "$root/sim/desktop/src/main.js" --remote-debugging-address=127.0.0.1 --remote-debugging-port=0 \
  2>"$work/desktop.err" >/dev/null &
desktop_pid=$!
port=""
for _ in $(seq 1 300); do
  port=$(sed -n 's|.*DevTools listening on ws://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/desktop.err" | head -n1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the simulated desktop did not start" >&2; exit 1; }
for i in $(seq 1 "$drawings"); do
  curl -s -o /dev/null -X POST "http://127.0.0.1:$port/sim/drawings" -H 'Content-Type: application/json' \
    -d "{\"shape\": \"horizontal_line\", \"points\": [{\"time\": 1797345000, \"price\": $((20 + i))}], \"text\": \"[Quorvane] Prev high\"}"
done

mkdir -p "$work/state"
TARNWICK_MCP_ROOT="$root/sim/mcp-server" TARNWICK_STATE_DIR="$work/state" TV_CDP_HOST=127.0.0.1 \
  TV_CDP_PORT="$port" "$corvalt" level_inspector --watch >"$work/feed.out" 2>"$work/feed.err" &
feed_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/feed.out" ] && break
  sleep 0.1
done
[ -s "$work/feed.out" ] || { echo "the feed wrote no line" >&2; exit 1; }
server_pid=$(awk -v p="$feed_pid" '{ if ($4 == p) print FILENAME }' /proc/[0-9]*/stat 2>/dev/null |
             sed -n 's|/proc/\([0-9]*\)/stat|\1|p' | head -n1)

ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
feed_start=$(ticks "$feed_pid"); server_start=$(ticks "$server_pid")
start=$(date +%s.%N)
sleep "$seconds"
feed_end=$(ticks "$feed_pid"); server_end=$(ticks "$server_pid")
end=$(date +%s.%N)
lines=$(wc -l <"$work/feed.out")
awk -v f=$((feed_end - feed_start)) -v s=$((server_end - server_start)) -v hz="$hz" \
    -v t0="$start" -v t1="$end" -v lines="$lines" -v d="$drawings" 'BEGIN {
  wall = t1 - t0
  printf "feed idle over %.1f s with %d extra drawings: worker %.3f%% of a core (%.2f s CPU), MCP server child %.3f%%; %d lines written\n",
         wall, d, 100 * f / hz / wall, f / hz, 100 * s / hz / wall, lines
}'
