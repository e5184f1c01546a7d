#!/usr/bin/env bash
# Builds a sanitizer tree and runs ctest on it.
#
#   scripts/sanitize.sh asan|tsan [CTEST_ARGS...]
#
# asan: build-asan/ (type Asan: AddressSanitizer with UndefinedBehaviorSanitizer), halting at the
# first report, leaks included. tsan: build-tsan/ (type Tsan: ThreadSanitizer). The suppressions
# (pkg/common/grpcconn/tsan_grpc.supp, lsan_grpc.supp) name third-party libraries only.
# Arguments go to ctest (-R, -L, -j ...). SANITIZE_TARGETS="a_test b_test" builds only those test
# programs (each on its own, without test groups) and runs only their tests. JOBS sets the build's
# parallelism (default: all cores), SANITIZE_BUILD_DIR another tree, TW_TIME_SCALE (default 3)
# the factor of the bounds of the tests that start whole programs. Every report is written to
# <tree>/sanitizer-reports/; at the end the failed tests are listed and, for each report, its
# kind and the first frame in our code. SANITIZE_BUILD_ONLY=1 configures and builds, and runs
# nothing.
set -euo pipefail
# The whole script is read before it runs, so that editing it does not upset a run in progress.
{
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-}"
case "$mode" in
  asan) type=Asan ;;
  tsan) type=Tsan ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan [CTEST_ARGS...]" >&2
    exit 2
    ;;
esac
shift
build="${SANITIZE_BUILD_DIR:-$root/build-$mode}"
reports="$build/sanitizer-reports"
targets=(${SANITIZE_TARGETS:-})
groups=ON
if [ ${#targets[@]} -gt 0 ]; then
  groups=OFF
fi

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTW_TEST_GROUPS="$groups" \
  >/dev/null
jobs="${JOBS:-$(nproc)}"
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
  select=(-R "^($(IFS='|'; echo "${targets[*]}")):")
else
  cmake --build "$build" -j "$jobs"
  select=()
fi
if [ "${SANITIZE_BUILD_ONLY:-0}" = 1 ]; then
  exit 0
fi

rm -rf "$reports"
mkdir -p "$reports"
# log_path: one file per process, so that reports of the programs a test starts are kept too.
common="log_path=$reports/report:log_exe_name=1"
export ASAN_OPTIONS="$common:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="$common:halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="$common:suppressions=$root/pkg/common/grpcconn/lsan_grpc.supp"
export TSAN_OPTIONS="$common:second_deadlock_stack=1"
TSAN_OPTIONS+=":suppressions=$root/pkg/common/grpcconn/tsan_grpc.supp"

# The bounds of the tests that start whole programs (and of local.sh's waits) stretch for these
# slower builds.
export TW_TIME_SCALE="${TW_TIME_SCALE:-3}"

status=0
(cd "$build" && ctest --output-on-failure "${select[@]}" "$@") || status=$?

failed="$build/Testing/Temporary/LastTestsFailed.log"
if [ "$status" -ne 0 ] && [ -s "$failed" ]; then
  echo
  echo "Failed tests:"
  sed 's/^[0-9]*:/  /' "$failed"
fi
python3 - "$root" "$build" "$reports" <<'EOF' || status=1
# Summarises the sanitizer reports: kind, program and the first frame of each stack in our code
# (a source file of the checkout, not generated into a build tree). Paths are absolute or, where
# ccache made them so, relative to the build tree.
import collections, os, re, sys

root, build, reports = sys.argv[1], sys.argv[2], sys.argv[3]
frame = re.compile(r"^\s*#\d+ .*? (\S+):(\d+)(?::\d+)?(?: \(|$)")


def ours_at(line):
    f = frame.match(line)
    if not f:
        return None
    path = os.path.normpath(os.path.join(build, f.group(1)))
    rel = os.path.relpath(path, root)
    if rel.startswith("..") or re.match(r"build[^/]*/", rel) or not os.path.isfile(path):
        return None
    return f"{rel}:{f.group(2)}"


kind_re = re.compile(r"(?:WARNING|ERROR): (\w+Sanitizer): ([^\n]*?)(?: \(pid=\d+\)| on address|$)",
                     re.M)
ub_re = re.compile(r"^(\S+:\d+:\d+): runtime error: (.*)$")
seen = collections.OrderedDict()
for name in sorted(os.listdir(reports)):
    program = re.sub(r"^report\.(.*)\.\d+$", r"\1", name)
    with open(os.path.join(reports, name), errors="replace") as f:
        text = f.read()
    # One file can hold several reports (TSan without halting, UBSan's non-fatal ones).
    for block in re.split(r"\n(?==+\n(?:WARNING|ERROR): )", text):
        m = kind_re.search(block)
        u = None if m else next((ub_re.match(l) for l in block.splitlines() if ub_re.match(l)), None)
        if not m and not u:
            continue
        kind = f"{m.group(1)}: {m.group(2)}" if m else f"UndefinedBehaviorSanitizer: {u.group(2)}"
        frames = []
        # Each stack (the access, the previous access, where a block was made or freed) is
        # introduced by an unindented or once-indented line ending in ':'.
        for stack in re.split(r"\n(?=\s{0,2}\S[^\n]*:\n)", block):
            for line in stack.splitlines():
                at = ours_at(line)
                if at:
                    frames.append(at)
                    break
        if u and not frames:
            frames.append(u.group(1).replace(root + "/", ""))
        key = (kind, program, tuple(frames[:2]))
        seen.setdefault(key, []).append(name)
if seen:
    print(f"\nSanitizer reports ({reports}):")
    for (kind, program, frames), files in seen.items():
        where = "; ".join(frames) if frames else "no frame of ours"
        print(f"  {kind} in {program} x{len(files)}: {where}  [{files[0]}]")
    sys.exit(1)
EOF
exit "$status"
}
