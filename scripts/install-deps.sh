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
  libgoogle-perftools-dev google-perftools
  # real peers for integration tests
  microsocks tinyproxy
  # release signatures: keys and signatures made by the real tool
  minisign
  # database servers the discovery tests start on loopback ports
  redis-server redis-sentinel mariadb-server postgresql pgbouncer
  # namespaces, other users and file capabilities in the listening-socket tests; ss for its benchmark
  util-linux libcap2-bin iproute2
  # benchmark scripts; the supervisors bench/restart_peers.sh measures beside the daemon
  jq daemontools runit s6
  # the Debian package (scripts/package.sh: dpkg-buildpackage with debhelper; its test runs
  # lintian, devscripts' hardening-check, man and systemd-analyze)
  dpkg-dev debhelper devscripts lintian man-db binutils
  # the package under a booted systemd (tests/system): a Debian root booted with systemd-nspawn
  systemd-container debootstrap
  # fuzz targets (scripts/fuzz.sh): clang and its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
)
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"

# The AWS tests talk to moto_server, which no Debian package provides. Where Python's package tool
# can reach its index, install it for this user; otherwise those tests are skipped with a message
# naming it.
for d in "${PYENV_ROOT:-$HOME/.pyenv}/shims" "$HOME/.local/bin"; do
  if [ -d "$d" ]; then PATH="$PATH:$d"; fi
done
if ! command -v moto_server >/dev/null 2>&1; then
  if command -v python3 >/dev/null 2>&1 && python3 -m pip --version >/dev/null 2>&1; then
    python3 -m pip install --user --quiet --retries 1 --timeout 15 'moto[server]' ||
      echo "install-deps: moto_server could not be installed; the AWS tests will be skipped" >&2
  else
    echo "install-deps: no pip for python3; moto_server is missing and the AWS tests will be skipped" >&2
  fi
fi
