#!/usr/bin/env bash
# Installs everything Quorvane needs on a fresh Debian machine, then configures and builds it.
# Safe to run again: packages already present are not fetched, and the build is incremental.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}

debian_packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  nlohmann-json3-dev libhowardhinnant-date-dev libdate-tz3 tzdata
  libssl-dev uuid-dev
  nodejs chromium
  clang libclang-rt-dev
  qt6-base-dev qt6-qpa-plugins xvfb xauth fonts-dejavu-core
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
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# Node packages of the stand-ins, exactly as their lock files pin them.
for dir in sim/desktop sim/mcp-server; do
  if [ -f "$root/$dir/package-lock.json" ]; then
    stamp="$root/$dir/node_modules/.quorvane-lock.sha256"
    want=$(sha256sum "$root/$dir/package-lock.json" | cut -d' ' -f1)
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
      (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
      echo "$want" > "$stamp"
    fi
  fi
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
