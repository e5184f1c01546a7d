#!/usr/bin/env bash
# Installs what the build and the tests need and is missing. Quick when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libfmt-dev libexpected-dev libyaml-cpp-dev
  libboost-dev libssl-dev zlib1g-dev libopentracing-dev
  libcurl4-openssl-dev libnghttp2-dev prometheus-cpp-dev libhiredis-dev libpugixml-dev libzip-dev
  etcd-server etcd-client redis-server lld
  openssl python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
