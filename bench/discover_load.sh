#!/usr/bin/env bash
# discover_load.sh: the CPU of one discovery round on a busy host beside one `ss -ltnp`, without
# and with TIME_WAIT sockets left over, in one run.
#
#   bash bench/discover_load.sh
#   PROCS=1000 PAIRS=10000 TIMEWAIT=18000 ROUNDS=10 CPUS=8-11 bash bench/discover_load.sh
#
# Runs as root in a network namespace of its own (unshare --net; its loopback up, its ephemeral
# port range widened), so that none of its sockets takes a port of the host. In it: PROCS idle
# processes (sleep, default 1,000), PAIRS connected loopback pairs held open (2 x PAIRS sockets,
# default 10,000 pairs: 20k sockets; bench/socket_load.py), then
#   without TIME_WAIT  `ss -ltnp` SS_RUNS times (default 5; its median CPU per run) and
#                      build/discover_round --rounds=ROUNDS (default 10; its median CPU per round:
#                      the name search, the listening-socket lookup and every driver's probes of
#                      the servers it starts)
#   with TIME_WAIT     TIMEWAIT (default 18,000) connections made and closed by the client first,
#                      left in TIME_WAIT for the kernel's 60 s, and the same two measures again
# It prints each figure, the round's CPU against one `ss -ltnp` and the round's CPU with TIME_WAIT
# against without. Targets: a round at most 0.5x one `ss -ltnp`, with TIME_WAIT within 1.2x of
# without. Everything runs pinned to CPUS (default 8-11) and every process started here is
# stopped by its pid when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
procs=${PROCS:-1000}
pairs=${PAIRS:-10000}
timewait=${TIMEWAIT:-18000}
rounds=${ROUNDS:-10}
ss_runs=${SS_RUNS:-5}
cpus=${CPUS:-8-11}
say() { echo "discover_load: $*" >&2; }

if [ -z "${DISCOVER_LOAD_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { say "needs root (a network namespace of its own)"; exit 2; }
  for p in "$build/discover_round" "$(command -v ss || true)" "$(command -v unshare || true)"; do
    [ -x "$p" ] || { say "missing ${p:-ss or unshare} (build first; iproute2, util-linux)"; exit 2; }
  done
  exec unshare --net -- env DISCOVER_LOAD_NETNS=1 taskset -c "$cpus" bash "$0" "$@"
fi

ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
tmp=$(mktemp -d /tmp/orv-discover_load.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# The sockets held open, 5,000 pairs a holder (a process may have few descriptors open).
held=0
for ((i = 0; i * 5000 < pairs; i++)); do
  n=$((pairs - i * 5000 < 5000 ? pairs - i * 5000 : 5000))
  python3 bench/socket_load.py hold "$n" $((40100 + i)) >"$tmp/hold$i" 2>&1 &
  pids+=($!)
  for ((t = 0; t < 1200; t++)); do
    grep -q '^ready' "$tmp/hold$i" && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  read -r ready count <"$tmp/hold$i" || true
  [ "$ready" = ready ] || { say "a socket holder did not get ready: $(cat "$tmp/hold$i")"; exit 1; }
  held=$((held + count))
done
for ((i = 0; i < procs; i++)); do
  sleep 100000 &
  pids+=($!)
done

measure() {
  local label=$1 tw ss_ms out round_ms
  tw=$(ss -Htan state time-wait | wc -l)
  ss_ms=$(python3 bench/socket_load.py cpu "$ss_runs" ss -ltnp)
  out=$("$build/discover_round" --rounds="$rounds")
  round_ms=$(echo "$out" | awk '/^cpu ms per round/ {for (i = 1; i < NF; i++) if ($i == "median") print $(i + 1)}')
  say "$label: $(echo "$out" | grep -m1 'hosts found')"
  rows+=("$(printf '%-18s %6d sockets  %6d TIME_WAIT  ss -ltnp %8.1f ms CPU  round %8.1f ms CPU  round/ss %.2f' \
    "$label" "$held" "$tw" "$ss_ms" "$round_ms" "$(awk -v a="$round_ms" -v b="$ss_ms" 'BEGIN { print a / b }')")")
  say "${rows[-1]}"
  last_round=$round_ms
}

say "$(ls -d /proc/[0-9]* | wc -l) processes on the host, $held sockets held"
rows=()
measure "without TIME_WAIT"
without=$last_round
made=$(python3 bench/socket_load.py timewait "$timewait" 40099)
say "$made connections closed into TIME_WAIT"
measure "with TIME_WAIT"
with=$last_round
echo "discover_load: $procs idle processes, $pairs connected pairs, load $(cut -d' ' -f1-3 /proc/loadavg), CPUs $cpus"
printf '%s\n' "${rows[@]}"
awk -v a="$with" -v b="$without" 'BEGIN { printf "round with TIME_WAIT / without: %.2f\n", a / b }'

