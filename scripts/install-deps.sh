#!/usr/bin/env bash
# Installs what the build and the tests need and is missing. Quick when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libfmt-dev libexpected-dev libyaml-cpp-dev
  libboost-dev libssl-dev zlib1g-dev libopentracing-dev
  libcurl4-openssl-dev libnghttp2-dev prometheus-cpp-dev libhiredis-dev libpugixml-dev libzip-dev
  libgoogle-perftools-dev libjemalloc-dev
  etcd-server etcd-client redis-server lld prometheus
  openssl python3 curl iproute2 nftables wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# kubectl checks the manifests of deploy/kubernetes (test/deploy); Debian's client package
# brings it where no other kubectl is installed.
command -v kubectl >/dev/null || missing+=(kubernetes-client)

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The tests start their own metrics store on loopback; the package's service (which would
  # listen on every interface) is not wanted.
  if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now prometheus >/dev/null 2>&1 || true
  fi
fi

# The metrics store's tests run Debian's prometheus and its rule checker promtool.
if ! command -v promtool >/dev/null; then
  echo "install-deps: the prometheus package did not install promtool" >&2
  exit 1
fi

# s3rver, the S3-compatible server of the object storage tests, in a cache directory outside the
# tree. Its V2 header check leaves the date line empty and so refuses correct signatures: the
# installed copy takes the date line from Date unless x-amz-date is present (applied once; the
# script fails when the line it patches is not there).
s3rver_version=3.7.1
s3rver_dir="${TASKWEAVE_S3RVER_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/taskweave/s3rver-$s3rver_version}"
s3rver_pkg="$s3rver_dir/node_modules/s3rver"
if ! grep -q "\"version\": \"$s3rver_version\"" "$s3rver_pkg/package.json" 2>/dev/null; then
  echo "installing s3rver@$s3rver_version into $s3rver_dir"
  mkdir -p "$s3rver_dir"
  npm install --no-audit --no-fund --silent --prefix "$s3rver_dir" "s3rver@$s3rver_version"
fi
s3rver_auth="$s3rver_pkg/lib/middleware/authentication.js"
s3rver_mark="taskweave: V2 date line"
if ! grep -q "$s3rver_mark" "$s3rver_auth"; then
  s3rver_anchor="      const result = parseHeader(ctx.headers);"
  if [ "$(grep -cxF "$s3rver_anchor" "$s3rver_auth")" != 1 ]; then
    echo "install-deps: cannot patch $s3rver_auth: anchor line not found" >&2
    exit 1
  fi
  sed -i "s|^$s3rver_anchor\$|&\n      canonicalRequest.timestamp = ctx.get('x-amz-date') ? '' : ctx.get('Date'); // $s3rver_mark|" "$s3rver_auth"
  grep -q "$s3rver_mark" "$s3rver_auth" || { echo "install-deps: patching $s3rver_auth failed" >&2; exit 1; }
fi
