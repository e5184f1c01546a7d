#!/usr/bin/env bash
# Formats the tree's C++ sources (every tracked .cc and .h file outside build*/, not generated
# code) in place with .clang-format. With --check, changes nothing: lists the files
# that are not formatted and exits 1, or exits 0 when all are. JOBS sets the parallelism.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

# One version only: another clang-format lays some lines out differently, and the check would
# then fail on files nobody touched.
cf=""
for c in "${CLANG_FORMAT:-}" clang-format-14 clang-format; do
  if [ -n "$c" ] && command -v "$c" >/dev/null; then
    cf="$c"
    break
  fi
done
if [ -z "$cf" ] || ! "$cf" --version | grep -q 'version 14\.'; then
  echo "format.sh: needs clang-format 14 (Debian's clang-format package; scripts/install-deps.sh" \
    "installs it)${cf:+, found: $("$cf" --version)}" >&2
  exit 2
fi

list_sources() {
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
    git ls-files -z -- '*.cc' '*.h'
  else
    find . \( -path './.*' -o -path './build*' \) -prune -o \
      -type f \( -name '*.cc' -o -name '*.h' \) -printf '%P\0' | LC_ALL=C sort -z
  fi | grep -zv -E '^build[^/]*/|\.pb\.(h|cc)$' |
    # A file deleted but not yet committed is still tracked.
    while IFS= read -r -d '' f; do
      if [ -f "$f" ]; then printf '%s\0' "$f"; fi
    done
}

jobs="${JOBS:-$(nproc)}"
if [ "$check" = 0 ]; then
  list_sources | xargs -0 -r -n 40 -P "$jobs" "$cf" -i --style=file
  exit 0
fi

# Each batch writes its findings to a file of its own, so that parallel batches never mix lines.
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
status=0
# shellcheck disable=SC2016 # expanded by the batch's shell
list_sources | FORMAT_OUT="$out" xargs -0 -r -n 40 -P "$jobs" sh -c \
  'exec "$0" --style=file --dry-run --Werror --ferror-limit=1 "$@" >"$(mktemp -p "$FORMAT_OUT")" 2>&1' \
  "$cf" || status=$?
unformatted="$(cat "$out"/* 2>/dev/null |
  sed -n -E 's/^(.+):[0-9]+:[0-9]+: (error|warning): code should be clang-formatted.*/\1/p' |
  LC_ALL=C sort -u)"
if [ "$status" = 0 ]; then
  exit 0
fi
if [ "$status" != 123 ] || [ -z "$unformatted" ]; then
  cat "$out"/* >&2
  echo "format.sh: clang-format failed (status $status)" >&2
  exit 2
fi
echo "$unformatted"
echo "format.sh: $(echo "$unformatted" | wc -l) file(s) above not formatted; run scripts/format.sh" \
  "to format them" >&2
exit 1
