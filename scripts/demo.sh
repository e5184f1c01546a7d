#!/usr/bin/env bash
# Installs what is missing, builds, and runs what the platform can do on one machine today.
# The platform cannot yet run a function end to end; until it can, this shows the parts that
# exist: the launcher's module dispatch and sealkit's encryption round trip.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
bin="${BUILD_DIR:-$root/build}/bin"

echo "== taskweave --help"
"$bin/taskweave" --help || true
echo
echo "== taskweave without a module (prints 'error module', status 0)"
"$bin/taskweave"; echo "status $?"
echo
echo "== taskweave --module Frontend (names are exact)"
"$bin/taskweave" --module Frontend; echo "status $?"
echo
echo "== taskweave --no-such-flag (launcher parse error, status 1)"
set +e
"$bin/taskweave" --no-such-flag; echo "status $?"
set -e

echo
echo "== sealkit: encrypt a configuration secret and decrypt it again (test key files)"
"$root/tools/sealkit/cmd/roundtrip_demo.sh" "$bin"
