#!/usr/bin/env bash
# Runs one fuzz target under libFuzzer: scripts/fuzz.sh TARGET [SECONDS] (default 600).
# Configures build-fuzz/ with clang and -DTW_FUZZ=ON on first use and builds the target's
# program. The run starts from the checked-in seeds (fuzz/corpus/TARGET) and grows a working
# corpus in build-fuzz/corpus/TARGET; a finding is written to build-fuzz/findings/TARGET/ and
# ends the run with a non-zero status. Minimise a finding with
#   build-fuzz/bin/fuzz_TARGET -minimize_crash=1 -runs=10000 FILE
# and check the minimal input into fuzz/corpus/TARGET/ once it is fixed, so that the replay
# test keeps it. Targets: the list in fuzz/CMakeLists.txt. Extra libFuzzer flags: FUZZ_FLAGS.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}"
seconds="${2:-600}"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seeds="$root/fuzz/corpus/$target"
[ -d "$seeds" ] || { echo "no corpus for fuzz target $target ($seeds)" >&2; exit 2; }
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTW_FUZZ=ON -DTW_PCH=OFF
fi
cmake --build "$build" --target "fuzz_$target" -j "${JOBS:-$(nproc)}" ${NINJA_ARGS:+-- $NINJA_ARGS}
corpus="$build/corpus/$target"
findings="$build/findings/$target"
mkdir -p "$corpus" "$findings"
# Each input runs alone; a slow input (over 10 s) or more than 2 GiB counts as a finding.
exec "$build/bin/fuzz_$target" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 ${FUZZ_FLAGS:-}
