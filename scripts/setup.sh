#!/usr/bin/env bash
# Installs what Quorvane needs on a fresh Debian machine (Debian packages, the stand-ins' npm
# packages), configures the build folder once and builds. Safe to run again: packages already
# present are not fetched, and the build is incremental.
#
#   scripts/setup.sh                           everything: worker, panel, every test and benchmark
#   scripts/setup.sh [--log FILE] [TARGET...]  only these CMake targets and what they need
#
# Without --log every step prints its own output. With --log (what scripts/run.sh uses) the steps'
# output goes to FILE and the script prints one line per step that has work to do, with the time so
# far, and a progress line every minute of a long build; when there is nothing to do it prints
# nothing. A failing step shows the last lines of FILE.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}

log=
targets=()
while (($#)); do
  case $1 in
    --log)
      (($# >= 2)) || { echo "setup.sh: --log needs a file" >&2; exit 2; }
      log=$2
      shift 2
      ;;
    -*) echo "setup.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

# The log holds the output of this set-up only.
if [ -n "$log" ]; then
  mkdir -p "$(dirname "$log")"
  : >"$log"
fi
started=$SECONDS
said=
# Says which step starts. With a log: the first line names the log, and every line carries the time
# since set-up began.
step() {
  if [ -z "$log" ]; then
    echo "setup: $*"
    return
  fi
  if [ -z "$said" ]; then
    said=1
    echo "Setting up what this command needs; the full output goes to ${log#"$PWD"/}"
  fi
  local s=$((SECONDS - started))
  printf '  [%d:%02d] %s\n' $((s / 60)) $((s % 60)) "$*"
  echo "== $*" >>"$log"
}

# Runs one step's command: in the open, or with its output in the log, shown only when it fails.
run() {
  if [ -z "$log" ]; then
    "$@"
    return
  fi
  local status=0
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  ((status == 0)) || fail "$status"
}

fail() {
  echo "setup failed (status $1); the last lines of $log:"
  tail -n 25 "$log" | sed 's/^/  | /'
  exit "$1"
}

# Debian packages.
debian_packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  nlohmann-json3-dev libhowardhinnant-date-dev libdate-tz3 tzdata
  libssl-dev uuid-dev
  locales  # locale sources: the JSON reader's test compiles a decimal-comma locale of its own
  nodejs chromium
  clang libclang-rt-dev
  qt6-base-dev qt6-qpa-plugins xvfb xauth fonts-dejavu-core
  openbox libxcb1-dev  # the panel's window under a real window manager (panel.window_manager)
)
# The project's Node.js is whatever provides `node` and `npm`; Debian's npm package only when the
# machine has none (a NodeSource nodejs already carries npm and conflicts with Debian's).
command -v npm >/dev/null 2>&1 || debian_packages+=(npm)

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  step "installing ${missing[*]}"
  run "${sudo_cmd[@]}" apt-get update -qq
  run env DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages of the stand-ins, exactly as their lock files pin them.
npm_ci() { (cd "$1" && npm ci --no-audit --no-fund --loglevel=error); }
for dir in sim/desktop sim/mcp-server; do
  if [ -f "$root/$dir/package-lock.json" ]; then
    stamp="$root/$dir/node_modules/.quorvane-lock.sha256"
    want=$(sha256sum "$root/$dir/package-lock.json" | cut -d' ' -f1)
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
      step "npm packages of $dir"
      run npm_ci "$root/$dir"
      echo "$want" > "$stamp"
    fi
  fi
done

# Configured once; later, the build itself re-runs CMake when a CMake file changes.
if [ ! -f "$build/CMakeCache.txt" ] || [ ! -f "$build/build.ninja" ]; then
  step "configuring ${build#"$PWD"/}"
  run cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi

build_cmd=(cmake --build "$build" -j "$(nproc)")
if ((${#targets[@]})); then build_cmd+=(--target "${targets[@]}"); fi
if [ -z "$log" ]; then
  "${build_cmd[@]}"
  exit 0
fi

# With a log the build runs in the background while its status lines are watched: a build with
# nothing to do (CMake's glob check and no step after it) says nothing; otherwise the build is
# announced with its step count once a first step is done (Ninja writes a step's line when it ends
# unless it writes to a terminal), or after 10 s, and its progress is shown once a minute. Ninja's
# dry run cannot tell beforehand: with CMake's glob checks it always stops at regenerating the
# build files.
from=$(($(wc -l <"$log") + 1))
"${build_cmd[@]}" >>"$log" 2>&1 </dev/null &
builder=$!
what=${targets[*]:-everything}
announced=
last=$SECONDS
# The build's latest status as "done/total", or nothing before its first real step.
progress() {
  tail -n +"$from" "$log" | grep -E '^\[[0-9]+/[0-9]+\] ' | grep -v 'Re-checking globbed directories' |
    tail -n 1 | grep -oE '^\[[0-9]+/[0-9]+\]' | tr -d '[]' || true
}
while kill -0 "$builder" 2>/dev/null; do
  sleep 0.5
  now=$(progress)
  if [ -z "$announced" ] && { [ -n "$now" ] || ((SECONDS - last >= 10)); }; then
    announced=1
    last=$SECONDS
    step "building $what${now:+ (${now#*/} steps)}"
  elif [ -n "$announced" ] && [ -n "$now" ] && ((SECONDS - last >= 60)); then
    last=$SECONDS
    step "building $what: ${now%/*} of ${now#*/} steps done"
  fi
done
status=0
wait "$builder" || status=$?
((status == 0)) || fail "$status"
if [ -n "$said" ]; then
  step "ready"
fi
