#!/usr/bin/env bash
# download_install_link.sh: download_install over a link shaped like a real one instead of the
# bare loopback, in a network namespace of its own.
#
#   bash bench/download_install_link.sh                          # 1 Gbit/s
#   RATE=100mbit ROUNDS=3 bash bench/download_install_link.sh
#   BENCH=/path/to/other/build/download_install bash bench/download_install_link.sh
#
# It makes a new network namespace (unshare --net, so it needs root), brings its loopback up with
# an MTU of MTU bytes (1500) and shapes it with a token bucket (tc tbf): packets leave at RATE
# (1gbit) at most, in bursts of BURST bytes (256kb), queued up to LATENCY (50ms). In there it runs
# BENCH (build/download_install) with --rounds=ROUNDS (5) --cpu=CPU (1) --size-mb=SIZE_MB (50)
# and any arguments given: the local service, the downloads and the command lines all talk over
# the shaped loopback of that namespace, which ends with the benchmark. Nothing outside the
# namespace is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bench=${BENCH:-build/download_install}
rate=${RATE:-1gbit}
burst=${BURST:-256kb}
latency=${LATENCY:-50ms}
mtu=${MTU:-1500}
rounds=${ROUNDS:-5}
cpu=${CPU:-1}
size=${SIZE_MB:-50}

say() { echo "download_install_link: $*" >&2; }

[ -x "$bench" ] || { say "$bench not built (cmake --build build --target download_install)"; exit 1; }
for p in unshare ip tc; do
  command -v "$p" >/dev/null || { say "$p not found (packages util-linux, iproute2)"; exit 1; }
done
[ "$(id -u)" = 0 ] || { say "needs root to make a network namespace"; exit 1; }

# The namespace lives as long as the shell below; every process of the benchmark ends with it
# (download_install stops the service it started by its pid).
exec unshare --net -- bash -euc '
  ip link set lo mtu "$1" up
  tc qdisc add dev lo root tbf rate "$2" burst "$3" latency "$4"
  echo "link: loopback in a new network namespace, mtu $1, rate $2, burst $3, latency $4"
  bench=$5 rounds=$6 cpu=$7 size=$8
  shift 8
  exec "$bench" --rounds="$rounds" --cpu="$cpu" --size-mb="$size" "$@"
' bash "$mtu" "$rate" "$burst" "$latency" "$bench" "$rounds" "$cpu" "$size" "$@"
