#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev zlib1g-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libpugixml-dev ca-certificates openssl curl
  # real peers for integration tests
  microsocks tinyproxy
  # namespaces, other users and file capabilities in the listening-socket tests; ss for its benchmark
  util-linux libcap2-bin iproute2
  # benchmark scripts
  jq
)
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
