#!/usr/bin/env bash
# The idle feed's own CPU: starts the simulated desktop (its default scenario, with the given number
# of extra drawings on the chart), runs `corvalt level_inspector --watch` against it for SECONDS
# (default 60) after its first line, and reports the CPU time of the feed process (and, apart, of
# its MCP server child) from /proc/<pid>/stat as a share of one core, and the feed's own CPU per
# poll: its on-CPU time in nanoseconds (/proc/<pid>/schedstat) over the snapshot evaluations the
# desktop's journal counted in the same window.
#
#   scripts/feed_idle_cpu.sh [SECONDS] [DRAWINGS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
seconds=${1:-60}
drawings=${2:-0}
corvalt=${QUORVANE_CORVALT:-$build/worker/entry/corvalt}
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
# A process that ends while awk walks /proc makes awk fail; only the feed's child matters here.
server_pid=$(awk -v p="$feed_pid" '{ if ($4 == p) print FILENAME }' /proc/[0-9]*/stat 2>/dev/null |
             sed -n 's|/proc/\([0-9]*\)/stat|\1|p' | head -n1 || true)
[ -n "$server_pid" ] || { echo "the feed's MCP server child was not found" >&2; exit 1; }

ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# Nanoseconds on the CPU: ticks are too coarse for a poll that costs about a millisecond.
cpu_ns() { awk '{ print $1 }' "/proc/$1/schedstat"; }
journal_seq() {
  curl -s "http://127.0.0.1:$port/sim/journal?since=$1" | node -e '
    let text = ""; process.stdin.on("data", (c) => (text += c)).on("end", () => {
      const j = JSON.parse(text);
      const polls = j.entries.filter((e) => e.expression.includes("visibleSnapshot")).length;
      console.log(j.next_seq + " " + polls);
    });'
}
hz=$(getconf CLK_TCK)
read -r seq_start _ < <(journal_seq 1000000000)
feed_start=$(ticks "$feed_pid"); server_start=$(ticks "$server_pid"); ns_start=$(cpu_ns "$feed_pid")
start=$(date +%s.%N)
sleep "$seconds"
feed_end=$(ticks "$feed_pid"); server_end=$(ticks "$server_pid"); ns_end=$(cpu_ns "$feed_pid")
end=$(date +%s.%N)
read -r _ polls < <(journal_seq "$seq_start")
lines=$(wc -l <"$work/feed.out")
awk -v f=$((feed_end - feed_start)) -v s=$((server_end - server_start)) -v hz="$hz" \
    -v t0="$start" -v t1="$end" -v lines="$lines" -v d="$drawings" \
    -v ns=$((ns_end - ns_start)) -v polls="$polls" 'BEGIN {
  wall = t1 - t0
  printf "feed idle over %.1f s with %d extra drawings: worker %.3f%% of a core (%.2f s CPU), MCP server child %.3f%%; %d lines written\n",
         wall, d, 100 * f / hz / wall, f / hz, 100 * s / hz / wall, lines
  if (polls > 0)
    printf "feed CPU per poll: %.3f ms over %d polls (%.3f s on the CPU)\n", ns / 1e6 / polls, polls, ns / 1e9
  else
    print "feed CPU per poll: no poll was counted"
}'
