#!/usr/bin/env bash
# HTTP server benchmark: our server (a handler answering 200 "ok") beside nginx answering a fixed
# 200 "ok", both on the same two pinned cores, loaded by wrk (HTTP/1.1 keep-alive) and h2load
# (HTTP/2 cleartext, one stream per connection) on two other cores, loopback only.
#
# Bench-only tools, not build dependencies: apt-get install wrk nghttp2-client nginx-light
# Build the server optimised first (never the Ci build type):
#   BUILD_DIR=build-rel BUILD_TYPE=RelWithDebInfo scripts/build.sh --target http_bench_server
#
# Settings (environment): SERVER_CPUS (6,7), LOAD_CPUS (4,5), CONNS ("64 256"), DURATION (10),
# REPEAT (3: the median of the runs is reported), BIN (build-rel/bin/http_bench_server).
# Prints a markdown table and our server's allocations per request. Besides requests/s and
# latencies the table gives the servers' CPU time per request (user and system, from /proc),
# which a machine busy with other work disturbs far less than throughput.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
SERVER_CPUS="${SERVER_CPUS:-6,7}"
LOAD_CPUS="${LOAD_CPUS:-4,5}"
CONNS="${CONNS:-64 256}"
DURATION="${DURATION:-10}"
REPEAT="${REPEAT:-3}"
BIN="${BIN:-$root/build-rel/bin/http_bench_server}"
OURS=18080 OURS_NGINX=18081 OURS_NGINX_H2=18082
for t in wrk h2load nginx; do
  command -v "$t" > /dev/null || { echo "missing $t: apt-get install wrk nghttp2-client nginx-light" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "build $BIN first (see the top of this script)" >&2; exit 1; }

work="$(mktemp -d)"
cleanup() {
  [ -f "$work/nginx.pid" ] && nginx -c "$work/nginx.conf" -p "$work" -s stop 2> /dev/null || true
  [ -n "${server_pid:-}" ] && kill -INT "$server_pid" 2> /dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

first="${SERVER_CPUS%%,*}" second="${SERVER_CPUS##*,}"
cat > "$work/nginx.conf" << CONF
worker_processes 2;
worker_cpu_affinity $(python3 -c "print(format(1<<$first,'b'), format(1<<$second,'b'))");
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$OURS_NGINX; location / { return 200 "ok"; } }
  server { listen 127.0.0.1:$OURS_NGINX_H2 http2; location / { return 200 "ok"; } }
}
CONF
taskset -c "$SERVER_CPUS" nginx -c "$work/nginx.conf" -p "$work"
taskset -c "$SERVER_CPUS" "$BIN" --port "$OURS" --threads 2 --h2c > "$work/ours.out" 2>&1 &
server_pid=$!
sleep 1

# One run: prints "rps p50_ms p99_ms".
run_wrk() {
  taskset -c "$LOAD_CPUS" wrk -t2 -c"$2" -d"${DURATION}s" --latency "http://127.0.0.1:$1/" |
    python3 -c '
import re, sys
t = sys.stdin.read()
def ms(v):
    n, u = re.match(r"([\d.]+)(\w+)", v).groups()
    return float(n) * {"us": 0.001, "ms": 1, "s": 1000}[u]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
p50 = ms(re.search(r"^\s+50%\s+(\S+)", t, re.M).group(1))
p99 = ms(re.search(r"^\s+99%\s+(\S+)", t, re.M).group(1))
print(rps, p50, p99)'
}
run_h2load() {
  local log="$work/h2.log"
  rm -f "$log"
  taskset -c "$LOAD_CPUS" h2load -t2 -c"$2" -m1 -D"$DURATION" --log-file="$log" \
    "http://127.0.0.1:$1/" > "$work/h2.out"
  python3 - "$log" "$work/h2.out" << 'PY'
import re, sys
lat = sorted(int(l.split("\t")[2]) for l in open(sys.argv[1]) if l.strip())
out = open(sys.argv[2]).read()
rps = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] / 1000.0
print(rps, q(0.50), q(0.99))
PY
}
# CPU time (user and system, in clock ticks) used so far by the given processes.
ticks() { for p in "$@"; do cut -d' ' -f14,15 "/proc/$p/stat"; done | awk '{t += $1 + $2} END {print t}'; }
nginx_workers() { pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' '; }
hz="$(getconf CLK_TCK)"
# One run with the CPU time per request of the server: prints "rps p50_ms p99_ms cpu_us".
measure() {
  local runner="$1" port="$2" conns="$3"
  shift 3
  local before after out
  before="$(ticks "$@")"
  out="$("$runner" "$port" "$conns")"
  after="$(ticks "$@")"
  python3 -c "import sys; r, p50, p99 = map(float, '$out'.split()); print(r, p50, p99, ($after - $before) * 1e6 / $hz / max(1.0, r * $DURATION))"
}
median() { python3 -c 'import sys, statistics; v=[list(map(float,l.split())) for l in sys.stdin if l.strip()]; print(*[statistics.median(c) for c in zip(*v)])'; }

printf '| protocol | conns | ours req/s | nginx req/s | ratio | ours p50 ms | nginx p50 ms | ours p99 ms | nginx p99 ms | p99 ratio | ours CPU us/req | nginx CPU us/req | CPU ratio |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|---|---|\n'
allocs=""
for proto in h1 h2; do
  kill -USR1 "$server_pid"  # starts this protocol's count of allocations
  for c in $CONNS; do
    ours="" theirs=""
    for _ in $(seq "$REPEAT"); do
      if [ "$proto" = h1 ]; then
        ours+="$(measure run_wrk "$OURS" "$c" "$server_pid")"$'\n'
        theirs+="$(measure run_wrk "$OURS_NGINX" "$c" $(nginx_workers))"$'\n'
      else
        ours+="$(measure run_h2load "$OURS" "$c" "$server_pid")"$'\n'
        theirs+="$(measure run_h2load "$OURS_NGINX_H2" "$c" $(nginx_workers))"$'\n'
      fi
    done
    read -r orps op50 op99 ocpu <<< "$(median <<< "$ours")"
    read -r nrps np50 np99 ncpu <<< "$(median <<< "$theirs")"
    python3 -c "print('| HTTP/%s | $c | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f | %.2f |' % ('1.1' if '$proto' == 'h1' else '2', $orps, $nrps, $orps / $nrps, $op50, $np50, $op99, $np99, $op99 / $np99, $ocpu, $ncpu, $ocpu / $ncpu))"
  done
  sleep 0.2
  before="$(grep -c requests "$work/ours.out" || true)"
  kill -USR1 "$server_pid"
  while [ "$(grep -c requests "$work/ours.out" || true)" = "$before" ]; do sleep 0.1; done
  allocs+="our server, $([ "$proto" = h1 ] && echo HTTP/1.1 || echo HTTP/2): $(grep requests "$work/ours.out" | tail -1)"$'\n'
done
kill -INT "$server_pid"
wait "$server_pid" 2> /dev/null || true
server_pid=""
echo
printf '%s' "$allocs"
