#!/usr/bin/env bash
# poll_cost.sh: the daemon's CPU per configuration poll beside 0, 1,000 and 5,000 idle
# processes, in one run.
#
#   bash bench/poll_cost.sh
#   KEEPERS="/path/to/old/orv-keeper build/orv-keeper" WINDOW=60 bash bench/poll_cost.sh
#
# For each daemon of KEEPERS (default: this build's), it starts the daemon against
# build/orv-localservice --demo at the default intervals (agent list every 15 s) with three quiet
# agents (the sample agent as orv-os-metrics and orv-aggregator for the host, orv-aggregator for a
# second host), and then, for each count of COUNTS (default "0 1000 5000"), starts idle processes
# (sleep) until that many run beside it, waits SETTLE_IDLE seconds (default 20, so that a poll
# has seen them) and measures the daemon's CPU time over WINDOW seconds (default 90): the time on
# CPU of all its threads (/proc/PID/task/*/schedstat, ns; threads that end in the window are not
# counted) and utime+stime (/proc/PID/stat, 10 ms ticks). It prints one row per daemon and
# count: the processes on the host, the CPU per poll (the window's CPU divided by WINDOW/15
# polls; check-ins and discovery rounds in the window are included) and the CPU as a share of a
# core. The idle processes and every other process started here are stopped by pid at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

window=${WINDOW:-90}
settle_idle=${SETTLE_IDLE:-20}
counts=${COUNTS:-"0 1000 5000"}
keepers=${KEEPERS:-"$build/orv-keeper"}
version=1.0.0
idle_pids=()
# Quiet agents: a line on standard error only when they start and end.
export SAMPLE_AGENT_INTERVAL=86400000

bench_init poll_cost orv-keeper orv-localservice orv-sample-agent
start_service --demo
for name in orv-os-metrics orv-aggregator; do
  publish "$name" "$version" "$build/orv-sample-agent" >/dev/null
done

# Idle processes: grows the set to n, or empties it with 0.
idle_to() {
  local n=$1 pid
  if ((n == 0)); then
    for pid in "${idle_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    for pid in "${idle_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    idle_pids=()
    return
  fi
  while ((${#idle_pids[@]} < n)); do
    sleep 100000 &
    idle_pids+=($!)
  done
}
# shellcheck disable=SC2317 # called by bench_cleanup
bench_cleanup_hook() { idle_to 0; }

oncpu_ns() { cat "/proc/$1"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%.0f", n}'; }

rows=()
for k in $keepers; do
  KEEPER=$k start_keeper --silent
  if ! wait_host 0; then say "$k registered no OS host"; exit 1; fi
  set_instances "$host" "$version" orv-os-metrics:0 orv-aggregator:0 orv-aggregator:100
  if ! wait_agents 3; then say "$k did not start the three agents"; exit 1; fi
  for n in $counts; do
    idle_to "$n"
    sleep "$settle_idle"
    procs=$(shopt -s nullglob; p=(/proc/[0-9]*); echo "${#p[@]}")
    ns0=$(oncpu_ns "$keeper_pid") t0=$(cpu_ticks "$keeper_pid")
    sleep "$window"
    ns1=$(oncpu_ns "$keeper_pid") t1=$(cpu_ticks "$keeper_pid")
    keeper_alive || { say "$k ended"; exit 1; }
    rows+=("$(awk -v k="$k" -v n="$n" -v p="$procs" -v a="$ns0" -v b="$ns1" -v ta="$t0" -v tb="$t1" -v w="$window" \
      -v hz="$(getconf CLK_TCK)" 'BEGIN {
        polls = w / 15
        printf "%-34s %6d idle  %6d processes  CPU/poll %7.2f ms (ticks: %6.1f ms)  %.4f %% of a core\n",
          k, n, p, (b - a) / 1e6 / polls, (tb - ta) * 1000 / hz / polls, (b - a) / 1e7 / w }')")
    say "${rows[-1]}"
  done
  stop_keeper TERM
  idle_to 0
done
echo "CPU per 15 s poll, 3 quiet agents, default intervals; window ${window} s; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${rows[@]}"
