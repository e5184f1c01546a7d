#!/usr/bin/env bash
# The platform on one machine, for one's own use:
#   scripts/local.sh up [DIR]    starts etcd, the object store, the function repository,
#                                functiontask, runtime-manager, worker, frontend, the log store
#                                (twlogstore), the metrics store (prometheus) and the admin
#                                service in DIR (default: a new temporary directory), registers
#                                the faas scheduler through the repository, creates its
#                                instance, and returns once every module answers its health
#                                route and the schedulers' tree is formed; prints admin=,
#                                admin_app=, admin_secret= (the file of the app's secret),
#                                frontend=, repository=, etcd=, dir=, workermanager=, kube=,
#                                objstore= and prometheus= lines. A DIR that holds a platform (running, or left
#                                without `down`), or the data of one stopped there, is refused
#                                and nothing starts (a new platform needs a new DIR); a module that
#                                fails to start is shown with its last lines and everything
#                                started is stopped again.
#   scripts/local.sh down [DIR]  stops everything started in DIR, in reverse order, and prints
#                                each module's exit status (status 0 when all exited with 0); a
#                                DIR where nothing runs is said so, with status 0.
#   scripts/local.sh function NAME CODE_DIR [DIR]
#                                registers function NAME (tenant "0", runtime
#                                "posix-custom-runtime", code in CODE_DIR, which holds an
#                                executable `bootstrap`, or an executable `handler` that the
#                                bootstrap this writes runs per invocation: body on standard
#                                input, standard output the result; time-out FUNCTION_TIMEOUT
#                                seconds, default 60) through the admin service: created, or
#                                updated when it exists, with the code uploaded as a ZIP to the
#                                object store, then published as the next version; prints
#                                version=URN, or the refusal. CODE_STORAGE=local (no object
#                                store) registers CODE_DIR itself as the function's code, as
#                                "$latest" only (local code has no numbered versions).
#   scripts/local.sh sign METHOD PATH [BODY] [DIR]
#                                prints the "authorization" value of a request to the admin
#                                service as its app (PATH may carry "?query"; BODY is the body as
#                                sent, empty for none), so that curl needs nothing else.
#   scripts/local.sh admin [-H 'NAME: VALUE']... METHOD PATH [BODY | @FILE] [DIR]
#                                sends one request to the admin service signed as its app (the
#                                body: BODY as written, or the bytes of FILE, as JSON; -H adds a
#                                header, e.g. "x-storage-type: local"); prints the
#                                status line and the reply's body; exits 1 on a status of 400 or
#                                more.
#   scripts/local.sh trigger FUNCTION APP RESOURCE SECRET [DIR]
#                                creates an HTTP trigger of function FUNCTION (tenant "0",
#                                $latest) through the admin service: RESOURCE on the frontend,
#                                GET/POST/PUT/DELETE, calls signed with HMAC-SHA256 as APP under
#                                SECRET (which the repository keeps sealed); prints trigger= with
#                                the URL. Signed calls are accepted within USR_REQ_AUTH_TIMEOUT
#                                minutes (default 5) of their timestamp.
# `up` also starts twkube (the fake cluster API, node "node-1"), the worker manager (resource
# management "kubernetes", mutual TLS off, a pool of POOL_SIZE pods, default 2, for
# "posix-custom-runtime" per size of POOLS, CPUxMEMORY, default 500x500) and the pod runner
# twpodrunner, which runs the pools' pods on this machine; it returns once they are Ready. `up`
# names each module on standard error as it starts it. The faas scheduler creates
# instances through the worker manager on those pods; COLD_START=bus makes it create them
# through the bus on the node's worker instead.
# `up` also records the function "0-svc-jsonreply" (the mini runtime answering {"statusCode":200,
# "body":<the event's body>}, as an HTTP trigger's function does).
# DIR defaults to the one of the user's last `up` (recorded in
# ${XDG_STATE_HOME:-$HOME/.local/state}/taskweave/local.last, which no other user can write).
# Programs come from TW_BIN (default: build/bin of this checkout). LOG_LEVEL sets the modules'
# log level (default INFO). NO_INVOKE_LIMITS=1 turns off the invoke limits of the frontend and
# the bus and the frontend's traffic limit (for measurements); otherwise one function may use the
# frontend's whole traffic limit (20000 calls a second). FUNCTION_CONCURRENCY and
# FUNCTION_MAX_INSTANCE set the functions `function` registers (defaults 1 and 10). SLA_QUOTA_MS
# is the frontend's "slaQuota" (default 5): how long a request waits for a slot of a leased
# instance before the frontend leases another, so calls that queue on one instance for more than
# 5 ms spread over the function's instances up to its "maxInstance" (with 1000, calls of a
# millisecond never wait that long and one instance serves them all in turn). NODE_CPU (thousandths of a core, default 8000) and
# NODE_MEMORY (MiB, default 8192) are what the node offers its instances (500 and 500 each);
# RUNTIME_PORTS (default 40) is the number of runtime ports of the runtime manager. CPUS_<MODULE>
# (ETCD, FUNCTION_REPO, FUNCTIONTASK, RUNTIME_MANAGER, WORKER, FRONTEND) pins a module, and what
# it starts, to cores (a taskset list such as 0-1).
# Log files rotate at LOG_MAX_MB megabytes (default 64), keeping LOG_BACKUPS compressed ones
# (default 2). TW_TIME_SCALE (a whole factor, default 1) stretches the bounds of the start-up
# waits, for the sanitizers' slower builds.
# Everything listens on 127.0.0.1 only and mutual TLS is off, which is sound only because no
# traffic leaves loopback: elsewhere, turn mutual TLS on.
# Runtimes run as the runtime manager's runtime user (uid 1003), so `up` must run as root.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${TW_BIN:-${BUILD_DIR:-$root/build}/bin}"
last="${XDG_STATE_HOME:-$HOME/.local/state}/taskweave/local.last"
level="${LOG_LEVEL:-INFO}"
runtime_uid=1003

die() {
  echo "local.sh: $*" >&2
  exit 1
}
# The start-up waits' bounds (this script's and the pod runner's) times TW_TIME_SCALE.
time_scale="${TW_TIME_SCALE:-1}"
[[ "$time_scale" =~ ^[1-9][0-9]*$ ]] || die "TW_TIME_SCALE is a whole factor, not \"$time_scale\""

# ---- ports ----------------------------------------------------------------------------------
taken=" "
# Ports are drawn below the usual ephemeral range (32768 and up), so that no outgoing connection
# takes one between its choice and its use, and apart from the modules' default ports (22xxx,
# 31xxx), which other set-ups on the machine may use. They come in blocks of 64 from 12000 on,
# each reserved with an flock on /tmp/tw-port-blocks/FIRST.lock, as the test programs reserve
# theirs: two platforms started at once, or a platform and a test server, never choose the same
# port before either binds it. The lock's descriptor is inherited by every module, so a block
# stays reserved while any of them runs and is free again once the last one has ended.
port_blocks=/tmp/tw-port-blocks
block_base=12000
block_size=64
block_count=300
single_next=0
single_end=0
# reserve_blocks VAR N: locks N consecutive blocks whose ports are all free; the first port in VAR.
reserve_blocks() {
  local rb_n=$2 rb_start rb_i rb_k rb_b rb_first rb_last rb_ok rb_fd rb_fds rb_p
  command -v flock >/dev/null || die "flock is missing: run scripts/install-deps.sh"
  mkdir -p "$port_blocks"
  chmod 1777 "$port_blocks" 2>/dev/null || true
  rb_start=$(((RANDOM * 32768 + RANDOM) % block_count))
  for ((rb_i = 0; rb_i < block_count; rb_i++)); do
    rb_b=$(((rb_start + rb_i) % block_count))
    ((rb_b + rb_n <= block_count)) || continue
    rb_first=$((block_base + rb_b * block_size))
    rb_last=$((rb_first + rb_n * block_size - 1))
    { ((rb_last < 22000 || rb_first > 22999)) && ((rb_last < 31000)); } || continue
    rb_ok=1
    rb_fds=()
    for ((rb_k = 0; rb_k < rb_n && rb_ok; rb_k++)); do
      rb_p="$port_blocks/$((rb_first + rb_k * block_size)).lock"
      [ -e "$rb_p" ] || { : >>"$rb_p" && chmod 0666 "$rb_p"; } 2>/dev/null || true
      exec {rb_fd}>>"$rb_p"
      if flock -n "$rb_fd"; then
        rb_fds+=("$rb_fd")
      else
        exec {rb_fd}>&-
        rb_ok=0
      fi
    done
    # One look at the sockets for the whole range: nothing may use a port of it.
    if ((rb_ok)) && ss -Htan 2>/dev/null | awk -v lo="$rb_first" -v hi="$rb_last" \
      '{ n = split($4, a, ":"); p = a[n] + 0; if (p >= lo && p <= hi) busy = 1 }
       END { exit !busy }'; then
      rb_ok=0
    fi
    if ((rb_ok)); then
      printf -v "$1" '%s' "$rb_first"
      return
    fi
    for rb_fd in "${rb_fds[@]}"; do exec {rb_fd}>&-; done
  done
  die "no block of $((rb_n * block_size)) free ports between $block_base and 32768"
}
# alloc VAR: the next port of a reserved block (free when it was reserved) stored in VAR.
alloc() {
  local p
  while :; do
    if ((single_next >= single_end)); then
      reserve_blocks single_next 1
      single_end=$((single_next + block_size))
    fi
    p=$single_next
    single_next=$((p + 1))
    if [[ "$taken" != *" $p "* ]]; then
      taken+="$p "
      printf -v "$1" '%s' "$p"
      return
    fi
  done
}
# alloc_block VAR N: the first of N consecutive free ports, in blocks of their own.
alloc_block() {
  local first i
  reserve_blocks first $((($2 + block_size - 1) / block_size))
  for ((i = 0; i < $2; i++)); do taken+="$((first + i)) "; done
  printf -v "$1" '%s' "$first"
}
listening() { ss -Htln "( sport = :$1 )" 2>/dev/null | grep -q .; }

# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 50 ms until it succeeds; fails with WHAT
# and the module's output when SECONDS (times TW_TIME_SCALE) pass first or the module's process
# ended.
wait_for() {
  local limit=$(($1 * time_scale)) what=$2 module=$3
  shift 3
  local end=$((SECONDS + limit))
  until "$@"; do
    if [ -n "$module" ] && ! kill -0 "$(cat "$dir/$module/pid")" 2>/dev/null; then
      show_logs "$module"
      die "$what: $module ended ($(ended_status "$module")); its last lines are above"
    fi
    if ((SECONDS >= end)); then
      [ -n "$module" ] && show_logs "$module"
      die "$what: not within ${limit}s"
    fi
    sleep 0.05
  done
}
# ended_status MODULE: "exit status N" as the module's watcher recorded it (waited for briefly).
ended_status() {
  local end=$((SECONDS + 2))
  until [ -s "$dir/$1/status" ] || ((SECONDS >= end)); do sleep 0.02; done
  if [ -s "$dir/$1/status" ]; then echo "exit status $(cat "$dir/$1/status")"; else echo "ended"; fi
}
show_logs() {
  local f
  for f in "$dir/$1/output" "$dir/$1"/logs/*.log; do
    [ -f "$f" ] && {
      echo "---- $f (last lines)" >&2
      tail -n 30 "$f" >&2
    }
  done
  return 0
}

# start MODULE ENV... -- ARGV...: starts a module in a session of its own with exactly the
# environment given, output in DIR/MODULE/output, pid in DIR/MODULE/pid. A small watcher, the
# module's parent, writes its exit status to DIR/MODULE/status when it ends.
start() {
  local module=$1
  shift
  local env=()
  # A sanitizer build's options (suppressions, where reports go) reach every module.
  local v
  for v in TSAN_OPTIONS ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    if [ -n "${!v:-}" ]; then env+=("$v=${!v}"); fi
  done
  while [ "$1" != "--" ]; do
    env+=("$1")
    shift
  done
  shift
  echo "local.sh: starting $module" >&2
  rm -f "$dir/$module/pid" "$dir/$module/status"
  # CPUS_<MODULE> (e.g. CPUS_FRONTEND=0-1, CPUS_RUNTIME_MANAGER=6-7): the cores the module and
  # what it starts (runtimes) may run on.
  local pinvar="CPUS_${module^^}" pin=()
  pinvar="${pinvar//-/_}"
  if [ -n "${!pinvar:-}" ]; then pin=("$(command -v taskset)" -c "${!pinvar}"); fi
  (
    cd "$dir/$module"
    setsid env -i "${env[@]}" "${pin[@]}" "$@" </dev/null >"$dir/$module/output" 2>&1 &
    echo $! >"$dir/$module/pid.tmp"
    mv "$dir/$module/pid.tmp" "$dir/$module/pid"
    s=0
    wait $! || s=$?
    echo "$s" >"$dir/$module/status.tmp"
    mv "$dir/$module/status.tmp" "$dir/$module/status"
  ) </dev/null >/dev/null 2>&1 &
  echo "$module" >>"$dir/modules"
  local end=$((SECONDS + 5))
  until [ -s "$dir/$module/pid" ]; do
    ((SECONDS < end)) || die "$module did not start"
    sleep 0.01
  done
}

etcd_healthy() { etcdctl_ endpoint health --command-timeout=1s >/dev/null 2>&1; }
etcdctl_() { ETCDCTL_API=3 etcdctl --endpoints="$etcd_url" "$@"; }

# info_logged: the modules' level writes INFO lines (which `up` can wait for).
info_logged() { [ "${level^^}" = INFO ] || [ "${level^^}" = DEBUG ]; }

# log_json MODULE: the module's log configuration. Its files rotate at LOG_MAX_MB (default 64)
# with LOG_BACKUPS (default 2) compressed backups, so that a long run cannot fill the disk.
log_json() {
  mkdir -p "$dir/$1/logs"
  printf '{"filepath":"%s","level":"%s","rolling":{"maxsize":%s,"maxbackups":%s,"maxage":1,"compress":true}}\n' \
    "$dir/$1/logs" "$level" "${LOG_MAX_MB:-64}" "${LOG_BACKUPS:-2}" >"$dir/$1/log.json"
}

# ---- up -------------------------------------------------------------------------------------
# refuse_up: the refusal of an `up` into a DIR that already holds a platform (running, or left
# without a `down`).
refuse_up() {
  local alive="" m pid
  for m in $(cat "$dir/modules" 2>/dev/null); do
    pid="$(cat "$dir/$m/pid" 2>/dev/null || true)"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then alive+=" $m"; fi
  done
  if [ -n "$alive" ]; then
    die "$dir holds a running platform (${alive# }); nothing was started. Stop it first: $0 down $dir"
  fi
  die "$dir holds a platform that was not stopped (none of its modules runs); nothing was \
started. Clear it first: $0 down $dir"
}
# up_failed: on the way out of a failed `up`, stops what it started.
up_failed() {
  [ "$up_ok" = 1 ] && return
  if [ -s "$dir/modules" ]; then
    echo "local.sh: up failed, stopping what was started" >&2
    down "$dir" >&2 || true
  else
    rm -f "$dir/modules"
  fi
}
# s3rver_dir: where scripts/install-deps.sh installs the object store's server.
s3rver_dir() {
  echo "${TASKWEAVE_S3RVER_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/taskweave/s3rver-3.7.1}"
}

up() {
  [ "$(id -u)" = 0 ] || die "the runtime manager starts runtimes as its runtime user (uid \
$runtime_uid), which needs root; run as root. Nothing was started."
  for p in taskweave twruntime twcreate twdriver twkeygen sealkit twkube twpodrunner twlogstore; do
    [ -x "$bin/$p" ] || die "$bin/$p is missing: build first (scripts/build.sh)"
  done
  for p in etcd etcdctl ss setsid curl prometheus; do
    command -v "$p" >/dev/null || die "$p is missing: run scripts/install-deps.sh"
  done
  case "${CODE_STORAGE:-objstore}" in
  objstore)
    command -v node >/dev/null && [ -f "$(s3rver_dir)/node_modules/s3rver/package.json" ] ||
      die "the object store (s3rver) is missing: run scripts/install-deps.sh, or set \
CODE_STORAGE=local. Nothing was started."
    ;;
  local) ;;
  *) die "CODE_STORAGE is \"objstore\" or \"local\", not \"$CODE_STORAGE\"" ;;
  esac
  dir="${1:-}"
  if [ -z "$dir" ]; then
    dir="$(mktemp -d "${TMPDIR:-/tmp}/taskweave-local.XXXXXX")"
  else
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
  fi
  # A platform ran in DIR and was stopped: its data (etcd's, the object store's, the keys) is still
  # there, and a new platform on top of it would find its own records taken half-way through.
  if [ -e "$dir/keys" ] && [ ! -e "$dir/modules" ]; then
    die "$dir holds the data of a platform that ran there; nothing was started. Start a new one \
in another DIR (or remove $dir first)"
  fi
  # One platform per DIR: its list of modules is created here, exclusively, before anything
  # starts; an `up` that finds one refuses and starts nothing.
  if ! (set -C && : >"$dir/modules") 2>/dev/null; then refuse_up; fi
  chmod 0755 "$dir"
  mkdir -p "$(dirname "$last")" && echo "$dir" >"$last"
  # A failure half-way stops what was started.
  up_ok=0
  trap 'up_failed' EXIT

  # Programs the runtime user runs, and where its bootstraps record their pids.
  mkdir -p "$dir/bin" "$dir/pids" "$dir/code"
  install -m 0755 "$bin/twruntime" "$dir/bin/twruntime"
  chmod 1777 "$dir/pids"
  if ! setpriv --reuid=$runtime_uid --regid=$runtime_uid --clear-groups \
    test -x "$dir/bin/twruntime" 2>/dev/null; then
    die "the runtime user (uid $runtime_uid) cannot run $dir/bin/twruntime (a parent \
directory is closed to it): choose a DIR under /tmp. Nothing was started."
  fi
  # Keys.
  "$bin/twkeygen" -out "$dir/keys" | grep '^export ' >"$dir/keys.env"
  local keyenv=()
  local line
  local value
  while IFS= read -r line; do
    line="${line#export }"
    value="${line#*=}"
    value="${value#\'}"
    keyenv+=("${line%%=*}=${value%\'}")
  done <"$dir/keys.env"
  chmod -R go+rX "$dir/keys"

  local etcd_port etcd_peer ft_grpc ft_sched ft_http ft_tcp ft_metrics ft_health wm_gs ds_first
  local rm_port rt_first wk_health wk_agent wk_invoke wk_tcp wk_ds wk_rpc
  local fe_port fe_grpc fe_http2 fe_health fe_metrics repo_port repo_health
  alloc etcd_port
  alloc etcd_peer
  for v in ft_grpc ft_sched ft_http ft_tcp wm_gs ft_metrics ft_health rm_port wk_health \
    wk_agent wk_invoke wk_tcp wk_ds wk_rpc fe_port fe_grpc fe_http2 fe_health fe_metrics \
    repo_port repo_health; do
    alloc "$v"
  done
  local rt_ports="${RUNTIME_PORTS:-40}"
  alloc_block rt_first "$rt_ports"
  # The domain schedulers' ports, handed out by the global scheduler.
  alloc_block ds_first 4
  etcd_url="http://127.0.0.1:$etcd_port"
  echo "$etcd_url" >"$dir/etcd.url"
  # The faas scheduler's code: it reads the functions' instance limits and the instances there
  # are from etcd.
  local wm_port pools="${POOLS:-500x500}"
  [[ "$pools" =~ ^[1-9][0-9]*x[1-9][0-9]*(,[1-9][0-9]*x[1-9][0-9]*)*$ ]] ||
    die "POOLS is a list of CPUxMEMORY sizes such as 500x500,1000x2048, not \"$pools\""
  alloc wm_port
  local wm_metrics
  alloc wm_metrics
  local faas_flags="--etcd=127.0.0.1:$etcd_port"
  case "${COLD_START:-pool}" in
  bus) ;;
  pool) faas_flags+=" --worker-manager=127.0.0.1:$wm_port --pool-sizes=$pools" ;;
  *) die "COLD_START is \"bus\" or \"pool\", not \"$COLD_START\"" ;;
  esac
  write_bootstrap "$dir/code/faasscheduler" "faasscheduler $faas_flags"
  local node=node-1 base=("PATH=/usr/bin:/bin" "POD_IP=127.0.0.1" "HOST_IP=127.0.0.1"
    "NODE_ID=node-1" "HOSTNAME=$(uname -n)")

  # etcd.
  mkdir -p "$dir/etcd"
  start etcd "PATH=/usr/bin:/bin" -- etcd --name local --data-dir "$dir/etcd/data" \
    --listen-client-urls "$etcd_url" --advertise-client-urls "$etcd_url" \
    --listen-peer-urls "http://127.0.0.1:$etcd_peer" \
    --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
    --initial-cluster "local=http://127.0.0.1:$etcd_peer" --initial-cluster-state new \
    --listen-metrics-urls '' --heartbeat-interval 10 --election-timeout 100 \
    --max-txn-ops 1024
  wait_for 20 "etcd health" etcd etcd_healthy
  objstore_up
  start_repository

  # One function may take the whole frontend's traffic bucket (20000 a second): the default
  # bucket of a function (2000 a second) is below what one function's instances serve here.
  local bus_limits=""
  local fe_limits=',"trafficLimitParams":{"funcLimitRate":20000,"funcBucketSize":40000}'
  if [ "${NO_INVOKE_LIMITS:-0}" = 1 ]; then
    bus_limits=',"invokeLimit":{"enable":false}'
    fe_limits=',"invokeLimit":{"enable":false},"trafficLimitDisable":true'
  fi
  # functiontask: the bus and the local scheduler, which registers with the global scheduler of
  # the worker manager (at "workerManager"."serviceName" and --global_scheduler_port) once that
  # one listens, and so enters the schedulers' tree.
  mkdir -p "$dir/functiontask"
  log_json functiontask
  printf '{"etcd":{"servers":["127.0.0.1:%s"]},"metrics":{"metricsport":"%s"},"workerManager":{"serviceName":"127.0.0.1","port":"%s"}%s}\n' \
    "$etcd_port" "$ft_metrics" "$wm_port" "$bus_limits" >"$dir/functiontask/config.json"
  printf '{"busstorageconfig":{"storagetype":"none"}}\n' >"$dir/functiontask/conf.json"
  # DEPLOY_DIR: where the node's worker puts code it fetched from the object store.
  start functiontask "${base[@]}" "${keyenv[@]}" "FUNCTIONTASK_HEALTH_PORT=$ft_health" \
    "DEPLOY_DIR=$dir/worker/dep" \
    -- "$bin/taskweave" --module functiontask \
    --config_path "$dir/functiontask/config.json" \
    --storage_config_path "$dir/functiontask/conf.json" \
    --log_config_path "$dir/functiontask/log.json" \
    --grpc_port "$ft_grpc" --local_scheduler_port "$ft_sched" --http_port "$ft_http" \
    --tcp_port "$ft_tcp" --global_scheduler_port "$wm_gs"
  if info_logged; then
    wait_for 30 "functiontask start" functiontask \
      grep -qs "succeed to start a proxy" "$dir/functiontask/logs/functionbus-run.log"
  fi
  wait_for 30 "functiontask listeners" functiontask listening "$ft_grpc"
  wait_for 10 "functiontask listeners" functiontask listening "$ft_sched"

  # runtime-manager.
  mkdir -p "$dir/runtime-manager/runtime" "$dir/runtime-manager/rtlogs"
  chmod 0755 "$dir/runtime-manager" "$dir/runtime-manager/runtime"
  chmod 0777 "$dir/runtime-manager/rtlogs"
  log_json runtime-manager
  printf '{"serverPort":%s,"portNum":%s,"retryTimes":0,"recycleLog":1,"runtimeConfigs":{"initial":{"port":%s}}}\n' \
    "$rm_port" "$rt_ports" "$rt_first" >"$dir/runtime-manager/rm-config.json"
  start runtime-manager "${base[@]}" "${keyenv[@]}" -- "$bin/taskweave" --module runtime-manager \
    --config_path "$dir/runtime-manager/rm-config.json" \
    --log_config_path "$dir/runtime-manager/log.json" \
    --runtime_dir "$dir/runtime-manager/runtime" \
    --runtime_logs_dir "$dir/runtime-manager/rtlogs" --setCmdCred=true \
    --proc_metrics_cpu="${NODE_CPU:-8000}" --proc_metrics_memory="${NODE_MEMORY:-8192}"
  wait_for 20 "runtime-manager listening" runtime-manager listening "$rm_port"

  # worker.
  mkdir -p "$dir/worker/config" "$dir/worker/resource" "$dir/worker/dep/dcache" "$dir/worker/logs"
  log_json worker
  mv "$dir/worker/log.json" "$dir/worker/config/log.json"
  # The object store's keys, sealed, which the node's and the pool pods' workers fetch code
  # with (no line end: it would be read as part of the key).
  printf '%s' "$store_ak" >"$dir/worker/resource/s3-storage-ak"
  printf '%s' "$store_sk" >"$dir/worker/resource/s3-storage-sk"
  local store_yaml=""
  [ -z "$store_url" ] || store_yaml="
  s3Config:
    endpoint: $store_url"
  cat >"$dir/worker/config/config.yaml" <<EOF
commandLine:
  logDir: $dir/worker/logs
runtime:
  type: cpp
  rpcPort: $wk_rpc
  runtimeLogDir: $dir/runtime-manager/rtlogs
deployment:
  depDir: $dir/worker/dep
  storageType: local
  codePackage:
    fileCountsMax: 1000
    zipFileSizeMaxMB: 100
    unzipFileSizeMaxMB: 500
    dirDepthMax: 10$store_yaml
server:
  readTimeout: 30
  writeTimeout: 30
  port: $wk_health
  maxHeaderBytes: 65536
  ioReadTimeout: 30
etcd:
  servers: ["127.0.0.1:$etcd_port"]
invokeServer:
  port: $wk_invoke
backgroundProcessLimit:
  enable: false
EOF
  start worker "${base[@]}" "${keyenv[@]}" "MULTI_RUNTIME_MODE=1" \
    "RUNTIME_TYPE=posix-custom-runtime" -- "$bin/taskweave" --module worker \
    --config "$dir/worker/config/config.yaml" --log_config_path "$dir/worker/config/log.json" \
    --local_scheduler_port "$ft_sched" --rm_port "$rm_port" --worker_agent_port "$wk_agent" \
    --tcp_port "$wk_tcp" --ds_port "$wk_ds"
  wait_for 30 "worker health listener" worker listening "$wk_health"
  wait_for 10 "worker agent listener" worker listening "$wk_agent"
  # The local scheduler places instances once it has polled the worker's resources (logged at
  # INFO; at a higher level the creation of the faas scheduler below is tried again instead).
  if info_logged; then
    wait_for 30 "node resources at the local scheduler" worker grep -Eqs \
      'now NodeResources: Resources-> CPU: \{[1-9]' "$dir/functiontask/logs/functionbus-run.log"
  fi

  # frontend.
  mkdir -p "$dir/frontend"
  log_json frontend
  cat >"$dir/frontend/config.json" <<EOF
{"runtime":{"host":"127.0.0.1","port":"$fe_port","grpcport":"$fe_grpc","http2port":"$fe_http2"},
 "etcd":{"servers":["127.0.0.1:$etcd_port"]},"mutualTLSConfig":{"tlsEnable":false},
 "http":{"resptimeout":60,"workerInstanceReadTimeOut":60,"maxRequestBodySize":6},
 "metricsEnable":true,"metricsConfig":{"metricsport":"$fe_metrics"},
 "usrReqAuthTimeout":${USR_REQ_AUTH_TIMEOUT:-5},
 "slaQuota":${SLA_QUOTA_MS:-5}$fe_limits}
EOF
  # ACCESS_LOG=1: the frontend's access log (DIR/frontend/logs/frontend-interface.log), whose
  # configuration it reads from $HOME/log and which writes only at level DEBUG.
  local fe_home=()
  if [ "${ACCESS_LOG:-0}" = 1 ]; then
    mkdir -p "$dir/frontend/home"
    printf '{"filepath":"%s","level":"DEBUG","rolling":{"maxsize":%s,"maxbackups":%s,"maxage":1,"compress":true}}\n' \
      "$dir/frontend/logs" "${LOG_MAX_MB:-64}" "${LOG_BACKUPS:-2}" >"$dir/frontend/home/log"
    fe_home=("HOME=$dir/frontend/home")
  fi
  start frontend "${base[@]}" "${keyenv[@]}" "${fe_home[@]}" "FRONTEND_HEALTH_PORT=$fe_health" \
    -- "$bin/taskweave" --module frontend --config_path "$dir/frontend/config.json" \
    --log_config_path "$dir/frontend/log.json"
  wait_for 20 "frontend health route" frontend \
    curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$fe_port/healthz"

  pool_up "$wm_port"

  # The faas scheduler: its record, then its instance through the bus. The creation's caller is
  # a stand-in job driver known to the bus (twdriver), which acknowledges the bus's notification
  # of the result (a caller that does not would see the new instance killed ten seconds later),
  # and which keeps the instance running: once its route goes, it creates the next one.
  # It belongs to the system's own tenant (as on a cluster), not to the users' tenant "0", whose
  # app may signal and delete only its own instances.
  local system_tenant=84484117599519693883080472336574
  register_function 0-system-faasscheduler "$dir/code/faasscheduler" "$system_tenant" >/dev/null
  mkdir -p "$dir/creator"
  start creator "PATH=/usr/bin:/bin" -- "$bin/twdriver" --bus "127.0.0.1:$ft_grpc" \
    --job-id job-local-creator --etcd "127.0.0.1:$etcd_port" \
    --keep "$system_tenant/0-system-faasscheduler/\$latest"
  local id="" end=$((SECONDS + 60))
  until id="$(sed -n 's/^running //p' "$dir/creator/output" | head -n 1)" && [ -n "$id" ]; do
    if ((SECONDS >= end)) || ! kill -0 "$(cat "$dir/creator/pid")" 2>/dev/null; then
      show_logs creator
      show_logs functiontask
      show_logs worker
      show_logs runtime-manager
      die "the faas scheduler's instance was not created"
    fi
    sleep 0.05
  done
  echo "$id" >"$dir/faasscheduler.id"
  # The function of HTTP triggers: it answers the trigger's JSON.
  write_bootstrap "$dir/code/json-reply" "json-reply"
  register_function 0-svc-jsonreply "$dir/code/json-reply" >/dev/null
  logstore_up
  prometheus_up "$ft_metrics" "$fe_metrics" "$wm_metrics"
  # The admin service, last (so `down` stops it first); repository_url names the function
  # repository once `up` starts one (empty: its function routes answer 130500).
  admin_up "$repo_url" "http://127.0.0.1:$fe_port"

  # The schedulers' tree: the node's local scheduler has registered with the global scheduler,
  # which started a domain scheduler above it and recorded both in etcd.
  wait_for 60 "the schedulers' tree (node-1 under a domain scheduler)" functiontask tree_formed
  # Every module answers its health route (the runtime manager, which has none, its port).
  local m
  for m in $(cat "$dir/modules"); do
    wait_for 20 "$m's health route" "$m" module_healthy "$m"
  done
  up_ok=1
  cat >"$dir/local.env" <<EOF
frontend=http://127.0.0.1:$fe_port
repository=$repo_url
etcd=$etcd_url
dir=$dir
bus=127.0.0.1:$ft_grpc
faasscheduler=$id
workermanager=http://127.0.0.1:$wm_port
kube=$kube_url
objstore=$store_url
logstore=$logstore_url
prometheus=$prometheus_url
EOF
  cat "$dir/admin/admin.env" >>"$dir/local.env"
  echo "frontend=http://127.0.0.1:$fe_port"
  echo "repository=$repo_url"
  echo "etcd=$etcd_url"
  echo "dir=$dir"
  echo "workermanager=http://127.0.0.1:$wm_port"
  echo "kube=$kube_url"
  [ -z "$store_url" ] || echo "objstore=$store_url"
  echo "prometheus=$prometheus_url"
}

# tree_formed: a record of the schedulers' tree in etcd holds this node.
tree_formed() {
  etcdctl_ get --prefix /zd/scheduler/business/vqk/ --print-value-only 2>/dev/null |
    grep -q '"name":"node-1"'
}

# module_healthy MODULE: the module answers its health route. Needs the ports of `up`.
module_healthy() {
  local h=(curl -fs -o /dev/null --max-time 2)
  case "$1" in
  etcd) etcd_healthy ;;
  objstore) "${h[@]}" "$store_url/" ;;
  function-repo) "${h[@]}" "$repo_url/healthz" ;;
  functiontask) "${h[@]}" "http://127.0.0.1:$ft_health/healthz" ;;
  runtime-manager) listening "$rm_port" ;;
  worker) "${h[@]}" "http://127.0.0.1:$wk_health/healthz" ;;
  frontend) "${h[@]}" "http://127.0.0.1:$fe_port/healthz" ;;
  twkube) "${h[@]}" "$kube_url/api" ;;
  worker-manager) "${h[@]}" "http://127.0.0.1:$wm_port/healthz" ;;
  podrunner) listening "$(sed -n 's/^registrar=.*://p' "$dir/podrunner/output")" ;;
  logstore) listening "$(head -n 1 "$dir/logstore/output")" ;;
  prometheus) "${h[@]}" "$prometheus_url/-/ready" ;;
  admin) "${h[@]}" "$(sed -n 's/^admin=//p' "$dir/admin/admin.env")/healthz" ;;
  *) return 0 ;;
  esac
}

# pool_up WM_PORT: twkube (node "node-1"; the pod runner plays its kubelet), the worker manager
# on WM_PORT with a pool of POOL_SIZE pods (default 2) for the functions' runtime per size of
# POOLS (default 500x500), and the pod runner; returns once all pool pods are Ready. Mutual TLS is off for the
# worker manager and, explicitly, for its global scheduler's listener and dials. Needs dir, bin,
# base, keyenv, level, etcd_port, ft_grpc and pools of `up`; sets kube_url.
pool_up() {
  local wm_port=$1 pool_size="${POOL_SIZE:-2}" kd="$dir/twkube" e
  [[ "$pool_size" =~ ^[0-9]+$ ]] || die "POOL_SIZE is a number of pods, not \"$pool_size\""
  # One pool per size of POOLS ("local" for the first, "local2", ... for the others).
  local pool_list="" size cpu mem name n=0
  for size in ${pools//,/ }; do
    cpu=${size%x*} mem=${size#*x} n=$((n + 1))
    name=local
    ((n == 1)) || name="local$n"
    pool_list+="${pool_list:+,}{\"name\":\"$name\",\"runtimename\":\"posix-custom-runtime\",\"limitcpu\":$cpu,\"limitmem\":$mem,\"requestcpu\":$cpu,\"requestmem\":$mem,\"poolsize\":$pool_size,\"annotations\":{\"taskweave.io/pool\":\"$name\"}}"
  done
  mkdir -p "$kd"
  start twkube "PATH=/usr/bin:/bin" -- "$bin/twkube" -no-kubelet -node node-1=127.0.0.1 \
    -kubeconfig "$kd/kubeconfig"
  wait_for 10 "twkube" twkube grep -qs '^http' "$kd/output"
  kube_url="$(grep -m1 '^http' "$kd/output")"
  # The worker manager's own Deployment, as on a cluster: the pools' Deployments name it as
  # their owner. It runs no pod here (the worker manager is a module of this script).
  curl -fsS --max-time 5 -o /dev/null -X POST -H 'Content-Type: application/json' \
    "$kube_url/apis/apps/v1/namespaces/default/deployments" -d '{"apiVersion":"apps/v1",
    "kind":"Deployment","metadata":{"name":"worker-manager","labels":{"app":"worker-manager"}},
    "spec":{"replicas":0,"selector":{"matchLabels":{"app":"worker-manager"}},
    "template":{"metadata":{"labels":{"app":"worker-manager"}},"spec":{"containers":[
    {"name":"worker-manager","image":"local/worker-manager"}]}}}}' ||
    die "twkube did not take the worker manager's Deployment"

  mkdir -p "$dir/worker-manager"
  log_json worker-manager
  cat >"$dir/worker-manager/config.json" <<EOF
{"namespace":"default","deployDir":"/dcache","resourceManagementType":"kubernetes",
 "metricsConfig":{"metricport":"$wm_metrics"},
 "etcd":{"servers":["127.0.0.1:$etcd_port"]},"mutualTLSConfig":{"tlsEnable":false},
 "poolMgrConfig":{"runtimeConfigs":{"init":{"workerImage":"local/init"},
   "worker":{"workerImage":"local/worker"},
   "posix-custom-runtime":{"workerImage":"local/runtime"}},
  "poolList":{"podgctime":5,"hostaliaseshostname":[{"ip":"127.0.0.1","hostnames":["localhost"]}],
   "pool":[$pool_list]},
  "volumeConfig":{"logMountPath":"/home/zd/log","userLogMountPath":"/home/zd/userlog",
   "runtimeLogMountPath":"/home/zd/rtlog","runtimeMgrLogPath":"/home/zd/rmlog",
   "userOutputLogMountPath":"/home/zd/output","packageHostPath":"/home/zd/package",
   "userStorageConfig":{"userStoragePvcName":"pvc","userStoragePvcMountPath":"/pvc"}}},
 "globalScheduler":{"deployDomainMode":"process","globalSchedulerPort":$wm_gs,
  "domainSchedulerPort":$ds_first,"domainSchedulerPoolSize":4,
  "mutualTLSConfig":{"tlsEnable":false}}}
EOF
  start worker-manager "${base[@]}" "${keyenv[@]}" "FUNCTION_ACTIVE_PORT=$wm_port" \
    "KUBECONFIG=$kd/kubeconfig" "POD_NAMESPACE=default" -- "$bin/taskweave" \
    --module worker-manager --config_path "$dir/worker-manager/config.json" \
    --log_config_path "$dir/worker-manager/log.json"
  wait_for 30 "worker-manager health route" worker-manager \
    curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$wm_port/healthz"

  # The pod runner: each pool pod's runtime manager, worker and load front.
  local pr=(-kubeconfig "$kd/kubeconfig" -taskweave "$bin/taskweave" -dir "$dir/podrunner/pods"
    -etcd "127.0.0.1:$etcd_port" -bus-grpc-port "$ft_grpc" -node node-1 -log-level "$level"
    -worker-resource "$dir/worker/resource" -env "PATH=/usr/bin:/bin")
  ((time_scale == 1)) || pr+=(-ready-timeout-ms $((120000 * time_scale)))
  [ -z "$store_url" ] || pr+=(-object-store "$store_url")
  for e in "${keyenv[@]}"; do pr+=(-env "$e"); done
  for v in TSAN_OPTIONS ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    if [ -n "${!v:-}" ]; then pr+=(-env "$v=${!v}"); fi
  done
  mkdir -p "$dir/podrunner/pods"
  start podrunner "PATH=/usr/bin:/bin" "${keyenv[@]}" -- "$bin/twpodrunner" "${pr[@]}"
  wait_for 10 "pod runner" podrunner grep -qs '^registrar=' "$dir/podrunner/output"
  ((pool_size > 0)) || return 0
  wait_for 120 "$((pool_size * n)) Ready pool pods" podrunner pool_ready $((pool_size * n))
}

# pool_ready N: at least N pool pods are Ready.
pool_ready() {
  local n
  n="$(curl -fs --max-time 2 "$kube_url/api/v1/pods?labelSelector=isPoolPod%3Dtrue" |
    grep -o '{"status":"True","type":"Ready"}' | wc -l)" || return 1
  ((n >= $1))
}

# write_bootstrap CODE_DIR HANDLER: a code directory whose bootstrap records its pid and execs
# the mini runtime with HANDLER (a handler name and its flags). It needs no PATH.
write_bootstrap() {
  mkdir -p "$1"
  cat >"$1/bootstrap" <<EOF
#!/bin/sh
echo \$\$ > "$dir/pids/\$\$"
exec "$dir/bin/twruntime" --handler=$2 "\$@"
EOF
  chmod 0755 "$1" "$1/bootstrap"
}

# objstore_up: with CODE_STORAGE=objstore (the default), the object store that uploaded code goes
# to: s3rver (installed by scripts/install-deps.sh) on 127.0.0.1, with its data under
# DIR/objstore and the bucket "taskweave-code"; sets store_url and the sealed keys store_ak and
# store_sk (s3rver's own fixed keys: it checks signatures, and it serves loopback only). With
# CODE_STORAGE=local there is none: functions name a directory of this machine.
objstore_up() {
  local port launcher="$root/test/support/objstore/s3rver_launcher.js" out
  store_url=""
  store_ak="$(env "${keyenv[@]}" "$bin/sealkit" -encrypt S3RVER | sed -n 's/^encryption result: \([^ ]*\) *$/\1/p')"
  store_sk="$store_ak"
  [ -n "$store_ak" ] || die "sealkit did not encrypt the object store's keys"
  [ "${CODE_STORAGE:-objstore}" = objstore ] || return 0
  [ -f "$launcher" ] || die "$launcher is missing"
  alloc port
  mkdir -p "$dir/objstore/data"
  start objstore "PATH=/usr/bin:/bin" "NODE_PATH=$(s3rver_dir)/node_modules" -- \
    "$(command -v node)" "$launcher" "$port" "$dir/objstore/data"
  wait_for 20 "the object store listening" objstore grep -qs '^READY' "$dir/objstore/output"
  store_url="http://127.0.0.1:$port"
  out="$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -X PUT "$store_url/taskweave-code")" ||
    die "the object store did not answer the bucket's creation"
  [ "$out" = 200 ] || die "the object store refused the bucket's creation (status $out)"
}

# start_repository: the function repository (taskweave --module function-repo) over the
# platform's etcd, with mutual TLS off (it then listens on 127.0.0.1 only). Uploaded code goes to
# the object store ("fileServer" "s3", the bucket "taskweave-code" of business "vqk"); without
# one ("local") the "s3" endpoint and the bucket record are placeholders that its configuration
# check demands, and only functions with local code can be made.
start_repository() {
  local d="$dir/function-repo" fileserver bucket
  mkdir -p "$d/tmp"
  chmod 0700 "$d/tmp"
  log_json function-repo
  repo_url="http://127.0.0.1:$repo_port"
  echo "$repo_url" >"$dir/repository.url"
  if [ -n "$store_url" ]; then
    fileserver="{\"storageType\":\"s3\",\"s3\":{\"endpoint\":\"$store_url\",\"accessKey\":\"$store_ak\",\"secretKey\":\"$store_sk\",\"secure\":false,\"presignedUrlExpires\":600,\"timeout\":30}}"
    bucket="{\"bucketId\":\"taskweave-code\",\"businessId\":\"vqk\",\"url\":\"$store_url\",\"writable\":1,\"description\":\"uploaded code on this machine\"}"
  else
    fileserver='{"storageType":"local","s3":{"endpoint":"http://127.0.0.1:9"}}'
    bucket='{"bucketId":"local-unused","businessId":"vqk","url":"http://127.0.0.1:9","writable":1,"description":"placeholder, unused with local code"}'
  fi
  cat >"$d/config.json" <<EOF
{"etcd":{"servers":["127.0.0.1:$etcd_port"]},"mutualTLSConfig":{"tlsEnable":false},
 "server":{"port":$repo_port},
 "function":{"default":{"defaultMinInstance":"0","defaultMaxInstance":"10",
   "defaultConcurrentNum":"1","maxInstanceUpperLimit":"1000","concurrentNumUpperLimit":"1000"},
  "package":{"uploadTempPath":"$d/tmp","zipFileSizeMaxMB":100,"unzipFileSizeMaxMB":500,
   "fileCountsMax":1000,"dirDepthMax":10,"ioReadTimeout":600000},
  "versionMax":1000,"aliasMax":10,"layerMax":5},
 "trigger":{"urlPrefix":"http://127.0.0.1:$fe_port/service/","type":[{"sourceProvider":"local",
   "effect":"allow","action":"invoke"}]},
 "bucket":[$bucket],
 "runtimeType":["posix-custom-runtime"],"compatibleRuntimeType":["posix-custom-runtime"],
 "fileServer":$fileserver,
 "urn":{"prefix":"zd","zone":"cn","resourceType":"function"}}
EOF
  start function-repo "${base[@]}" "${keyenv[@]}" "FUNCTION_REPO_HEALTH_PORT=$repo_health" \
    "TMPDIR=$d/tmp" -- "$bin/taskweave" --module function-repo --config_path "$d/config.json" \
    --log_config_path "$d/log.json"
  wait_for 20 "function-repo health route" function-repo \
    curl -fs -o /dev/null --max-time 1 "$repo_url/healthz"
}

# repo_call METHOD PATH BODY [TENANT]: a request to the repository as TENANT (default "0") of
# business "vqk"; prints the reply, or fails with it when its "code" is not 0.
repo_call() {
  local reply
  reply="$(curl -sS --max-time 30 -X "$1" -H 'Content-Type: application/json' \
    -H 'x-business-id: vqk' -H "x-tenant-id: ${4:-0}" --data-binary "$3" \
    "$repo_url/function-repository/v1$2")" || die "the repository did not answer $1 $2"
  if [[ "$reply" != '{"code":0,'* ]]; then
    echo "local.sh: the repository refused $1 $2: $reply" >&2
    return 1
  fi
  printf '%s\n' "$reply"
}

# json_member NAME: the first text member NAME of the JSON on standard input.
json_member() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" | head -n 1; }

# register_function NAME CODE_PATH [TENANT]: creates the function of TENANT (default "0") with
# local code, which publishes "$latest" (local code has no numbered versions); prints its URN.
register_function() {
  local name=$1 code=$2 tenant=${3:-0} created
  code="${code//\\/\\\\}"
  code="${code//\"/\\\"}"
  created="$(repo_call POST /functions "{\"name\":\"$name\",\"runtime\":\"posix-custom-runtime\",\
\"cpu\":500,\"memory\":500,\"timeout\":60,\"storageType\":\"local\",\"codePath\":\"$code\",\
\"maxInstance\":\"${FUNCTION_MAX_INSTANCE:-10}\",\"concurrentNum\":\"${FUNCTION_CONCURRENCY:-1}\"}" \
    "$tenant")" || return 1
  echo "function=$(json_member functionVersionUrn <<<"$created")"
}

# logstore_up: the log store the admin service's log search queries (twlogstore, range queries
# under /api/v1) over the files of DIR: the runtime managers' function logs
# (.../logs/instances/*.log) as job "posix-log", and what runtimes write in their own log
# directories (.../rtlogs/log/) as job "user-output-log"; sets logstore_url.
logstore_up() {
  mkdir -p "$dir/logstore"
  start logstore "PATH=/usr/bin:/bin" -- "$bin/twlogstore" -listen 127.0.0.1:0 -prefix /api/v1 \
    -source "posix-log=$dir:.*/logs/instances/[^/]*\.log" \
    -source "user-output-log=$dir:.*/rtlogs/log/.*"
  wait_for 10 "the log store listening" logstore grep -qs '^[0-9]' "$dir/logstore/output"
  logstore_url="http://127.0.0.1:$(head -n 1 "$dir/logstore/output")"
}

# prometheus_up FUNCTIONTASK_PORT FRONTEND_PORT WORKER_MANAGER_PORT: Debian's prometheus on
# 127.0.0.1, its data under DIR/prometheus, scraping the metrics route of functiontask (the
# bus's invocation counts), the frontend and the worker manager every 2 s; sets prometheus_url.
prometheus_up() {
  local port d="$dir/prometheus"
  command -v prometheus >/dev/null || die "prometheus is missing: run scripts/install-deps.sh"
  alloc port
  mkdir -p "$d/data"
  cat >"$d/prometheus.yml" <<EOF
global:
  scrape_interval: 2s
  evaluation_interval: 2s
scrape_configs:
  - job_name: functiontask
    static_configs: [{targets: ["127.0.0.1:$1"]}]
  - job_name: frontend
    static_configs: [{targets: ["127.0.0.1:$2"]}]
  - job_name: worker-manager
    static_configs: [{targets: ["127.0.0.1:$3"]}]
EOF
  prometheus_url="http://127.0.0.1:$port"
  start prometheus "PATH=/usr/bin:/bin" -- "$(command -v prometheus)" \
    --config.file="$d/prometheus.yml" --storage.tsdb.path="$d/data" \
    --web.listen-address="127.0.0.1:$port"
  wait_for 30 "prometheus ready" prometheus curl -fs -o /dev/null --max-time 1 \
    "$prometheus_url/-/ready"
}

# ---- the admin service ----------------------------------------------------------------------
# admin_up REPOSITORY_URL FRONTEND_URL: starts the admin service on 127.0.0.1 in front of the
# repository, the frontend and the worker manager (its instance routes; the platform's etcd tells
# it whose instances it may signal), with the log store of logstore_up and the metrics store of
# prometheus_up, and one app credential: a
# random secret, enciphered with sealkit for the configuration, of tenant "0", business "vqk"
# and privilege mask "1111". The secret stays in DIR/admin/app.secret (mode 0600). Prints the
# admin= and admin_app= lines and where the secret is. Needs dir, bin, base, keyenv, wm_port and
# etcd_port of `up`.
admin_up() {
  local repo_url=$1 fe_url=$2 ad_port secret cipher
  alloc ad_port
  mkdir -p "$dir/admin"
  chmod 0700 "$dir/admin"
  log_json admin
  secret="$(openssl rand -hex 16)"
  (umask 077 && printf '%s\n' "$secret" >"$dir/admin/app.secret")
  cipher="$(printf '%s' "$secret" | env "${keyenv[@]}" "$bin/sealkit" -encrypt - |
    sed -n 's/^encryption result: \([^ ]*\) *$/\1/p')"
  [ -n "$cipher" ] || die "sealkit did not encrypt the admin app secret"
  (umask 077 && cat >"$dir/admin/config.json" <<EOF
{"service":{"function_repo":{"addr":"$repo_url","api_version":"/function-repository/v1","timeout":60},
  "function_accessor":{"addr":"$fe_url","api_version":"/serverless/v1","timeout":90},
  "logger":{"addr":"${logstore_url:-}","api_version":"/api/v1","timeout":30},"metrics":{"addr":"${prometheus_url:-}","api_version":"/api/v1","timeout":30},
  "instance_manager":{"addr":"http://127.0.0.1:$wm_port","api_version":"/worker-manager/v1","timeout":30}},
 "etcd":{"servers":["127.0.0.1:$etcd_port"]},
 "rate_limit":{"create_weight":1,"delete_weight":1,"update_weight":1,"query_weight":1,
  "invoke_weight":1,"log_query_weight":1,"daily_token_of_tenant":100000000,
  "concurrent_token_of_tenant":1000,"total_concurrent_token":10000},
 "server":{"port":$ad_port,"read_timeout":600,"write_timeout":90,"body_limit":"320m"},
 "mutualTLSConfig":{"tlsEnable":false},"cli_version":"local","package_dir":"$dir/admin",
 "identity":{"apps":[{"app_id":"local","app_secret":"$cipher","tenant_id":"0",
  "business_id":"vqk","privilege":"1111"}]}}
EOF
  )
  start admin "${base[@]}" "${keyenv[@]}" -- "$bin/taskweave" --module admin-service \
    --config_path "$dir/admin/config.json" --log_config_path "$dir/admin/log.json"
  wait_for 20 "admin health route" admin \
    curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$ad_port/healthz"
  cat >"$dir/admin/admin.env" <<EOF
admin=http://127.0.0.1:$ad_port
admin_app=local
admin_secret=$dir/admin/app.secret
EOF
  echo "admin=http://127.0.0.1:$ad_port"
  echo "admin_app=local"
  echo "admin_secret=$dir/admin/app.secret"
}

# admin_url: the admin service's base URL of the platform in $dir, or the end with a reason.
admin_url() {
  local url
  url="$(sed -n 's/^admin=//p' "$dir/admin/admin.env" 2>/dev/null | head -n 1)"
  [ -n "$url" ] || die "$dir/admin/admin.env names no admin service"
  printf '%s\n' "$url"
}

# sign METHOD PATH [BODY] [DIR]: the authorization value of the request, signed with the app
# secret of the platform in DIR: HMAC-SHA256 of "METHOD&PATH&QUERY&BODY&appid=ID&timestamp=MS"
# (the path percent-decoded, the query's pieces sorted), in standard Base64 within quotes.
# admin_dir DIR: sets dir to DIR (default: the last `up`'s); fails unless it holds an admin app.
admin_dir() {
  dir="${1:-$(cat "$last" 2>/dev/null || true)}"
  [ -n "$dir" ] && [ -r "$dir/admin/app.secret" ] || die "no admin service found (give its DIR)"
}
# authorization METHOD TARGET: the "authorization" value of a request signed as the admin app of
# DIR; the body as sent (any bytes) comes on standard input.
authorization() {
  local method=$1 target=$2
  command -v openssl >/dev/null || die "openssl is missing: run scripts/install-deps.sh"
  local path=${target%%\?*} query="" secret ts sig
  [ "$path" = "$target" ] || query=${target#*\?}
  [ -n "$path" ] || path=/
  [ "${path:0:1}" = / ] || path="/$path"
  path="$(printf '%b' "$(printf '%s' "$path" | sed 's/\\/\\\\/g; s/%\([0-9A-Fa-f][0-9A-Fa-f]\)/\\x\1/g')")"
  if [ -n "$query" ]; then
    query="$(printf '%s' "$query" | tr '&' '\n' | LC_ALL=C sort | paste -sd '&' -)"
  fi
  secret="$(cat "$dir/admin/app.secret")"
  ts="$(date +%s%3N)"
  sig="$({
    printf '%s&%s&%s&' "$method" "$path" "$query"
    cat
    printf '&appid=local&timestamp=%s' "$ts"
  } | openssl dgst -sha256 -hmac "$secret" -binary | base64 -w0)"
  echo "MERIDOLA-HMAC-SHA256 appid=local, timestamp=$ts, signature=\"$sig\", jwt="
}
sign_cmd() {
  local method=${1:?usage: $0 sign METHOD PATH [BODY] [DIR]}
  local target=${2:?usage: $0 sign METHOD PATH [BODY] [DIR]}
  local body=${3:-}
  admin_dir "${4:-}"
  printf '%s' "$body" | authorization "$method" "$target"
}
# admin [-H 'NAME: VALUE']... METHOD PATH [BODY | @FILE] [DIR]: one request to the admin
# service, signed as its app, with the body (a JSON text, or the bytes of FILE) and any extra
# headers (e.g. "x-storage-type: local"); prints the status line and the body and fails on a
# status of 400 or more.
admin_cmd() {
  local usage="usage: $0 admin [-H 'NAME: VALUE']... METHOD PATH [BODY | @FILE] [DIR]"
  local extra=()
  while [ "${1:-}" = -H ]; do
    [ -n "${2:-}" ] || die "$usage"
    extra+=(-H "$2")
    shift 2
  done
  local method=${1:?$usage} target=${2:?$usage} body=${3:-} file="" url auth out head status
  admin_dir "${4:-}"
  command -v curl >/dev/null || die "curl is missing: run scripts/install-deps.sh"
  url="$(admin_url)"
  [ "${target:0:1}" = / ] || target="/$target"
  if [ "${body:0:1}" = @ ]; then
    file=${body:1}
    [ -f "$file" ] && [ -r "$file" ] || die "cannot read $file"
  fi
  local data=()
  if [ -n "$file" ]; then
    auth="$(authorization "$method" "$target" <"$file")"
    data=(--data-binary "@$file")
  else
    auth="$(printf '%s' "$body" | authorization "$method" "$target")"
    [ -z "$body" ] || data=(--data-binary @-)
  fi
  out="$(mktemp)"
  head="$(mktemp)"
  status="$(printf '%s' "$body" | curl -sS -o "$out" -D "$head" -w '%{http_code}' -X "$method" \
    -H "authorization: $auth" -H "X-Trace-ID: local-admin-$$-$RANDOM" \
    -H "Content-Type: application/json" "${extra[@]}" "${data[@]}" "$url$target")" || {
    rm -f "$out" "$head"
    die "$method $url$target failed"
  }
  # The last status line: a "100 Continue" may come first.
  grep -a '^HTTP/' "$head" | tail -n 1 | tr -d '\r'
  cat "$out"
  [ ! -s "$out" ] || [ -z "$(tail -c 1 "$out")" ] || echo
  rm -f "$out" "$head"
  [ "$status" -lt 400 ]
}

# ---- down -----------------------------------------------------------------------------------
# stop_pid PID SECONDS: SIGTERM, then SIGKILL after SECONDS; prints the exit status when the
# process is a child of this shell, else "stopped"/"killed".
stop_pid() {
  local pid=$1 limit=$2 end
  kill -TERM "$pid" 2>/dev/null || {
    echo "already ended"
    return 0
  }
  end=$((SECONDS + limit))
  while kill -0 "$pid" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]; do
    if ((SECONDS >= end)); then
      kill -KILL "$pid" 2>/dev/null || true
      echo killed
      return 0
    fi
    sleep 0.05
  done
  echo stopped
}

down() {
  dir="${1:-}"
  [ -n "$dir" ] || dir="$(cat "$last" 2>/dev/null || true)"
  [ -n "$dir" ] || die "no platform to stop (give its DIR)"
  if [ ! -f "$dir/modules" ] || ! any_running; then
    echo "local.sh: nothing is running in $dir; nothing to stop"
    # Runtimes outlive their runtime manager.
    [ ! -d "$dir/pids" ] || stop_runtimes
    rm -f "$dir/modules"
    return 0
  fi
  local rc=0 module pid status f
  # Reverse order of the start; runtimes (children of no module) after the runtime manager.
  for module in $(tac "$dir/modules"); do
    pid="$(cat "$dir/$module/pid" 2>/dev/null || true)"
    [ -n "$pid" ] || continue
    status="$(module_stop "$module" "$pid")"
    if [ "$module" = etcd ] && [ "$status" = 143 ]; then
      echo "etcd exit status: 143 (its answer to SIGTERM)"
    else
      echo "$module exit status: $status"
      [ "$status" = 0 ] || rc=1
    fi
    if [ "$module" = worker ]; then
      etcd_url="$(cat "$dir/etcd.url")"
      local left
      left="$(etcdctl_ get --prefix /zd/workeragent/ --keys-only 2>/dev/null | grep . || true)"
      if [ -z "$left" ]; then
        echo "worker registration: removed"
      else
        echo "worker registration: left: $left"
        rc=1
      fi
    fi
    if [ "$module" = podrunner ]; then
      # The pool pods' processes, as the pod runner stopped them.
      grep '^pod ' "$dir/podrunner/output" || true
      if grep -q '^pod .*: exit status [^0]' "$dir/podrunner/output"; then rc=1; fi
    fi
    if [ "$module" = runtime-manager ]; then stop_runtimes; fi
  done
  rm -f "$dir/modules"
  return $rc
}

# any_running: a module of DIR's list runs.
any_running() {
  local m pid
  for m in $(cat "$dir/modules"); do
    pid="$(cat "$dir/$m/pid" 2>/dev/null || true)"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then return 0; fi
  done
  return 1
}

# module_stop MODULE PID: SIGTERM, then the module's exit status as its watcher recorded it
# (SIGKILL after 40 s).
module_stop() {
  local module=$1 pid=$2 end
  if kill -TERM "$pid" 2>/dev/null; then
    end=$((SECONDS + 40))
    while kill -0 "$pid" 2>/dev/null && [ ! -s "$dir/$module/status" ]; do
      if ((SECONDS >= end)); then
        kill -KILL "$pid" 2>/dev/null || true
        echo "killed after 40s"
        return
      fi
      sleep 0.05
    done
  fi
  # The watcher writes the status right after the module ended.
  end=$((SECONDS + 2))
  until [ -s "$dir/$module/status" ] || ((SECONDS >= end)); do sleep 0.02; done
  cat "$dir/$module/status" 2>/dev/null || echo "unknown (its watcher is gone)"
}

stop_runtimes() {
  local f pid
  for f in "$dir/pids"/*; do
    [ -f "$f" ] || continue
    pid="${f##*/}"
    echo "runtime $pid: $(stop_pid "$pid" 10)"
    rm -f "$f"
  done
}

# admin_call METHOD TARGET SIGNED CURL_ARGS...: one request to the admin service of DIR, signed
# as its app over SIGNED (the body as sent, or a multipart upload's X-File-Digest text); sets
# reply (the body) and reply_status.
admin_call() {
  local method=$1 target=$2 signed=$3 url auth out
  shift 3
  url="$(admin_url)"
  auth="$(printf '%s' "$signed" | authorization "$method" "$target")"
  out="$(mktemp)"
  reply_status="$(curl -sS --max-time 120 -o "$out" -w '%{http_code}' -X "$method" \
    -H "authorization: $auth" -H "X-Trace-ID: local-function-$$-$RANDOM" -H 'Expect:' "$@" \
    "$url$target")" || {
    rm -f "$out"
    die "$method $url$target failed"
  }
  reply="$(cat "$out")"
  rm -f "$out"
}

# py: Debian's python3 where it is (a python3 found first on PATH may be a slow wrapper).
py() {
  if [ -x /usr/bin/python3 ]; then /usr/bin/python3 "$@"; else python3 "$@"; fi
}

# zip_code DIR ZIP: the files of DIR (the bootstrap at the top) as a ZIP archive.
zip_code() {
  py - "$1" "$2" <<'EOF'
import os, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as z:
    for base, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(base, f)
            z.write(path, os.path.relpath(path, src))
EOF
}

# handler_code NAME CODE_DIR: a copy of CODE_DIR (which holds an executable `handler`) under
# DIR/code with a bootstrap that runs the mini runtime's exec handler over it: the handler runs
# once per invocation, the body on its standard input, its standard output the result, killed
# with its process group past FUNCTION_TIMEOUT seconds (default 60). Prints
# the copy's directory, which the runtime user can read.
handler_code() {
  local staged
  mkdir -p "$dir/code/functions"
  staged="$(mktemp -d "$dir/code/functions/$1.XXXXXX")"
  cp -R "$2/." "$staged/" || die "could not copy $2"
  cat >"$staged/bootstrap" <<EOF
#!/bin/sh
echo \$\$ > "$dir/pids/\$\$"
exec "$dir/bin/twruntime" --handler=exec --exec-timeout-ms=$((${FUNCTION_TIMEOUT:-60} * 1000)) "\$@" -- ./handler
EOF
  chmod -R go+rX "$staged"
  chmod 0755 "$staged/bootstrap"
  printf '%s\n' "$staged"
}

# function NAME CODE_DIR [DIR]: registers the function through the admin service, as its app
# (tenant "0" of business "vqk"): created (runtime "posix-custom-runtime", 500/500, time-out
# FUNCTION_TIMEOUT s, default 60), or updated when the name exists, with the code of CODE_DIR, then published as the next
# version; prints version=URN of that version. The code goes up as a ZIP archive to the object
# store (multipart, signed over its size in X-File-Digest); with CODE_STORAGE=local, or a
# platform without object store, the function names CODE_DIR itself ("storageType" "local")
# and is "$latest" only: local code is not published as numbered versions.
function_cmd() {
  local usage="usage: $0 function NAME CODE_DIR [DIR]"
  local name=${1:?$usage} code=${2:?$usage} revision storage=objstore zip="" size urn
  admin_dir "${3:-}"
  [[ "${FUNCTION_TIMEOUT:-60}" =~ ^[1-9][0-9]*$ ]] || die "FUNCTION_TIMEOUT is a number of seconds"
  if [ ! -e "$code/bootstrap" ] && [ -f "$code/handler" ] && [ -x "$code/handler" ]; then
    code="$(handler_code "$name" "$code")"
  fi
  [ -x "$code/bootstrap" ] || die "$code holds neither an executable bootstrap nor an \
executable handler"
  code="$(cd "$code" && pwd)"
  [ -n "$(sed -n 's/^objstore=//p' "$dir/local.env" 2>/dev/null)" ] || storage=local
  [ "${CODE_STORAGE:-objstore}" != local ] || storage=local
  local sizes=(cpu 500 memory 500 timeout "${FUNCTION_TIMEOUT:-60}"
    maxInstance "${FUNCTION_MAX_INSTANCE:-10}"
    concurrentNum "${FUNCTION_CONCURRENCY:-1}")
  local fields=() json="" i
  for ((i = 0; i < ${#sizes[@]}; i += 2)); do
    fields+=(-F "${sizes[i]}=${sizes[i + 1]}")
    case "${sizes[i]}" in
    cpu | memory | timeout) json+=",\"${sizes[i]}\":${sizes[i + 1]}" ;;
    *) json+=",\"${sizes[i]}\":\"${sizes[i + 1]}\"" ;;
    esac
  done
  local quoted="${code//\\/\\\\}"
  quoted="${quoted//\"/\\\"}"
  # An existing function is updated from its current revision; the update names "$latest" in
  # full (the repository finds no version of a bare name there).
  local latest_urn="zd:cn:vqk:0:function:$name:\$latest"
  admin_call GET "/serverless/v1/functions/$name" ""
  revision=""
  if [ "$reply_status" = 200 ]; then
    revision="$(json_member revisionId <<<"$reply")"
    [ -n "$revision" ] || die "no revision id in the admin's reply: $reply"
  fi
  if [ "$storage" = objstore ]; then
    zip="$(mktemp --suffix=.zip)"
    rm -f "$zip"
    zip_code "$code" "$zip" || die "could not pack $code"
    size="$(stat -c %s "$zip")"
    if [ -z "$revision" ]; then
      admin_call POST /serverless/v1/functions "$size" -H "X-File-Digest: $size" \
        -F "name=$name" -F runtime=posix-custom-runtime -F storageType=s3 "${fields[@]}" \
        -F "file=@$zip;filename=code.zip;type=application/zip"
    else
      admin_call PUT "/serverless/v1/functions/$latest_urn" "$size" -H "X-File-Digest: $size" \
        -F "revisionId=$revision" -F storageType=s3 "${fields[@]}" \
        -F "file=@$zip;filename=code.zip;type=application/zip"
    fi
    rm -f "$zip"
  else
    local body
    if [ -z "$revision" ]; then
      body="{\"name\":\"$name\",\"runtime\":\"posix-custom-runtime\"$json,\"storageType\":\"local\",\"codePath\":\"$quoted\"}"
      admin_call POST /serverless/v1/functions "$body" -H 'Content-Type: application/json' \
        -H 'x-storage-type: local' --data-binary "$body"
    else
      body="{\"revisionId\":\"$revision\"$json,\"storageType\":\"local\",\"codePath\":\"$quoted\"}"
      admin_call PUT "/serverless/v1/functions/$latest_urn" "$body" -H 'Content-Type: application/json' \
        -H 'x-storage-type: local' --data-binary "$body"
    fi
  fi
  [ "$reply_status" = 200 ] || die "the admin service refused the function (status $reply_status): $reply"
  revision="$(json_member revisionId <<<"$reply")"
  [ -n "$revision" ] || die "no revision id in the admin's reply: $reply"
  if [ "$storage" = local ]; then
    echo "version=$latest_urn"
    return 0
  fi
  local publish="{\"revisionId\":\"$revision\",\"versionDesc\":\"local.sh function\"}"
  admin_call POST "/serverless/v1/functions/$name/versions" "$publish" \
    -H 'Content-Type: application/json' --data-binary "$publish"
  [ "$reply_status" = 200 ] || die "the admin service did not publish $name (status $reply_status): $reply"
  # The publication answers only the revision: the version made of it is read from the list.
  admin_call GET "/serverless/v1/functions/$name/versions?pageIndex=1&pageSize=1000" ""
  [ "$reply_status" = 200 ] || die "the admin service did not list the versions of $name (status $reply_status): $reply"
  urn="$(py -c '
import json, sys
revision = sys.argv[1]
numbered = [f for f in json.load(sys.stdin).get("functions") or []
            if f.get("revisionId") == revision and f.get("versionNumber", "").isdigit()]
if numbered:
    print(max(numbered, key=lambda f: int(f["versionNumber"]))["functionVersionUrn"])
' "$revision" <<<"$reply")"
  [ -n "$urn" ] || die "no published version of revision $revision in the admin's reply: $reply"
  echo "version=$urn"
}

# trigger FUNCTION APP RESOURCE SECRET [DIR]: an HTTP trigger of FUNCTION ($latest) created
# through the admin service, as its app: calls signed with HMAC-SHA256 under SECRET as APP; the
# repository keeps the secret sealed. Prints trigger= with the URL the creation answered.
trigger_cmd() {
  local usage="usage: $0 trigger FUNCTION APP RESOURCE SECRET [DIR]"
  local name=${1:?$usage} app=${2:?$usage} resource=${3:?$usage} secret=${4:?$usage}
  admin_dir "${5:-}"
  [[ "$name" =~ ^[A-Za-z0-9_-]+$ ]] || die "FUNCTION is a function name of letters, digits, - and _"
  [[ "$app" =~ ^[A-Za-z0-9_-]+$ ]] || die "APP is one path segment of letters, digits, - and _"
  [[ "$resource" =~ ^[A-Za-z0-9_./-]+$ ]] || die "RESOURCE holds letters, digits and - _ . /"
  [[ "$secret" =~ ^[A-Za-z0-9_.~+/=-]+$ ]] || die "SECRET holds letters, digits and - _ . ~ + / ="
  local body url
  body="{\"funcId\":\"zd:cn:vqk:0:function:$name:\$latest\",\"triggerType\":\"HTTP\",\"spec\":{\"httpMethod\":\"GET/POST/PUT/DELETE\",\"resourceId\":\"$resource\",\"authFlag\":true,\"authAlgorithm\":\"HMAC-SHA256\",\"appId\":\"$app\",\"appSecret\":\"$secret\"}}"
  admin_call POST /serverless/v1/trigger "$body" -H 'Content-Type: application/json' \
    --data-binary "$body"
  [ "$reply_status" = 200 ] || die "the admin service refused the trigger (status $reply_status): $reply"
  url="$(json_member triggerUrl <<<"$reply")"
  [ -n "$url" ] || die "no trigger URL in the admin's reply: $reply"
  echo "trigger=$url"
}

# Sourced (test/cluster/cluster.sh uses its functions), it only defines them.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

case "${1:-}" in
sign)
  shift
  sign_cmd "$@"
  ;;
admin)
  shift
  admin_cmd "$@"
  ;;
trigger)
  shift
  trigger_cmd "$@"
  ;;
function)
  shift
  function_cmd "$@"
  ;;
up)
  shift
  up "$@"
  ;;
down)
  shift
  down "$@"
  ;;
*)
  echo "usage: $0 up [DIR] | down [DIR] | function NAME CODE_PATH [DIR] |" \
    "sign METHOD PATH [BODY] [DIR] | admin [-H HEADER]... METHOD PATH [BODY | @FILE] [DIR] |" \
    "trigger FUNCTION APP RESOURCE SECRET [DIR]" >&2
  exit 2
  ;;
esac
