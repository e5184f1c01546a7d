#!/usr/bin/env bash
# The main job on one machine: installs what is missing, builds, starts the platform
# (scripts/local.sh up) and walks every road a user has, through the public APIs only (the admin
# service, signed as its app, and the frontend's HTTP routes), each step explained in one line
# and its real replies shown:
#   1. an echo function registered through the admin service, version 1 published; a version 2
#      with another handler; an alias routing 50/50 between the two;
#   2. the first synchronous call (a cold start on a pool pod) and the second (warm), timed;
#   3. calls through the alias, answered by both versions;
#   4. an asynchronous call: its future id, then its result;
#   5. an HTTP trigger created through the admin service, called signed, stale and badly signed;
#   6. a one-shot trigger job (twcron -once, the fass-trigger module) and its access-log line;
#   7. a function that calls the echo function through the bus;
#   8. the function's instances listed and one killed through the admin service, then a call;
#   9. a program of one's own (a shell handler) as a function: its answer and its failure;
#  10. the bus's invocation counts in the metrics store and through the admin service's
#      metrics route, and its log search finding the handler's call;
#  11. `down`, with every exit status.
# A failure on the way stops all that was started and keeps the files for reading.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ "$(id -u)" != 0 ]; then
  echo "demo: the runtime manager starts runtimes as its runtime user (uid 1003), which needs" >&2
  echo "demo: root; this shell is not root, so nothing was started. Run: sudo $0" >&2
  exit 1
fi

"$root/scripts/install-deps.sh"
# Only the programs the platform and the demo run (scripts/test.sh builds everything).
"$root/scripts/build.sh" --target taskweave twruntime twcreate twdriver twkeygen sealkit twcron \
  twkube twpodrunner twlogstore
export TW_BIN="${BUILD_DIR:-$root/build}/bin"
local_sh="$root/scripts/local.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/taskweave-demo.XXXXXX")"
chmod 0755 "$work" # the runtime user reaches its programs and the function's code through it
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

step() {
  echo
  echo "== $*"
}
# say TEXT: a line of the demo's own, apart from the replies.
say() { echo "-- $*"; }
# admin [-H HEADER]... METHOD PATH [BODY]: `local.sh admin`, shown as typed.
admin() {
  local shown=() a
  for a in "$@"; do
    if [[ "$a" == *[[:space:]\"\$\{\}]* ]]; then shown+=("'$a'"); else shown+=("$a"); fi
  done
  echo "\$ local.sh admin ${shown[*]}"
  "$local_sh" admin "$@" "$platform"
}
# keep: shows standard input and keeps its last line (a reply's body) in $work/reply.
keep() {
  local line last=""
  while IFS= read -r line; do
    echo "$line"
    last=$line
  done
  printf '%s\n' "$last" >"$work/reply"
}
# member NAME: the first text member NAME of the JSON on standard input.
member() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" | head -n 1; }

# call URL BODY [CURL_ARGS...]: one POST to the frontend, shown as typed; prints the status, the
# version and trace headers and the body, and leaves them in $status, $version and $body. Retried
# within 60 s while the frontend has no bus or no faas scheduler yet.
call() {
  local url=$1 data=$2 end=$((SECONDS + 60))
  shift 2
  local shown="" arg
  for arg in "$@"; do shown+=" '$arg'"; done
  echo "\$ curl -X POST$shown -d '$data' '$url'"
  while :; do
    status="$(curl -s -X POST --max-time 70 -D "$work/headers" -o "$work/body" \
      -w '%{http_code} %{time_total}' "$@" --data-binary "$data" "$url" || echo "000 0")"
    body="$(cat "$work/body" 2>/dev/null || true)"
    if [[ "$body" == *"no bus connected yet"* || "$body" == *"no avaiable faas scheduler was found"* ]] &&
      ((SECONDS < end)); then
      sleep 0.2
      continue
    fi
    break
  done
  seconds=${status#* }
  status=${status%% *}
  version="$(sed -n 's/^X-Executed-Version: *//Ip' "$work/headers" | tr -d '\r')"
  echo "status: $status"
  grep -i -e '^X-Executed-Version:' -e '^X-Trace-ID:' "$work/headers" | tr -d '\r' || true
  echo "body: $body"
}

# await_pool: waits (at most 60 s) until the pool holds POOL_SIZE Ready pods again, so that the
# next cold start finds one (a cold start with the pool empty fails at once).
await_pool() {
  local want="${POOL_SIZE:-2}" end=$((SECONDS + 60)) n
  while :; do
    n="$(curl -fs --max-time 2 "$kube/api/v1/pods?labelSelector=isPoolPod%3Dtrue" |
      grep -o '{"status":"True","type":"Ready"}' | wc -l)" || n=0
    ((n >= want || SECONDS >= end)) && return 0
    sleep 0.1
  done
}

# code DIR HANDLER: a code directory whose bootstrap records its pid (runtimes outlive the
# runtime manager; local.sh down stops them) and starts the mini runtime with HANDLER.
code() {
  mkdir -p "$1"
  cat >"$1/bootstrap" <<EOF
#!/bin/sh
echo \$\$ > "$platform/pids/\$\$"
exec "$platform/bin/twruntime" --handler=$2 "\$@"
EOF
  chmod 0755 "$1" "$1/bootstrap"
}

step "scripts/local.sh up: every module on loopback, the pool's pods Ready (access log on)"
up_done=1
ACCESS_LOG=1 "$local_sh" up "$platform" | tee "$work/up.out"
frontend="$(sed -n 's/^frontend=//p' "$platform/local.env")"
kube="$(sed -n 's/^kube=//p' "$platform/local.env")"
fn_urn='zd:cn:vqk:0:function:0-svc-fn'
invocations="$frontend/serverless/v1/functions"

# ---- 1 ------------------------------------------------------------------------------------
step "1. Register an echo function through the admin service (code in the object store), version 1"
code "$platform/code/echo" echo
code "$platform/code/reply" json-reply
code "$platform/code/call" call
local_code='"storageType":"local","cpu":500,"memory":500,"timeout":60,"runtime":"posix-custom-runtime"'
echo "\$ local.sh function 0-svc-fn $platform/code/echo"
"$local_sh" function 0-svc-fn "$platform/code/echo" "$platform"
say "version 2: the same function with the json-reply handler as its code, uploaded and published"
echo "\$ local.sh function 0-svc-fn $platform/code/reply"
"$local_sh" function 0-svc-fn "$platform/code/reply" "$platform"
say "the alias \"half\": version 1 and version 2 at 50 each (\$latest now carries version 2's code)"
admin POST /serverless/v1/functions/0-svc-fn/aliases \
  '{"name":"half","functionVersion":"1","description":"half and half","routingConfig":{"1":50,"2":50}}'

# ---- 2 ------------------------------------------------------------------------------------
step "2. Synchronous calls of version 1: the first cold-starts on a pool pod, the second is warm"
await_pool
call "$invocations/$fn_urn:1/invocations" "hello from the demo"
[ "$status" = 200 ]
cold=$seconds
call "$invocations/$fn_urn:1/invocations" "hello again"
[ "$status" = 200 ]
say "cold start: ${cold}s; warm call: ${seconds}s (curl's total times)"

# ---- 3 ------------------------------------------------------------------------------------
step "3. Ten calls through the alias: both versions answer (echo, and json-reply's JSON)"
await_pool
v1=0 v2=0
for i in 1 2 3 4 5 6 7 8 9 10; do
  call "$invocations/$fn_urn:half/invocations" "call $i through the alias"
  [ "$status" = 200 ]
  case "$version" in
  1) v1=$((v1 + 1)) ;;
  2) v2=$((v2 + 1)) ;;
  esac
done
say "version 1 answered $v1 calls, version 2 $v2"
((v1 > 0 && v2 > 0))

# ---- 4 ------------------------------------------------------------------------------------
step "4. An asynchronous call: the future id at once, then its result by polling"
call "$invocations/$fn_urn:1/invocations" "hello, later" -H 'X-ASYNC: true'
[ "$status" = 200 ]
future="$(member futureID <<<"${body// /}")"
[ -n "$future" ]
echo "\$ curl '$frontend/serverless/v1/invocation/$future'"
curl -s -w '\nstatus: %{http_code}\n' --max-time 70 "$frontend/serverless/v1/invocation/$future"

# ---- 5 ------------------------------------------------------------------------------------
step "5. An HTTP trigger of 0-svc-jsonreply created through the admin service (signed calls only)"
admin POST /serverless/v1/trigger \
  '{"funcId":"zd:cn:vqk:0:function:0-svc-jsonreply:$latest","triggerType":"HTTP","spec":{"httpMethod":"POST","resourceId":"orders","authFlag":true,"authAlgorithm":"HMAC-SHA256","appId":"app1"}}' |
  keep
trigger_url="$(member triggerUrl <"$work/reply")"
trigger_secret="$(member appSecret <"$work/reply")"
[ -n "$trigger_url" ]
[ -n "$trigger_secret" ]
trigger_path="/${trigger_url#http://*/}"
# signed TIMESTAMP_MS SECRET BODY: the Authorization value of a POST of BODY to the trigger.
signed() {
  local sig
  sig="$(printf '%s' "POST&$trigger_path&&$3&appid=app1&timestamp=$1" |
    openssl dgst -sha256 -hmac "$2" -binary | base64)"
  echo "HMAC-SHA256 appid=app1,timestamp=$1,signature=\"$sig\""
}
# trigger_call AUTHORIZATION: one call of the trigger, retried while its record is on its way to
# the frontend (404 "trigger not found").
trigger_call() {
  local end=$((SECONDS + 10))
  echo "\$ curl -H 'Authorization: $1' -d 'hello trigger' '$trigger_url'"
  while :; do
    status="$(curl -s -o "$work/body" -w '%{http_code}' --max-time 70 -H "Authorization: $1" \
      --data-binary 'hello trigger' "$frontend$trigger_path" || echo 000)"
    [ "$status" = 404 ] && ((SECONDS < end)) || break
    sleep 0.1
  done
  echo "status: $status"
  echo "body: $(cat "$work/body")"
}
await_pool
say "signed with the secret the creation answered, stamped now"
trigger_call "$(signed "$(date +%s%3N)" "$trigger_secret" 'hello trigger')"
[ "$status" = 200 ]
say "the same, stamped ten minutes ago (accepted within 5 minutes either way)"
trigger_call "$(signed $(($(date +%s%3N) - 600000)) "$trigger_secret" 'hello trigger')"
[ "$status" = 401 ]
say "signed with a wrong secret"
trigger_call "$(signed "$(date +%s%3N)" not-the-secret 'hello trigger')"
[ "$status" = 401 ]

# ---- 6 ------------------------------------------------------------------------------------
step "6. A one-shot trigger job: twcron -once starts the fass-trigger module, which invokes once"
echo "\$ twcron -taskweave taskweave -once FRONTEND_SERVICE_URL=${frontend#http://} X_Function_Urn=... X_Trace_ID=demo-cron-1 ..."
"$TW_BIN/twcron" -taskweave "$TW_BIN/taskweave" -once "FRONTEND_SERVICE_URL=${frontend#http://}" \
  'X_Function_Urn=zd:cn:vqk:0:function:0-svc-jsonreply:$latest' X_Event_Source_Id=demo \
  X_Trigger_Name=demo-once X_Trigger_Payload=tick X_Trace_ID=demo-cron-1 >"$work/cron" 2>&1 || {
  cat "$work/cron"
  false
}
grep -e 'invoke function' -e '^firing' "$work/cron"
grep -qx 'firing 1 exit 0' "$work/cron"
say "its invocation in the frontend's access log ($platform/frontend/logs/frontend-interface.log):"
end=$((SECONDS + 10))
until grep -qs '|demo-cron-1|' "$platform/frontend/logs/frontend-interface.log" || ((SECONDS >= end)); do
  sleep 0.1
done
grep '|demo-cron-1|' "$platform/frontend/logs/frontend-interface.log"

# ---- 7 ------------------------------------------------------------------------------------
step "7. A function that calls the echo function (version 1) through the bus from its instance"
admin -H 'x-storage-type: local' POST /serverless/v1/functions \
  "{\"name\":\"0-svc-callfn\",$local_code,\"codePath\":\"$platform/code/call\"}"
await_pool
call "$invocations/zd:cn:vqk:0:function:0-svc-callfn:\$latest/invocations" \
  "{\"callee\":\"$fn_urn:1\",\"argument\":\"hi, through the bus\"}"
[ "$status" = 200 ]
[ "$body" = "hi, through the bus" ]

# ---- 8 ------------------------------------------------------------------------------------
step "8. The echo function's instances (service svc, function fn) through the admin service"
admin GET /serverless/v1/instance/query/svc/fn | keep
say "version 1's instance (the worker manager names it ZONE-#-POD-#-ID; the bus knows it by ID):"
instance="$(python3 -c '
import json, sys
for i in json.load(sys.stdin):
    if i.get("Version") == "1":
        print(i["InstanceID"].rsplit("-#-", 1)[-1])
        break' <"$work/reply")"
echo "$instance"
[ -n "$instance" ]
say "killed through the admin service (signal 1, only the caller's tenant's instances)"
admin POST /serverless/v1/instance/kill "{\"InstanceID\":\"$instance\",\"Signal\":1}"
say "the next call still answers (on a new instance)"
await_pool
call "$invocations/$fn_urn:1/invocations" "still here"
[ "$status" = 200 ]

# ---- 9 ------------------------------------------------------------------------------------
step "9. A program of one's own: a directory with an executable handler (no bootstrap)"
mkdir -p "$work/shell"
cat >"$work/shell/handler" <<'EOF'
#!/bin/sh
read -r name
[ -n "$name" ] || { echo "no name given" >&2; exit 3; }
echo "greeting $name" >&2
echo "hello, $name"
EOF
chmod 0755 "$work/shell" "$work/shell/handler"
sed 's/^/    /' "$work/shell/handler"
echo "\$ local.sh function 0-svc-shfn $work/shell"
"$local_sh" function 0-svc-shfn "$work/shell" "$platform"
await_pool
say "the body on its standard input, its standard output the answer"
call "$invocations/zd:cn:vqk:0:function:0-svc-shfn:1/invocations" "ada" -H 'X-Trace-ID: demo-shell-1'
[ "$status" = 200 ]
[ "$body" = "hello, ada" ]
say "a non-zero exit: the function's failure (2002) with the end of its standard error"
call "$invocations/zd:cn:vqk:0:function:0-svc-shfn:1/invocations" "" -H 'X-Trace-ID: demo-shell-2'
[[ "$body" == *"exit status 3: no name given"* ]]

# ---- 10 -----------------------------------------------------------------------------------
step "10. Metrics and log lines through the admin service"
say "the bus counts every ended invocation; prometheus (of local.sh) scrapes it every 2 s:"
prometheus="$(sed -n 's/^prometheus=//p' "$platform/local.env")"
echo "\$ curl '$prometheus/api/v1/query?query=zd_request_count{functionName=\"0-svc-fn\"}'"
end=$((SECONDS + 30)) # the store's first scrapes come some seconds after its start
until curl -s --max-time 5 -G "$prometheus/api/v1/query" \
  --data-urlencode 'query=zd_request_count{functionName="0-svc-fn"}' >"$work/counts" &&
  grep -q '"result":\[{' "$work/counts" || ((SECONDS >= end)); do
  sleep 0.5
done
cat "$work/counts"
echo
say "the admin's metrics route: version 1's calls per minute step of the last 10 minutes"
say "(a call shows once a whole minute has passed since the store first held it)"
end=$((SECONDS + 70))
until admin POST /serverless/v1/metrics/invocations/search \
  '{"name":"0-svc-fn","version":"1","duration":10,"interval":1}' >"$work/metrics" &&
  ! grep -q '"invocations":null' "$work/metrics" || ((SECONDS >= end)); do
  sleep 1
done
cat "$work/metrics"
! grep -q '"invocations":null' "$work/metrics"
say "the log search queries the log store of local.sh over the function logs: the handler's call"
end=$((SECONDS + 10))
until admin POST /serverless/v1/logs/search \
  '{"functionName":"0-svc-shfn","functionVersion":"1","traceId":"demo-shell-1","limit":10}' \
  >"$work/logs" && grep -q 'greeting ada' "$work/logs" || ((SECONDS >= end)); do
  sleep 0.2
done
cat "$work/logs"
grep -q 'greeting ada' "$work/logs"

# ---- 11 -----------------------------------------------------------------------------------
step "11. scripts/local.sh down: every module stopped in reverse order, with its exit status"
up_done=0
"$local_sh" down "$platform"
