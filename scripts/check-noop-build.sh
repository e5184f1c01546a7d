#!/usr/bin/env bash
# Proves that a build of an up-to-date tree does nothing: runs ninja once more in the build
# directory (default build/) and fails if it ran any step other than CMake's glob re-check, so a
# rule that stays dirty for ever (a generator whose outputs its depfile names in another order,
# a custom command without outputs) is caught the day it is added.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
start=$(date +%s%N)
out="$(ninja -C "$build" 2>&1)"
ms=$(( ($(date +%s%N) - start) / 1000000 ))
if ! grep -qx 'ninja: no work to do.' <<<"$out"; then
  echo "check-noop-build: a second build of $build still did work:" >&2
  echo "$out" >&2
  echo "check-noop-build: 'ninja -C $build -d explain' tells why" >&2
  exit 1
fi
echo "check-noop-build: up to date, no-op build took ${ms} ms"
