#!/usr/bin/env bash
# Streaming benchmark: uploads of a SIZES_MIB body into a file sink (our server's streamed route
# against nginx's PUT with client_body_in_file_only), and the same file read back (our streamed
# reply against nginx serving it), one at a time with curl, loopback only. Both servers are
# pinned to the same core (one I/O thread, one worker) and measured alternately. Reports the
# median throughput of REPEAT runs and each server's peak resident memory during the runs.
#
# Bench-only tool, not a build dependency: apt-get install nginx-light
# Build the server optimised first (never the Ci build type):
#   BUILD_DIR=build-rel BUILD_TYPE=RelWithDebInfo scripts/build.sh --target http_stream_bench_server
#
# Settings (environment): SERVER_CPUS (6), LOAD_CPUS (4), SIZES_MIB ("64 256"), REPEAT (5),
# BIN (build-rel/bin/http_stream_bench_server).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
SERVER_CPUS="${SERVER_CPUS:-6}"
LOAD_CPUS="${LOAD_CPUS:-4}"
SIZES_MIB="${SIZES_MIB:-64 256}"
REPEAT="${REPEAT:-5}"
BIN="${BIN:-$root/build-rel/bin/http_stream_bench_server}"
OURS=18090 THEIRS=18091
command -v nginx > /dev/null || { echo "missing nginx: apt-get install nginx-light" >&2; exit 1; }
[ -x "$BIN" ] || { echo "build $BIN first (see the top of this script)" >&2; exit 1; }

work="$(mktemp -d)"
cleanup() {
  [ -f "$work/nginx.pid" ] && nginx -c "$work/nginx.conf" -p "$work" -s stop 2> /dev/null || true
  [ -n "${server_pid:-}" ] && kill -INT "$server_pid" 2> /dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root" "$work/body-temp" "$work/ours"

cat > "$work/nginx.conf" << CONF
worker_processes 1;
worker_cpu_affinity $(python3 -c "print(format(1<<${SERVER_CPUS%%,*},'b'))");
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile off;
  client_max_body_size 0;
  client_body_temp_path $work/body-temp; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server {
    listen 127.0.0.1:$THEIRS;
    location = /upload {
      root $work/root;
      client_body_in_file_only clean;
      dav_methods PUT;
    }
    location = /file { alias $work/body; }
  }
}
CONF

peak() { awk '/VmHWM/ {print $2 / 1024}' "/proc/$1/status"; }
reset_peak() { echo 5 > "/proc/$1/clear_refs"; }
# MB/s of one transfer: upload (PUT the body) or download (GET /file).
transfer() {
  local port="$1" kind="$2" t
  if [ "$kind" = upload ]; then
    t="$(taskset -c "$LOAD_CPUS" curl -sf -o /dev/null -w '%{time_total}' -T "$work/body" "http://127.0.0.1:$port/upload")"
  else
    t="$(taskset -c "$LOAD_CPUS" curl -sf -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/file")"
  fi
  python3 -c "print($(stat -c %s "$work/body") / 1e6 / $t)"
}
median() { python3 -c 'import sys, statistics; print(statistics.median(float(l) for l in sys.stdin if l.strip()))'; }

printf '| transfer | MiB | ours MB/s | nginx MB/s | ratio | ours peak RSS MiB | nginx worker peak RSS MiB |\n'
printf '|---|---|---|---|---|---|---|\n'
for size in $SIZES_MIB; do
  head -c "$((size << 20))" /dev/urandom > "$work/body"
  taskset -c "$SERVER_CPUS" nginx -c "$work/nginx.conf" -p "$work"
  taskset -c "$SERVER_CPUS" "$BIN" --port "$OURS" --threads 1 --dir "$work/ours" --file "$work/body" > "$work/ours.out" 2>&1 &
  server_pid=$!
  sleep 1
  worker="$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)"
  for kind in upload download; do
    reset_peak "$server_pid"
    reset_peak "$worker"
    ours="" theirs=""
    for _ in $(seq "$REPEAT"); do
      ours+="$(transfer "$OURS" "$kind")"$'\n'
      theirs+="$(transfer "$THEIRS" "$kind")"$'\n'
      rm -f "$work/root/upload"
    done
    o="$(median <<< "$ours")" n="$(median <<< "$theirs")"
    python3 -c "print('| $kind | $size | %.0f | %.0f | %.2f | %.1f | %.1f |' % ($o, $n, $o / $n, $(peak "$server_pid"), $(peak "$worker")))"
  done
  kill -INT "$server_pid"
  wait "$server_pid" 2> /dev/null || true
  server_pid=""
  nginx -c "$work/nginx.conf" -p "$work" -s stop
  while [ -f "$work/nginx.pid" ]; do sleep 0.1; done
done
