#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
BUILD_TYPE="${BUILD_TYPE:-Ci}" "$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/check-noop-build.sh" "$build"
python3 "$root/scripts/check-header-coverage.py" "$build"
cd "$build"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
