#!/usr/bin/env bash
# footprint.sh: memory, threads, wake-ups and CPU time of the daemon while it supervises one agent
# and then three, beside a floor program that only initialises libcurl and makes one request.
#
#   bash bench/footprint.sh                  # two 600-second windows
#   DURATION=30 bash bench/footprint.sh      # short windows
#   RUNS="http:60s https:60s" PHASES=three bash bench/footprint.sh   # HTTP beside HTTPS
#
# It starts build/orv-localservice in demo mode on a free loopback port, publishes the sample
# agent as orv-os-metrics and orv-aggregator (the OS agents every daemon runs), starts
# build/orv-keeper in the foreground against it (every directory it writes in a temporary
# directory) and waits until the daemon has registered its host. Then two windows of DURATION
# seconds each, the floor (build/curl_floor) sampled in both:
#   one agent     the host's agent list set through the control API to orv-os-metrics alone
#   three agents  orv-os-metrics and orv-aggregator for the host, orv-aggregator for a second
#                 monitored host
# With RUNS, the service and the daemon are started anew for each run of the list, one after
# another, and each run goes through the windows of PHASES. A run is "http" or "https" (the
# service's --https; the daemon then takes its certificate with --skip-certs, since it has no
# option to trust one more), optionally with ":DURATION", the service's --keep-alive (how long it
# keeps an idle connection open; default its own, 5s, shorter than a poll).
# Each window starts once exactly those agents run under the daemon. Figures of each window:
#   RSS, PSS and private dirty memory  from /proc/PID/smaps_rollup, every INTERVAL seconds
#   threads                            from /proc/PID/status, the largest count sampled
#   wake-ups per second                voluntary + involuntary context switches of every thread
#                                      (/proc/PID/task/*/status), end minus start, per second
#   CPU time                           utime + stime from /proc/PID/stat, as % of one core,
#                                      and the time on CPU of all threads in ms
#                                      (/proc/PID/task/*/schedstat)
# and, per window of the daemon, from the service's request log: its requests, the connections
# they went over and the connections it opened in the window (over HTTPS, each one TLS handshake;
# "resumed": of those, handshakes that resumed an earlier session).
# and, at the end, the daemon's and the floor's RSS and private dirty memory by mapping
# (/proc/PID/smaps).
#
# Settings (environment):
#   DURATION=600      seconds of each window
#   PHASES="one three"  the windows, each run
#   RUNS="http"       the transports, each with its own service and daemon (see above)
#   INTERVAL=5        seconds between memory samples
#   SETTLE=120        longest wait for the registration and then for the agents to run
#   BUILD=build       where the programs are
#   KEEPER=path       another build of the daemon, run against this build's service and agent
#   KEEPER_ARGS=""    more daemon options (e.g. --log-level=6 for debug lines)
#   KEEP_TMP=1        keep the temporary directory (daemon and service output) for a look
#
# Exit status: 0 when both programs were measured in both windows, 1 when the daemon could not be
# (it ended, or its agents did not run: see the notes printed), 2 on a set-up failure.
# Every process started here is stopped by its pid when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

duration=${DURATION:-600}
interval=${INTERVAL:-5}
version=1.0.0
read -r -a phases <<<"${PHASES:-one three}"
read -r -a runs <<<"${RUNS:-http}"
declare -A phase_instances=([one]="orv-os-metrics:0" [three]="orv-os-metrics:0 orv-aggregator:0 orv-aggregator:100")
declare -A phase_label=([one]="1 agent" [three]="3 agents")
for phase in "${phases[@]}"; do
  if [ -z "${phase_instances[$phase]:-}" ]; then echo "footprint: unknown phase $phase (one, three)" >&2; exit 2; fi
done
for run in "${runs[@]}"; do
  case $run in
    http | https | http:* | https:*) ;;
    *) echo "footprint: bad run $run (http or https, optionally :KEEP-ALIVE)" >&2; exit 2 ;;
  esac
done

bench_init footprint orv-keeper orv-localservice orv-sample-agent curl_floor

# start_run RUN: the local service for run (http[:KEEP-ALIVE] or https[:KEEP-ALIVE]) with the
# sample agent published as both OS agents; sets keeper_tls to the daemon's extra options.
start_run() {
  local run=$1 scheme=${1%%:*} args=(--demo)
  [ "$run" = "$scheme" ] || args+=("--keep-alive=${run#*:}")
  keeper_tls=()
  if [ "$scheme" = https ]; then
    args+=(--https --write-cert "$tmp/service-cert.pem")
    keeper_tls=(--skip-certs)
  fi
  start_service "${args[@]}"
  # The demo publishes the sample agent under one agent name; publish it under both names used
  # here.
  for name in orv-os-metrics orv-aggregator; do
    publish "$name" "$version" "$build/orv-sample-agent" >/dev/null
  done
}
start_run "${runs[0]}"

# Freshly built programs still have unwritten pages in the page cache, which smaps counts as
# the mapping's private dirty memory: write them out first.
sync
# ---- the floor ---------------------------------------------------------------------------------
CURL_FLOOR_TOKEN=$token CURL_FLOOR_CAINFO=${svc_cacert:-} "$build/curl_floor" "$api/v2/ping" \
  $(((${#phases[@]} * (duration + 3 * settle) + 3 * settle + 60) * ${#runs[@]})) >"$tmp/floor.out" 2>&1 &
floor_pid=$!
track "$floor_pid"

# ---- the daemon --------------------------------------------------------------------------------
notes=()
keeper_ok=1
keeper_ended() {
  local rc=0
  wait "$keeper_pid" || rc=$?
  untrack "$keeper_pid"
  keeper_pid=""
  notes+=("orv-keeper ended on its own with status $rc $1 (last lines of its output below)")
  keeper_ok=0
}

t0=$(now)
until [ -s "$tmp/floor.out" ]; do
  if ! kill -0 "$floor_pid" 2>/dev/null || [ "$(elapsed_since "$t0")" -ge 30 ]; then
    say "curl_floor did not make its request:"
    cat "$tmp/floor.out" >&2
    exit 2
  fi
  sleep 0.1
done
floor_status=$(sed -n 's/^status //p' "$tmp/floor.out")
hz=$(getconf CLK_TCK)

# ---- the windows -------------------------------------------------------------------------------
# Per "phase:program": the largest and the last memory sample, the largest thread count, CPU
# ticks and context switches at both ends, the number of samples and the window's length.
declare -A max_rss=() max_pss=() max_dirty=() max_threads=() last=() cpu0=() cpu1=() cs0=() cs1=() samples=()
declare -A window=() running=() measured=() ns0=() ns1=() conns=()

oncpu_ns() { cat "/proc/$1"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%.0f", n}'; }
# Major page faults of pid: pages read back from disk, which an idle daemon only has when the
# machine is short of memory and dropped its pages.
major_faults() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return 0; }
  stat=${stat##*) }
  echo "$stat" | awk '{print $10}'
}

# The daemon's requests after request number seq0 in the service's log: "REQUESTS CONNECTIONS
# NEW RESUMED", where NEW counts the connections that carried none of the requests up to seq0 and
# RESUMED those of them whose TLS handshake resumed a session.
connection_use() {
  ctlcall GET /requests | jq -r --argjson s "$1" '
    [.data[] | select(.seq <= $s) | .conn] as $before
    | [.data[] | select(.seq > $s)] as $w
    | ($w | map(.conn) | unique) as $used
    | ($used - $before) as $new
    | [$w | length, ($used | length), ($new | length),
       ([$w[] | select(.tlsResumed == true) | .conn] | unique | map(select(. as $c | $new | index($c))) | length)]
    | @tsv' 2>/dev/null || echo "? ? ? ?"
}

# measure PHASE: samples the daemon (while it runs) and the floor for DURATION seconds; the
# figures go under the current run's name.
measure() {
  local phase=$run:$1 n k start tick pause m rss pss dirty th seq0="" majflt0=0 majflt
  local -a names=(floor)
  declare -A pid_of=([floor]=$floor_pid)
  if keeper_alive; then
    names=(keeper floor)
    pid_of[keeper]=$keeper_pid
  fi
  for n in "${names[@]}"; do
    k=$phase:$n
    max_rss[$k]=0 max_pss[$k]=0 max_dirty[$k]=0 max_threads[$k]=0 samples[$k]=0
    cpu0[$k]=$(cpu_ticks "${pid_of[$n]}") cs0[$k]=$(context_switches "${pid_of[$n]}") ns0[$k]=$(oncpu_ns "${pid_of[$n]}")
  done
  if [ -n "${pid_of[keeper]:-}" ]; then
    seq0=$(ctlcall GET /info | jq -r '.requests' || true)
    majflt0=$(major_faults "$keeper_pid")
  fi
  say "sampling ${names[*]} with ${phase_label[$1]} over $run for $duration s (every $interval s)"
  start=$(now)
  tick=0
  while :; do
    for n in "${names[@]}"; do
      k=$phase:$n
      if m=$(memory "${pid_of[$n]}"); then
        read -r rss pss dirty <<<"$m"
        last[$k]="$rss $pss $dirty"
        ((rss > max_rss[$k])) && max_rss[$k]=$rss
        ((pss > max_pss[$k])) && max_pss[$k]=$pss
        ((dirty > max_dirty[$k])) && max_dirty[$k]=$dirty
        samples[$k]=$((samples[$k] + 1))
      fi
      th=$(threads "${pid_of[$n]}")
      if [ -n "$th" ] && ((th > max_threads[$k])); then max_threads[$k]=$th; fi
    done
    if [ -n "${pid_of[keeper]:-}" ] && ! keeper_alive; then
      keeper_ended "during the window with ${phase_label[$1]} over $run"
      names=(floor)
      unset 'pid_of[keeper]'
    fi
    # Sleep until the next sample is due (or the window ends), on a fixed schedule.
    tick=$((tick + 1))
    pause=$(awk -v s="$start" -v d="$duration" -v i="$interval" -v k="$tick" -v n="$(now)" \
      'BEGIN { t = s + k * i; if (t > s + d) t = s + d; printf "%.3f", t - n }')
    awk -v p="$pause" 'BEGIN { exit !(p > 0) }' || break
    sleep "$pause"
  done
  window[$phase]=$(awk -v s="$start" -v n="$(now)" 'BEGIN { printf "%.1f", n - s }')
  for n in "${names[@]}"; do
    k=$phase:$n
    cpu1[$k]=$(cpu_ticks "${pid_of[$n]}") cs1[$k]=$(context_switches "${pid_of[$n]}") ns1[$k]=$(oncpu_ns "${pid_of[$n]}")
    measured[$k]=1
  done
  if [ -n "${pid_of[keeper]:-}" ]; then
    [ -z "$seq0" ] || conns[$phase]=$(connection_use "$seq0")
    majflt=$(($(major_faults "$keeper_pid") - majflt0))
    if [ "$majflt" -gt 20 ]; then
      notes+=("orv-keeper had $majflt major page faults (pages read back from disk) in the window with ${phase_label[$1]} over $run: the machine was short of memory, its CPU and wake-ups are not those of an idle daemon")
    fi
    find_agents >/dev/null
    running[$phase]=${#agent_pids[@]}
    if [ -n "$(instance_problems)" ]; then
      notes+=("at the end of the window with ${phase_label[$1]} over $run: $(instance_problems)")
      keeper_ok=0
    fi
  fi
}

first_run=1
for run in "${runs[@]}"; do
  if [ "$first_run" != 1 ]; then
    # The previous run's daemon (its agents with it) and service make way for this run's.
    if [ -n "$keeper_pid" ]; then stop_keeper TERM; fi
    stop_pid "$svc_pid"
    rm -rf "${tmp:?}/bin" "$tmp/download" "$tmp/lock" "$tmp/run"
    host=""
    start_run "$run"
  fi
  first_run=0
  start_keeper --silent "${keeper_tls[@]}"
  if ! wait_host 0; then
    if keeper_alive; then
      notes+=("orv-keeper registered no OS host within ${settle} s over $run")
      keeper_ok=0
    else
      keeper_ended "before registering its host over $run"
    fi
  fi
  for phase in "${phases[@]}"; do
    if [ -n "$host" ] && keeper_alive; then
      # shellcheck disable=SC2086 # the instances are a list
      set_instances "$host" "$version" ${phase_instances[$phase]}
      say "host $host lists the agents:" \
        "$(ctlcall GET "/hosts/$host/agents" | jq -r '[.data[]? | "\(.agent)(\(.targetHost)) \(.version)"] | join(", ")' || true)"
      if ! wait_agents "${#expected[@]}"; then
        if keeper_alive; then
          notes+=("the agents did not run as asked within ${settle} s (${phase_label[$phase]} over $run): $(instance_problems)")
          keeper_ok=0
        else
          keeper_ended "before its agents ran (${phase_label[$phase]} over $run)"
        fi
      fi
    fi
    measure "$phase"
  done
done
if keeper_alive; then memory_by_mapping "$keeper_pid" >"$tmp/maps.keeper"; fi
memory_by_mapping "$floor_pid" >"$tmp/maps.floor" || true

# ---- the table ---------------------------------------------------------------------------------
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
echo
echo "footprint over $((${#runs[@]} * ${#phases[@]})) windows of ${duration} s, memory sampled every ${interval} s" \
  "(MiB; wake-ups per second; CPU % of one core, and ms on CPU in the window); load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-36s %8s %8s %8s %8s %9s %9s %7s %8s %8s %8s %7s\n' program "RSS max" "RSS end" "PSS max" "PSS end" \
  "dirty max" "dirty end" threads "wakeup/s" "CPU %" "CPU ms" samples
row() {  # key label
  local k=$1 label=$2 rss pss dirty cpu wake w ms
  read -r rss pss dirty <<<"${last[$k]:-0 0 0}"
  w=${window[${k%:*}]}
  cpu=$(awk -v a="${cpu0[$k]}" -v b="${cpu1[$k]}" -v hz="$hz" -v w="$w" 'BEGIN { printf "%.3f", (b - a) / hz / w * 100 }')
  wake=$(awk -v a="${cs0[$k]}" -v b="${cs1[$k]}" -v w="$w" 'BEGIN { printf "%.2f", (b - a) / w }')
  ms=$(awk -v a="${ns0[$k]:-0}" -v b="${ns1[$k]:-0}" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
  printf '%-36s %8s %8s %8s %8s %9s %9s %7s %8s %8s %8s %7s\n' "$label" "$(mib "${max_rss[$k]}")" "$(mib "$rss")" \
    "$(mib "${max_pss[$k]}")" "$(mib "$pss")" "$(mib "${max_dirty[$k]}")" "$(mib "$dirty")" "${max_threads[$k]}" \
    "$wake" "$cpu" "$ms" "${samples[$k]}"
}
over() { if [ "${#runs[@]}" -gt 1 ] || [ "$1" != http ]; then echo " over $1"; fi; }
conn_lines=()
for run in "${runs[@]}"; do
  for phase in "${phases[@]}"; do
    k=$run:$phase
    if [ -n "${measured[$k:keeper]:-}" ]; then
      n=${running[$k]:-?}
      row "$k:keeper" "orv-keeper ($n agent$([ "$n" = 1 ] || echo s))$(over "$run")"
      if [ -n "${conns[$k]:-}" ]; then
        read -r nreq nconn nnew nres <<<"${conns[$k]}"
        conn_lines+=("$(printf '%-36s %8s %11s %8s %8s' \
          "orv-keeper ($n agent$([ "$n" = 1 ] || echo s))$(over "$run")" "$nreq" "$nconn" "$nnew" "$nres")")
      fi
    fi
    row "$k:floor" "curl_floor (status $floor_status)"
  done
done
echo "targets for orv-keeper: RSS <= 12.5 MiB, private dirty <= 2.0 MiB, threads <= 4 + 1 per agent," \
  "wake-ups <= 2 per second, CPU <= 0.02 % of one core"
echo "CPU time is counted in ticks of $((1000 / hz)) ms: over ${duration} s one tick is" \
  "$(awk -v hz="$hz" -v w="$duration" 'BEGIN { printf "%.3f", 100 / hz / w }') %;" \
  "wake-ups leave out threads that ended during a window"
if [ "${#conn_lines[@]}" -gt 0 ]; then
  echo
  echo "the daemon's requests in each window, from the service's request log: the connections they went over, those"
  echo "opened in the window (over HTTPS each one a TLS handshake) and, of those, the handshakes that resumed a session"
  printf '%-36s %8s %11s %8s %8s\n' program requests connections opened resumed
  for line in "${conn_lines[@]}"; do echo "$line"; done
fi
if [ -s "$tmp/maps.keeper" ]; then
  echo
  echo "memory by mapping at the end of the last window (KiB; the largest first, the rest summed)"
  printf '%-28s %9s %9s %11s %11s\n' mapping "RSS" "dirty" "floor RSS" "floor dirty"
  # Join the two lists on the mapping name; mappings only one program has count 0 in the other.
  awk 'FNR == NR {fr[$1] = $2; fd[$1] = $3; next}
       {print $1, $2, $3, fr[$1] + 0, fd[$1] + 0; seen[$1] = 1}
       END {for (k in fr) if (!(k in seen)) print k, 0, 0, fr[k], fd[k]}' \
    "$tmp/maps.floor" "$tmp/maps.keeper" | sort -k2,2nr -k4,4nr |
    awk '{if (NR <= 14) printf "%-28s %9d %9d %11d %11d\n", $1, $2, $3, $4, $5;
          else {r += $2; d += $3; fr += $4; fd += $5}}
         END {if (NR > 14) printf "%-28s %9d %9d %11d %11d\n", "(the rest)", r, d, fr, fd}'
fi
for note in "${notes[@]}"; do echo "note: $note"; done
if [ "$keeper_ok" != 1 ]; then
  echo "--- last lines of orv-keeper's output ---"
  tail -n 15 "$tmp/keeper.err" "$tmp/keeper.out" 2>/dev/null || true
  exit 1
fi
exit 0
