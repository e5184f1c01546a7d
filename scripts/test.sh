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
# The concurrency-heavy tests run again under ThreadSanitizer, in build-tsan/ (TSAN_GROUP=0
# skips them in a local run; CI always runs them). Their tree builds at the lowest priority while
# the suite runs: the suite's tests spend much of their time waiting on the programs they start,
# and the build takes only what they leave.
tsan=0
if [ "${TSAN_GROUP:-1}" != 0 ] || [ "${CI:-}" = true ]; then
  tsan=1
fi
tsanTargets="$(sed 's/#.*//' "$root/scripts/tsan-group.txt" | xargs)"
tsanLog="$build/tsan-group-build.log"
tsanBuild=""
if [ "$tsan" = 1 ]; then
  # Its own session, so that an early exit ends the whole build with it.
  SANITIZE_TARGETS="$tsanTargets" SANITIZE_BUILD_ONLY=1 JOBS="${JOBS:-$(nproc)}" \
    setsid -w nice -n 19 "$root/scripts/sanitize.sh" tsan >"$tsanLog" 2>&1 &
  tsanBuild=$!
  trap 'if [ -n "$tsanBuild" ]; then kill -- "-$tsanBuild" 2>/dev/null || true; fi' EXIT
fi
(cd "$build" && ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@")
if [ "$tsan" = 1 ]; then
  built=0
  wait "$tsanBuild" || built=$?
  tsanBuild=""
  if [ "$built" != 0 ]; then
    cat "$tsanLog"
    echo "test.sh: the ThreadSanitizer group's build failed (above)" >&2
    exit 1
  fi
  # A test that only missed a time bound of the slow build gets a second try; any sanitizer
  # report still fails the run.
  SANITIZE_TARGETS="$tsanTargets" \
    "$root/scripts/sanitize.sh" tsan -j "${JOBS:-$(nproc)}" --repeat until-pass:2
fi
