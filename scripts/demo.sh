#!/usr/bin/env bash
# The main job on one machine: installs what is missing, builds, starts the platform
# (scripts/local.sh up), registers the function "0-svc-fn" through the repository, whose
# bootstrap starts the mini runtime with its echo handler, invokes it twice over HTTP and prints
# each reply, then stops everything (scripts/local.sh down). A failure on the way stops all that
# was started.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ "$(id -u)" != 0 ]; then
  echo "demo: the runtime manager starts runtimes as its runtime user (uid 1003), which needs" >&2
  echo "demo: root; this shell is not root, so nothing was started. Run: sudo $0" >&2
  exit 1
fi

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
export TW_BIN="${BUILD_DIR:-$root/build}/bin"
local_sh="$root/scripts/local.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/taskweave-demo.XXXXXX")"
chmod 0755 "$work"  # the runtime user reaches its programs and the function's code through it
platform="$work/platform"
up_done=0
finish() {
  local status=$?
  if [ "$status" != 0 ] && [ "$up_done" = 1 ] && [ -f "$platform/modules" ]; then
    echo "demo: failed (status $status); stopping everything" >&2
    "$local_sh" down "$platform" >&2 || true
  fi
  if [ "$status" = 0 ]; then rm -rf "$work"; else echo "demo: files kept in $work" >&2; fi
}
trap finish EXIT

echo "== scripts/local.sh up"
up_done=1
"$local_sh" up "$platform" | tee "$work/up.out"
frontend="$(sed -n 's/^frontend=//p' "$work/up.out")"

echo
echo "== the function 0-svc-fn: a code directory whose bootstrap starts the runtime"
code="$platform/code/svc-fn"
mkdir -p "$code"
cat >"$code/bootstrap" <<EOF
#!/bin/sh
# Records the runtime's pid (runtimes outlive the runtime manager; local.sh down stops them).
echo \$\$ > "$platform/pids/\$\$"
exec "$platform/bin/twruntime" --handler=echo "\$@"
EOF
chmod 0755 "$code" "$code/bootstrap"
"$local_sh" function 0-svc-fn "$code" "$platform"

route="$frontend/serverless/v1/functions/zd:cn:vqk:0:function:0-svc-fn:\$latest/invocations"
# invoke BODY: one POST; prints status, the two headers and the body. Retries within 60 s while
# the frontend has no bus or no faas scheduler yet.
invoke() {
  local end=$((SECONDS + 60)) status body
  while :; do
    status="$(curl -s -X POST --max-time 70 -D "$work/headers" -o "$work/body" \
      -w '%{http_code}' --data-binary "$1" "$route" || echo 000)"
    body="$(cat "$work/body" 2>/dev/null || true)"
    if [[ "$body" == *"no bus connected yet"* || "$body" == *"no avaiable faas scheduler was found"* ]] &&
      ((SECONDS < end)); then
      sleep 0.2
      continue
    fi
    break
  done
  echo "status: $status"
  grep -i -e '^X-Executed-Version:' -e '^X-Trace-ID:' "$work/headers" | tr -d '\r'
  echo "body: $body"
  [ "$status" = 200 ]
}

echo
echo "== curl -X POST $route (first call: cold)"
invoke "hello from the demo"
echo
echo "== the same again (warm)"
invoke "hello again"

echo
echo "== scripts/local.sh down"
up_done=0
"$local_sh" down "$platform"
