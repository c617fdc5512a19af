#!/usr/bin/env bash
# restart_peers.sh: agent restarts by orv-keeper's instance manager beside daemontools'
# supervise, runit's runsv and s6's s6-supervise, in one run.
#
#   bash bench/restart_peers.sh
#   COUNT=100 SERVICES=5 CPUS=2,3 bash bench/restart_peers.sh
#
# Every supervisor keeps SERVICES (default 10) copies of the same static agent running
# (build/stamp_agent, which stamps its start in main() on the monotonic clock). build/restart_peers
# kills the agent that has lived longest with SIGKILL once it has lived at least MIN_AGE seconds
# (default 2), COUNT times (default 220), and takes the time from the kill to the replacement's
# stamp. orv-keeper is the real instance manager (build/restart_latency --serve, its clock moved
# past the 120 s "lived long" threshold at every start, so no restart waits for a back-off); the
# peers run the agent as their service's ./run itself (no shell in between), s6 with readiness
# notification (notification-fd). The supervisors and their agents run on the CPUs in CPUS
# (default 2,3), the killer on KILLER_CPU (default 4). ROUNDS (default 2) alternates the order,
# each round doing COUNT/ROUNDS kills per supervisor; the figures are over all rounds.
#
# BASELINE=PATH adds another build's restart_latency (with --serve) as "orv-keeper (baseline)":
# the way to compare before and after in the same run.
#
# Needs daemontools, runit and s6 (scripts/install-deps.sh). Every process it starts is stopped
# by its pid at the end, and so is every agent still running.
set -euo pipefail
build=${BUILD:-build}
count=${COUNT:-220}
services=${SERVICES:-10}
min_age=${MIN_AGE:-2}
cpus=${CPUS:-2,3}
killer_cpu=${KILLER_CPU:-4}
rounds=${ROUNDS:-2}

say() { echo "restart_peers: $*" >&2; }
for p in supervise runsv s6-supervise taskset; do
  if ! command -v "$p" >/dev/null; then
    say "$p is missing (Debian packages daemontools, runit, s6, util-linux)"
    exit 2
  fi
done
for p in stamp_agent restart_peers restart_latency; do
  [ -x "$build/$p" ] || { say "$build/$p is missing: build first"; exit 2; }
done
agent=$(realpath "$build/stamp_agent")
tmp=$(mktemp -d /tmp/orv-restart-peers.XXXXXX)
sup_pids=()

stop_all() {
  local pid
  for pid in "${sup_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${sup_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  sup_pids=()
  # Agents still running: those of the stamp files whose executable is one of ours.
  local f pid _
  for f in "$tmp"/*.stamps; do
    [ -e "$f" ] || continue
    while read -r pid _; do
      case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in
        "$tmp"/*|"$agent") kill -KILL "$pid" 2>/dev/null || true ;;
      esac
    done <"$f"
  done
}
# shellcheck disable=SC2317 # called from the EXIT trap
cleanup() { stop_all; rm -rf "$tmp"; }
trap cleanup EXIT

# The service directories of one peer, the agent copied in as ./run.
make_dirs() {
  local name=$1 i
  for ((i = 1; i <= services; i++)); do
    mkdir -p "$tmp/$name/s$i"
    cp "$agent" "$tmp/$name/s$i/run"
    if [ "$name" = s6 ]; then echo 5 >"$tmp/$name/s$i/notification-fd"; fi
  done
}

start_peer() {
  local name=$1 i
  case $name in
    orv-keeper|baseline)
      local prog="$build/restart_latency"
      if [ "$name" = baseline ]; then prog=$BASELINE; fi
      STAMP_FILE="$tmp/$name.stamps" taskset -c "$cpus" "$prog" --serve="$services" --agent="$agent" &
      sup_pids+=($!)
      ;;
    *)
      make_dirs "$name"
      for ((i = 1; i <= services; i++)); do
        case $name in
          daemontools) STAMP_FILE="$tmp/$name.stamps" taskset -c "$cpus" supervise "$tmp/$name/s$i" & ;;
          runit) STAMP_FILE="$tmp/$name.stamps" taskset -c "$cpus" runsv "$tmp/$name/s$i" & ;;
          s6) STAMP_FILE="$tmp/$name.stamps" STAMP_NOTIFY_FD=5 taskset -c "$cpus" s6-supervise "$tmp/$name/s$i" & ;;
        esac
        sup_pids+=($!)
      done
      ;;
  esac
}

declare -A labels=([orv-keeper]="orv-keeper instance manager" [baseline]="orv-keeper (baseline)" [daemontools]="daemontools supervise" [runit]="runit runsv"
  [s6]="s6-supervise (readiness)")
peers=(orv-keeper daemontools runit s6)
if [ -n "${BASELINE:-}" ]; then peers=(baseline "${peers[@]}"); fi
per_round=$(((count + rounds - 1) / rounds))
say "$services services each, $count kills each in $rounds rounds, supervisors on CPUs $cpus; load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$tmp/results"
for ((r = 1; r <= rounds; r++)); do
  order=("${peers[@]}")
  if ((r % 2 == 0)); then
    order=()
    for ((i = ${#peers[@]} - 1; i >= 0; i--)); do order+=("${peers[i]}"); done
  fi
  for name in "${order[@]}"; do
    rm -f "$tmp/$name.stamps"
    start_peer "$name"
    taskset -c "$killer_cpu" "$build/restart_peers" --stamps="$tmp/$name.stamps" --label="$name" --services="$services" \
      --count="$per_round" --min-age="$min_age" --raw >>"$tmp/$name.ms"
    stop_all
    rm -rf "${tmp:?}/$name"
  done
done
echo "agent restarts after SIGKILL, kill -> replacement's main(); load $(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${peers[@]}"; do
  sort -g "$tmp/$name.ms" | awk -v label="${labels[$name]}" '
    { v[NR] = $1 }
    function q(p,   i) { i = int(p * (NR - 1) + 0.5) + 1; return v[i] }
    END { printf "%-30s n=%d  median %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms\n", label, NR, q(0.5), q(0.9), q(0.99), v[NR] }'
done
