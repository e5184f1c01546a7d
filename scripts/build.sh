#!/usr/bin/env bash
# Configures (Ninja, RelWithDebInfo) and builds into build/. Extra arguments go to cmake --build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
fi
jobs="${JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs" "$@"
