#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
# Unformatted sources fail the run before anything is built.
"$root/scripts/format.sh" --check || {
  echo "test.sh: the format check failed (above); nothing was built or run" >&2
  exit 1
}
BUILD_TYPE="${BUILD_TYPE:-Ci}" "$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/check-noop-build.sh" "$build"
python3 "$root/scripts/check-header-coverage.py" "$build"
(cd "$build" && ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@")
# The concurrency-heavy tests again under ThreadSanitizer, in build-tsan/ (TSAN_GROUP=0 skips
# them in a local run; CI always runs them). A test that only missed a time bound of the slow
# build gets a second try; any sanitizer report still fails the run.
if [ "${TSAN_GROUP:-1}" != 0 ] || [ "${CI:-}" = true ]; then
  SANITIZE_TARGETS="$(sed 's/#.*//' "$root/scripts/tsan-group.txt" | xargs)" \
    "$root/scripts/sanitize.sh" tsan -j "${JOBS:-$(nproc)}" --repeat until-pass:2
fi
