#!/usr/bin/env bash
# Shows sealkit's round trip: generates test key files in a temporary directory, encrypts a
# value, then decrypts the printed cipher text read from standard input.
#   tools/sealkit/cmd/roundtrip_demo.sh <directory holding sealkit and twkeygen>
set -euo pipefail
bin="${1:?usage: roundtrip_demo.sh BIN_DIR}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
eval "$("$bin/twkeygen" -out "$work/keys" | grep '^export ')"

echo "== sealkit -encrypt demo-secret"
line="$("$bin/sealkit" -encrypt demo-secret)"
printf '%s\n' "$line"
cipher="${line#encryption result: }"
cipher="${cipher% }"
echo "== sealkit -decrypt - (cipher text on standard input)"
printf '%s\n' "$cipher" | "$bin/sealkit" -decrypt -
echo "== sealkit without options"
"$bin/sealkit"
