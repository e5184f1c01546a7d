#!/usr/bin/env bash
# A small cluster of the platform on one machine, in network namespaces of its own:
#   test/cluster/cluster.sh up DIR      a control namespace PREFIX-ctl (etcd, the function
#                                       repository, twkube, the worker manager with its global
#                                       scheduler, the frontend, the admin service) and NODES node
#                                       namespaces PREFIX-n1 ... (default 3), each running
#                                       functiontask, runtime-manager and worker with its own
#                                       NODE_ID and address; registers the faas scheduler and
#                                       creates its instance on n1; returns once every node is in
#                                       the schedulers' tree. Prints the admin service's lines (as
#                                       local.sh does), etcd= and frontend= (addresses inside the
#                                       control namespace), ctl= (its name) and node=NAME,IP,NS
#                                       lines. A failure half-way removes what was made.
#   test/cluster/cluster.sh down DIR    stops every module of DIR (local.sh's order and statuses),
#                                       the runtimes, and removes the namespaces.
#   test/cluster/cluster.sh restart-leader DIR
#                                       kills the worker manager (the global scheduler's leader)
#                                       with SIGKILL and starts it again; returns once its health
#                                       route answers.
#   test/cluster/cluster.sh clean PREFIX
#                                       removes the namespaces named PREFIX-* (a cluster whose
#                                       harness died), ending every process inside them.
# The bridge lives inside the control namespace and each node's link is a veth pair between the
# two, so nothing is added to the machine's own namespace and no packet can leave: the
# namespaces have no default route and no NAT. Addresses: 10.213.0.1 (control), 10.213.0.1N
# (node N). PREFIX (default "twc-$$") names the namespaces; NODE_CPU and NODE_MEMORY (default
# 1000 and 1000) are what each node offers its instances (500 and 500 each), so a node holds two.
# RESP_TIMEOUT is the frontend's response time-out in seconds (default 60): how long a call
# through it may take.
# Modules are started with scripts/local.sh's helpers (sourced), each inside its namespace; the
# ports are the same in every namespace, as each has its own. Root only.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
export TW_BIN="${TW_BIN:-${BUILD_DIR:-$src/build}/bin}"
# shellcheck source=../../scripts/local.sh
source "$src/scripts/local.sh"

prefix="${PREFIX:-twc-$$}"
nodes="${NODES:-3}"
net=10.213.0
ctl_ip="$net.1"
ipcmd="$(command -v ip)"

# Ports, the same in every namespace.
etcd_port=2379 etcd_peer=2380 repo_port=12010 repo_health=12011 fe_port=12020 fe_grpc=12021
fe_http2=12022 fe_health=12023 fe_metrics=12024 wm_port=12030 wm_gs=12031 ds_first=12040
ft_grpc=12100 ft_sched=12101 ft_http=12102 ft_tcp=12103 ft_metrics=12104 ft_health=12105
rm_port=12110 wk_health=12120 wk_agent=12121 wk_invoke=12122 wk_tcp=12123 wk_ds=12124
wk_rpc=12125 rt_first=12200 rt_ports=20

node_ip() { echo "$net.$((10 + $1))"; }
in_ns() { "$ipcmd" netns exec "$@"; }

# make_net: the namespaces, the bridge inside the control one and a veth link per node.
make_net() {
  local i ns
  "$ipcmd" netns add "$prefix-ctl"
  echo "$prefix-ctl" >>"$dir/namespaces"
  "$ipcmd" -n "$prefix-ctl" link set lo up
  "$ipcmd" -n "$prefix-ctl" link add br0 type bridge
  "$ipcmd" -n "$prefix-ctl" addr add "$ctl_ip/24" dev br0
  "$ipcmd" -n "$prefix-ctl" link set br0 up
  for ((i = 1; i <= nodes; i++)); do
    ns="$prefix-n$i"
    "$ipcmd" netns add "$ns"
    echo "$ns" >>"$dir/namespaces"
    "$ipcmd" -n "$ns" link set lo up
    "$ipcmd" -n "$prefix-ctl" link add "n$i" type veth peer name eth0 netns "$ns"
    "$ipcmd" -n "$prefix-ctl" link set "n$i" master br0 up
    "$ipcmd" -n "$ns" addr add "$(node_ip "$i")/24" dev eth0
    "$ipcmd" -n "$ns" link set eth0 up
  done
}

remove_net() {
  local ns pid
  [ -f "$dir/namespaces" ] || return 0
  for ns in $(tac "$dir/namespaces"); do
    for pid in $("$ipcmd" netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    "$ipcmd" netns del "$ns" 2>/dev/null || true
  done
  rm -f "$dir/namespaces"
}

# node_up I: functiontask, runtime-manager and worker of node I in its namespace.
node_up() {
  local i=$1 ns="$prefix-n$1" ip name="n$1"
  ip="$(node_ip "$i")"
  local env=("PATH=/usr/bin:/bin" "POD_IP=$ip" "HOST_IP=$ip" "NODE_ID=$name" "HOSTNAME=$name"
    "${keyenv[@]}")
  local ft="functiontask-$name" rmm="runtime-manager-$name" wk="worker-$name"
  # Each module runs in the node's network namespace and a UTS namespace named after the node
  # (a worker registers under its host name).
  local run=("$ipcmd" netns exec "$ns" "$(command -v unshare)" --uts /bin/sh -c \
    'hostname "$0" && exec "$@"' "$name")
  mkdir -p "$dir/$ft" "$dir/$rmm/runtime" "$dir/$rmm/rtlogs" "$dir/$wk/config" \
    "$dir/$wk/resource" "$dir/$wk/dep/dcache" "$dir/$wk/logs"
  log_json "$ft"
  printf '{"etcd":{"servers":["%s:%s"]},"metrics":{"metricsport":"%s"},"workerManager":{"serviceName":"%s","port":"%s"},"invokeLimit":{"enable":false}}\n' \
    "$ctl_ip" "$etcd_port" "$ft_metrics" "$ctl_ip" "$wm_port" >"$dir/$ft/config.json"
  printf '{"busstorageconfig":{"storagetype":"none"}}\n' >"$dir/$ft/conf.json"
  start "$ft" "${env[@]}" "FUNCTIONTASK_HEALTH_PORT=$ft_health" "DEPLOY_DIR=$dir/$wk/dep" \
    -- "${run[@]}" "$bin/taskweave" --module functiontask \
    --config_path "$dir/$ft/config.json" --storage_config_path "$dir/$ft/conf.json" \
    --log_config_path "$dir/$ft/log.json" --grpc_port "$ft_grpc" \
    --local_scheduler_port "$ft_sched" --http_port "$ft_http" --tcp_port "$ft_tcp" \
    --global_scheduler_port "$wm_gs"

  chmod 0755 "$dir/$rmm" "$dir/$rmm/runtime"
  chmod 0777 "$dir/$rmm/rtlogs"
  log_json "$rmm"
  printf '{"serverPort":%s,"portNum":%s,"retryTimes":0,"recycleLog":1,"runtimeConfigs":{"initial":{"port":%s}}}\n' \
    "$rm_port" "$rt_ports" "$rt_first" >"$dir/$rmm/rm-config.json"
  start "$rmm" "${env[@]}" -- "${run[@]}" "$bin/taskweave" \
    --module runtime-manager --config_path "$dir/$rmm/rm-config.json" \
    --log_config_path "$dir/$rmm/log.json" --runtime_dir "$dir/$rmm/runtime" \
    --runtime_logs_dir "$dir/$rmm/rtlogs" --setCmdCred=true \
    --proc_metrics_cpu="${NODE_CPU:-1000}" --proc_metrics_memory="${NODE_MEMORY:-1000}"

  # The object store's sealed keys, which the worker reads even without one.
  printf '%s' "$store_ak" >"$dir/$wk/resource/s3-storage-ak"
  printf '%s' "$store_sk" >"$dir/$wk/resource/s3-storage-sk"
  log_json "$wk"
  mv "$dir/$wk/log.json" "$dir/$wk/config/log.json"
  cat >"$dir/$wk/config/config.yaml" <<EOF
commandLine:
  logDir: $dir/$wk/logs
runtime:
  type: cpp
  rpcPort: $wk_rpc
  runtimeLogDir: $dir/$rmm/rtlogs
deployment:
  depDir: $dir/$wk/dep
  storageType: local
  codePackage:
    fileCountsMax: 1000
    zipFileSizeMaxMB: 100
    unzipFileSizeMaxMB: 500
    dirDepthMax: 10
server:
  readTimeout: 30
  writeTimeout: 30
  port: $wk_health
  maxHeaderBytes: 65536
  ioReadTimeout: 30
etcd:
  servers: ["$ctl_ip:$etcd_port"]
invokeServer:
  port: $wk_invoke
backgroundProcessLimit:
  enable: false
EOF
  start "$wk" "${env[@]}" "MULTI_RUNTIME_MODE=1" "RUNTIME_TYPE=posix-custom-runtime" \
    -- "${run[@]}" "$bin/taskweave" --module worker \
    --config "$dir/$wk/config/config.yaml" --log_config_path "$dir/$wk/config/log.json" \
    --local_scheduler_port "$ft_sched" --rm_port "$rm_port" --worker_agent_port "$wk_agent" \
    --tcp_port "$wk_tcp" --ds_port "$wk_ds"
}

node_ready() {
  local i=$1 ip
  ip="$(node_ip "$i")"
  curl -fs -o /dev/null --max-time 1 "http://$ip:$ft_health/healthz" &&
    curl -fs -o /dev/null --max-time 1 "http://$ip:$wk_health/healthz" &&
    grep -Eqs 'now NodeResources: Resources-> CPU: \{[1-9]' \
      "$dir/functiontask-n$i/logs/functionbus-run.log"
}

# in_tree NAME: a record of the schedulers' tree in etcd holds node NAME.
in_tree() {
  etcdctl_ get --prefix /zd/scheduler/business/vqk/ --print-value-only 2>/dev/null |
    grep -q "\"name\":\"$1\""
}

# load_keys: the environment that hands the modules their keys (keys.env) as keyenv.
load_keys() {
  keyenv=()
  local line value
  while IFS= read -r line; do
    line="${line#export }"
    value="${line#*=}"
    value="${value#\'}"
    keyenv+=("${line%%=*}=${value%\'}")
  done <"$dir/keys.env"
}

# wm_up: the worker manager with its global scheduler (its configuration written by ctl_up);
# returns once its health route answers.
wm_up() {
  start worker-manager "PATH=/usr/bin:/bin" "POD_IP=$ctl_ip" "HOST_IP=$ctl_ip" "NODE_ID=ctl" \
    "HOSTNAME=ctl" "${keyenv[@]}" "FUNCTION_ACTIVE_PORT=$wm_port" \
    "KUBECONFIG=$dir/twkube/kubeconfig" "POD_NAMESPACE=default" -- "$bin/taskweave" \
    --module worker-manager --config_path "$dir/worker-manager/config.json" \
    --log_config_path "$dir/worker-manager/log.json"
  wait_for 30 "worker-manager health route" worker-manager \
    curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$wm_port/healthz"
}

# ctl_up: everything of `up` that runs inside the control namespace (this script runs there).
ctl_up() {
  local i
  [ -x "$bin/taskweave" ] || die "$bin/taskweave is missing: build first"
  etcd_url="http://$ctl_ip:$etcd_port"
  echo "$etcd_url" >"$dir/etcd.url"
  mkdir -p "$dir/bin" "$dir/pids" "$dir/code" "$dir/etcd"
  install -m 0755 "$bin/twruntime" "$dir/bin/twruntime"
  chmod 1777 "$dir/pids"
  "$bin/twkeygen" -out "$dir/keys" | grep '^export ' >"$dir/keys.env"
  load_keys
  chmod -R go+rX "$dir/keys"
  base=("PATH=/usr/bin:/bin" "POD_IP=127.0.0.1" "HOST_IP=127.0.0.1" "NODE_ID=ctl"
    "HOSTNAME=ctl")

  start etcd "PATH=/usr/bin:/bin" -- etcd --name ctl --data-dir "$dir/etcd/data" \
    --listen-client-urls "$etcd_url,http://127.0.0.1:$etcd_port" \
    --advertise-client-urls "$etcd_url" --listen-peer-urls "http://127.0.0.1:$etcd_peer" \
    --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
    --initial-cluster "ctl=http://127.0.0.1:$etcd_peer" --initial-cluster-state new \
    --listen-metrics-urls '' --heartbeat-interval 10 --election-timeout 100 --max-txn-ops 1024
  wait_for 20 "etcd health" etcd etcd_healthy
  # No object store (code is local); the workers still read its sealed keys.
  CODE_STORAGE=local objstore_up
  start_repository

  # twkube and the worker manager, whose global scheduler listens on the bridge for the nodes'
  # local schedulers; no pool (instances are created through the buses).
  local kd="$dir/twkube" knodes=()
  for ((i = 1; i <= nodes; i++)); do knodes+=(-node "n$i=$(node_ip "$i")"); done
  mkdir -p "$kd"
  start twkube "PATH=/usr/bin:/bin" -- "$bin/twkube" -no-kubelet "${knodes[@]}" \
    -kubeconfig "$kd/kubeconfig"
  wait_for 10 "twkube" twkube grep -qs '^http' "$kd/output"
  kube_url="$(grep -m1 '^http' "$kd/output")"
  mkdir -p "$dir/worker-manager"
  log_json worker-manager
  cat >"$dir/worker-manager/config.json" <<EOF
{"namespace":"default","deployDir":"/dcache","resourceManagementType":"kubernetes",
 "etcd":{"servers":["127.0.0.1:$etcd_port"]},"mutualTLSConfig":{"tlsEnable":false},
 "poolMgrConfig":{"runtimeConfigs":{"posix-custom-runtime":{"workerImage":"local/runtime"}},
  "poolList":{"podgctime":5,"hostaliaseshostname":[{"ip":"127.0.0.1","hostnames":["localhost"]}],
   "pool":[{"name":"cluster","runtimename":"posix-custom-runtime","limitcpu":500,"limitmem":500,
   "requestcpu":500,"requestmem":500,"poolsize":0,
   "annotations":{"taskweave.io/pool":"cluster"}}]},
  "volumeConfig":{"logMountPath":"/home/zd/log","userLogMountPath":"/home/zd/userlog",
   "runtimeLogMountPath":"/home/zd/rtlog","runtimeMgrLogPath":"/home/zd/rmlog",
   "userOutputLogMountPath":"/home/zd/output","packageHostPath":"/home/zd/package",
   "userStorageConfig":{"userStoragePvcName":"pvc","userStoragePvcMountPath":"/pvc"}}},
 "globalScheduler":{"levels":[4],"deployDomainMode":"process","globalSchedulerPort":$wm_gs,
  "domainSchedulerPort":$ds_first,"domainSchedulerPoolSize":4,
  "mutualTLSConfig":{"tlsEnable":false}}}
EOF
  wm_up

  mkdir -p "$dir/frontend"
  log_json frontend
  cat >"$dir/frontend/config.json" <<EOF
{"runtime":{"host":"127.0.0.1","port":"$fe_port","grpcport":"$fe_grpc","http2port":"$fe_http2"},
 "etcd":{"servers":["127.0.0.1:$etcd_port"]},"mutualTLSConfig":{"tlsEnable":false},
 "http":{"resptimeout":${RESP_TIMEOUT:-60},"workerInstanceReadTimeOut":60,"maxRequestBodySize":6},
 "metricsConfig":{"metricsport":"$fe_metrics"},"usrReqAuthTimeout":5,"slaQuota":1000,
 "invokeLimit":{"enable":false},"trafficLimitDisable":true}
EOF
  # The frontend listens on POD_IP and asks the bus of its NODE_ID, n1's, to dial its invocation
  # stream there: it stands beside n1's bus, as on a cluster each node's frontend does.
  start frontend "PATH=/usr/bin:/bin" "POD_IP=$ctl_ip" "HOST_IP=$ctl_ip" "NODE_ID=n1" \
    "HOSTNAME=ctl" "${keyenv[@]}" "FRONTEND_HEALTH_PORT=$fe_health" \
    -- "$bin/taskweave" --module frontend --config_path "$dir/frontend/config.json" \
    --log_config_path "$dir/frontend/log.json"
  wait_for 20 "frontend health route" frontend \
    curl -fs -o /dev/null --max-time 1 "http://$ctl_ip:$fe_port/healthz"

  for ((i = 1; i <= nodes; i++)); do node_up "$i"; done
  for ((i = 1; i <= nodes; i++)); do
    wait_for 60 "node n$i ready" "functiontask-n$i" node_ready "$i"
  done

  # The faas scheduler, created through n1's bus by a stand-in job driver on n1.
  write_bootstrap "$dir/code/faasscheduler" "faasscheduler --etcd=$ctl_ip:$etcd_port"
  register_function 0-system-faasscheduler "$dir/code/faasscheduler" >/dev/null
  mkdir -p "$dir/creator"
  start creator "PATH=/usr/bin:/bin" -- "$ipcmd" netns exec "$prefix-n1" "$bin/twdriver" \
    --bus "$(node_ip 1):$ft_grpc" --address "$(node_ip 1)" --job-id job-cluster-creator
  wait_for 20 "creator known to the bus" creator grep -qx discovered "$dir/creator/output"
  local id driver_port
  driver_port="$(head -n 1 "$dir/creator/output")"
  id="$(in_ns "$prefix-n1" "$bin/twcreate" -bus "$(node_ip 1):$ft_grpc" \
    -etcd "$ctl_ip:$etcd_port" -identity "driver-$(node_ip 1)-$driver_port" -timeout 60 \
    2>"$dir/twcreate.err")" || true
  if [ -z "$id" ]; then
    cat "$dir/twcreate.err" >&2
    show_logs functiontask-n1
    die "the faas scheduler's instance was not created"
  fi
  echo "creator exit status: $(module_stop creator "$(cat "$dir/creator/pid")")" >"$dir/creator/stopped"
  sed -i '/^creator$/d' "$dir/modules"
  echo "$id" >"$dir/faasscheduler.id"
  admin_up "$repo_url" "http://$ctl_ip:$fe_port"

  for ((i = 1; i <= nodes; i++)); do
    wait_for 60 "the schedulers' tree (n$i)" "functiontask-n$i" in_tree "n$i"
  done
  local m
  for m in etcd function-repo worker-manager twkube admin; do
    wait_for 20 "$m's health route" "$m" module_healthy "$m"
  done
}

cluster_failed() {
  [ "$up_ok" = 1 ] && return
  echo "cluster.sh: up failed, removing what was made" >&2
  cluster_down >&2 || true
}

cluster_up() {
  [ "$(id -u)" = 0 ] || die "the cluster needs root (namespaces, the runtime user)"
  dir="${1:?usage: $0 up DIR}"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  if ! (set -C && : >"$dir/modules") 2>/dev/null; then die "$dir holds a cluster already"; fi
  chmod 0755 "$dir"
  echo "$prefix" >"$dir/prefix"
  echo "$nodes" >"$dir/nodes"
  up_ok=0
  trap cluster_failed EXIT
  make_net
  in_ns "$prefix-ctl" env PREFIX="$prefix" NODES="$nodes" TW_BIN="$TW_BIN" \
    NODE_CPU="${NODE_CPU:-1000}" NODE_MEMORY="${NODE_MEMORY:-1000}" LOG_LEVEL="$level" \
    RESP_TIMEOUT="${RESP_TIMEOUT:-60}" \
    "$here/cluster.sh" _ctl_up "$dir"
  up_ok=1
  local i
  echo "etcd=http://$ctl_ip:$etcd_port"
  echo "frontend=http://$ctl_ip:$fe_port"
  echo "ctl=$prefix-ctl"
  for ((i = 1; i <= nodes; i++)); do echo "node=n$i,$(node_ip "$i"),$prefix-n$i"; done
}

cluster_down() {
  local rc=0
  if [ -s "$dir/modules" ]; then
    down "$dir" || rc=$?
  fi
  stop_runtimes >/dev/null 2>&1 || true
  remove_net
  rm -f "$dir/modules"
  return $rc
}

case "${1:-}" in
up)
  cluster_up "${2:-}"
  ;;
down)
  dir="$(cd "${2:?usage: $0 down DIR}" && pwd)"
  prefix="$(cat "$dir/prefix" 2>/dev/null || echo "$prefix")"
  cluster_down
  ;;
restart-leader)
  dir="$(cd "${2:?usage: $0 restart-leader DIR}" && pwd)"
  prefix="$(cat "$dir/prefix" 2>/dev/null || echo "$prefix")"
  pid="$(cat "$dir/worker-manager/pid")"
  kill -KILL "$pid"
  end=$((SECONDS + 10))
  until [ -s "$dir/worker-manager/status" ] || ((SECONDS >= end)); do sleep 0.02; done
  in_ns "$prefix-ctl" env PREFIX="$prefix" TW_BIN="$TW_BIN" LOG_LEVEL="$level" \
    "$here/cluster.sh" _wm_up "$dir"
  ;;
_wm_up)
  dir="$2"
  load_keys
  wm_up
  # Listed once: the stop finds it where the first start put it.
  awk '$0 != "worker-manager" || !seen++' "$dir/modules" >"$dir/modules.tmp"
  mv "$dir/modules.tmp" "$dir/modules"
  ;;
clean)
  p="${2:?usage: $0 clean PREFIX}"
  for ns in $("$ipcmd" netns list | awk '{print $1}' | grep "^$p-" || true); do
    for pid in $("$ipcmd" netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    "$ipcmd" netns del "$ns"
  done
  ;;
_ctl_up)
  dir="$2"
  up_ok=0
  trap 'true' EXIT
  ctl_up
  ;;
*)
  echo "usage: $0 up DIR | down DIR | restart-leader DIR | clean PREFIX" >&2
  exit 2
  ;;
esac
