#!/usr/bin/env bash
# Configures (Ninja) and builds into build/. BUILD_TYPE picks the build type (default
# RelWithDebInfo, optimised, for benchmarks and the demo; scripts/test.sh uses Ci). Extra arguments
# go to cmake --build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
type="${BUILD_TYPE:-RelWithDebInfo}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
current=""
if [ -f "$build/CMakeCache.txt" ]; then
  current="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
fi
if [ ! -f "$build/build.ninja" ] || [ "$current" != "$type" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type"
fi
jobs="${JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs" "$@"
