#!/usr/bin/env bash
# footprint.sh: memory and CPU time of the daemon while it supervises three agents, beside a floor
# program that only initialises libcurl and makes one request.
#
#   bash bench/footprint.sh                  # a 600-second window
#   DURATION=30 bash bench/footprint.sh      # a short window
#
# It starts build/orv-localservice in demo mode on a free loopback port, publishes the sample
# agent as orv-os-metrics and orv-aggregator (the OS agents every daemon runs), starts
# build/orv-keeper in the foreground against it (every directory it writes in a temporary
# directory), waits until the daemon has registered its host, sets that host's agent list
# through the control API to three instances (orv-os-metrics and orv-aggregator for the host,
# and orv-aggregator for a second monitored host), waits until three agents run under the
# daemon, and then samples
# the daemon and build/curl_floor for DURATION seconds:
#   RSS, PSS and private dirty memory  from /proc/PID/smaps_rollup, every INTERVAL seconds
#   CPU time                           utime + stime from /proc/PID/stat, over the window
#   threads and wake-ups               per thread of the daemon, voluntary + involuntary context
#                                      switches from /proc/PID/task/*/status over the window
#
# Settings (environment):
#   DURATION=600      seconds of the window
#   INTERVAL=5        seconds between memory samples
#   SETTLE=120        longest wait for the registration and then for the agents to run
#   BUILD=build       where the programs are
#   KEEPER_ARGS=""    more daemon options (e.g. --log-level=DEBUG)
#   KEEP_TMP=1        keep the temporary directory (daemon and service output) for a look
#
# Exit status: 0 when both programs were measured, 1 when the daemon could not be (it ended, or
# no agents ran: see the notes printed), 2 on a set-up failure.
# Every process started here is stopped by its pid when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-600}
interval=${INTERVAL:-5}
settle=${SETTLE:-120}
build=${BUILD:-build}
agents=(orv-os-metrics orv-aggregator)
instances=3
version=1.0.0

for prog in orv-keeper orv-localservice orv-sample-agent curl_floor; do
  if [ ! -x "$build/$prog" ]; then
    echo "footprint: $build/$prog is missing; build first (cmake --build $build)" >&2
    exit 2
  fi
done
for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "footprint: $tool is needed (scripts/install-deps.sh)" >&2; exit 2; }
done

tmp=$(mktemp -d /tmp/orv-footprint.XXXXXX)
svc_pid="" keeper_pid="" floor_pid=""
declare -A seen_agents=()  # pid -> start time of agents seen under the daemon

# shellcheck disable=SC2317 # called from the EXIT trap
# Whether pid still names the process that started at start time ticks (not a reused pid).
same_process() {
  local pid=$1 start=$2 stat
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "$(echo "$stat" | awk '{print $20}')" = "$start" ]
}

# SIGTERM, up to 10 seconds, then SIGKILL; reaps our own children.
# shellcheck disable=SC2317 # called from the EXIT trap
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    # A child of ours stays a zombie until waited for.
    if [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ]; then break; fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317 # the EXIT trap
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_pid "$floor_pid"
  stop_pid "$keeper_pid"
  # Agents the daemon left behind (it ended without stopping them, or was killed).
  local pid
  for pid in "${!seen_agents[@]}"; do
    if same_process "$pid" "${seen_agents[$pid]}"; then stop_pid "$pid"; fi
  done
  stop_pid "$svc_pid"
  if [ "${KEEP_TMP:-0}" = 1 ]; then
    echo "footprint: output kept in $tmp" >&2
  else
    rm -rf "$tmp"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
elapsed_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }'; }

# ---- the local service -------------------------------------------------------------------------
"$build/orv-localservice" --demo --listen 127.0.0.1:0 >"$tmp/service.out" 2>"$tmp/service.err" &
svc_pid=$!
t0=$(now)
until grep -qx ready "$tmp/service.out" 2>/dev/null; do
  if ! kill -0 "$svc_pid" 2>/dev/null || [ "$(elapsed_since "$t0")" -ge 20 ]; then
    echo "footprint: the local service did not start:" >&2
    cat "$tmp/service.err" >&2
    exit 2
  fi
  sleep 0.1
done
banner() { sed -n "s/^$1=//p" "$tmp/service.out" | head -n 1; }
api=$(banner api-uri) cdn=$(banner cdn-uri) ctl=$(banner ctl-uri) token=$(banner api-token)
if [ -z "$token" ]; then
  token=${ORV_LOCALSERVICE_TOKEN:?the local service runs with a token of its own: set ORV_LOCALSERVICE_TOKEN}
fi
ctlcall() {  # METHOD PATH [curl args...]
  local method=$1 path=$2
  shift 2
  curl -sS --fail --noproxy '*' --max-time 10 -X "$method" -H "Authorization: Bearer $token" "$@" "$ctl$path"
}

# The demo publishes the sample agent under one agent name; publish it under both names used
# here.
for name in "${agents[@]}"; do
  ctlcall PUT "/releases/$name/$version" -H 'Content-Type: application/octet-stream' \
    --data-binary "@$build/orv-sample-agent" >/dev/null
done

# ---- the floor ---------------------------------------------------------------------------------
CURL_FLOOR_TOKEN=$token "$build/curl_floor" "$api/v2/ping" $((duration + 4 * settle + 60)) >"$tmp/floor.out" 2>&1 &
floor_pid=$!

# ---- the daemon --------------------------------------------------------------------------------
mkdir -p "$tmp/bin" "$tmp/run"
# shellcheck disable=SC2086 # KEEPER_ARGS is a list of options
ORV_API_TOKEN=$token "$build/orv-keeper" --foreground --log-type=stderr --api-uri="$api" --cdn-uri="$cdn" \
  --agent-install-dir="$tmp/bin/" --download-dir="$tmp/download" --lock-dir="$tmp/lock" \
  --log-dir="$tmp/log" --pid-dir="$tmp/run" ${KEEPER_ARGS:-} >"$tmp/keeper.out" 2>"$tmp/keeper.err" &
keeper_pid=$!
notes=()
keeper_ok=1

keeper_alive() { kill -0 "$keeper_pid" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$keeper_pid/stat" 2>/dev/null)" != Z ]; }
keeper_ended() {
  local rc=0
  wait "$keeper_pid" || rc=$?
  keeper_pid=""
  notes+=("orv-keeper ended on its own with status $rc $1 (last lines of its output below)")
  keeper_ok=0
}

# The daemon's OS host, once it has registered.
host=""
t0=$(now)
while [ -z "$host" ] && [ -n "$keeper_pid" ]; do
  if ! keeper_alive; then
    keeper_ended "before registering its host"
    break
  fi
  host=$(ctlcall GET /hosts | jq -r '[.data[]? | select(.type == "os" and (.parent // 0) == 0) | .id] | first // empty' || true)
  if [ -z "$host" ]; then
    if [ "$(elapsed_since "$t0")" -ge "$settle" ]; then
      notes+=("orv-keeper registered no OS host within ${settle} s")
      keeper_ok=0
      break
    fi
    sleep 0.5
  fi
done

# Three instances on that host, the list set as it is, each record with its published release.
if [ -n "$host" ]; then
  list=$(ctlcall GET /releases | jq -c --argjson host "$host" --arg v "$version" '
    .data as $rels
    | def rec($name; $target): ($rels[] | select(.name == $name and .version == $v)) as $r
        | {agent: $name, targetHost: $target, version: $v, cdnPath: $r.cdnPath,
           checksumSha256: $r.checksumSha256, running: true, active: true, enabled: true};
    {data: [rec("orv-os-metrics"; $host), rec("orv-aggregator"; $host), rec("orv-aggregator"; $host + 100)]}')
  ctlcall PUT "/hosts/$host/agents" -H 'Content-Type: application/json' --data "$list" >/dev/null
  echo "footprint: host $host lists the agents:" \
    "$(ctlcall GET "/hosts/$host/agents" | jq -r '[.data[]? | "\(.agent)(\(.targetHost)) \(.version)"] | join(", ")' || true)" >&2
fi

# The daemon's agent children: their pids in children[], each remembered for the clean-up.
children=()
agent_children() {
  local file line pid comm rest name
  local -a f
  children=()
  for file in /proc/[0-9]*/stat; do
    { read -r line <"$file"; } 2>/dev/null || continue
    pid=${line%% *} comm=${line#*(} comm=${comm%)*} rest=${line##*) }
    read -ra f <<<"$rest"
    # f: state ppid ... (starttime is the 20th field after the name)
    [ "${f[1]}" = "$keeper_pid" ] || continue
    for name in "${agents[@]}"; do
      # The kernel keeps the first 15 characters of a program's name.
      if [ "$comm" = "${name:0:15}" ]; then
        seen_agents[$pid]=${f[19]}
        children+=("$pid")
      fi
    done
  done
}

running=0
if [ -n "$host" ]; then
  t0=$(now)
  while :; do
    if ! keeper_alive; then
      keeper_ended "before its agents ran"
      break
    fi
    agent_children
    running=${#children[@]}
    [ "$running" -ge "$instances" ] && break
    if [ "$(elapsed_since "$t0")" -ge "$settle" ]; then
      notes+=("only $running of $instances agents ran under orv-keeper within ${settle} s")
      keeper_ok=0
      break
    fi
    sleep 0.5
  done
fi

# ---- the window --------------------------------------------------------------------------------
t0=$(now)
until [ -s "$tmp/floor.out" ]; do
  if ! kill -0 "$floor_pid" 2>/dev/null || [ "$(elapsed_since "$t0")" -ge 30 ]; then
    echo "footprint: curl_floor did not make its request:" >&2
    cat "$tmp/floor.out" >&2
    exit 2
  fi
  sleep 0.1
done
floor_status=$(sed -n 's/^status //p' "$tmp/floor.out")

# utime + stime in clock ticks
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  echo "$stat" | awk '{print $12 + $13}'
}
# One line per thread: "TID NAME SWITCHES" (voluntary + involuntary context switches so far).
thread_switches() {
  local dir comm v n
  for dir in /proc/"$1"/task/[0-9]*; do
    comm=$(cat "$dir/comm" 2>/dev/null) || continue
    v=$(awk '/^voluntary_ctxt_switches:/ {v = $2} /^nonvoluntary_ctxt_switches:/ {n = $2} END {print v + n}' \
      "$dir/status" 2>/dev/null) || continue
    n=${dir##*/}
    echo "$n ${comm// /_} $v"
  done
}
# "RSS PSS PRIVATE_DIRTY" in kB
memory() {
  awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} /^Private_Dirty:/ {d = $2} END {if (r == "") exit 1; print r, p, d}' \
    "/proc/$1/smaps_rollup" 2>/dev/null
}

declare -A max_rss=() max_pss=() max_dirty=() last=() cpu0=() cpu1=() samples=()
names=(floor)
declare -A pid_of=([floor]=$floor_pid)
if [ -n "$keeper_pid" ] && keeper_alive; then
  names=(keeper floor)
  pid_of[keeper]=$keeper_pid
fi
for n in "${names[@]}"; do
  max_rss[$n]=0 max_pss[$n]=0 max_dirty[$n]=0 samples[$n]=0
  cpu0[$n]=$(cpu_ticks "${pid_of[$n]}")
done
switches0=""
[ -n "${pid_of[keeper]:-}" ] && switches0=$(thread_switches "${pid_of[keeper]}")
hz=$(getconf CLK_TCK)
echo "footprint: sampling ${names[*]} for $duration s (every $interval s)" >&2
start=$(now)
tick=0
while :; do
  for n in "${names[@]}"; do
    if m=$(memory "${pid_of[$n]}"); then
      read -r rss pss dirty <<<"$m"
      last[$n]="$rss $pss $dirty"
      ((rss > max_rss[$n])) && max_rss[$n]=$rss
      ((pss > max_pss[$n])) && max_pss[$n]=$pss
      ((dirty > max_dirty[$n])) && max_dirty[$n]=$dirty
      samples[$n]=$((samples[$n] + 1))
    fi
  done
  if [ "${pid_of[keeper]:-}" != "" ] && ! keeper_alive; then
    keeper_ended "during the window"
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
window=$(awk -v s="$start" -v n="$(now)" 'BEGIN { printf "%.1f", n - s }')
for n in "${names[@]}"; do cpu1[$n]=$(cpu_ticks "${pid_of[$n]}"); done
switches1=""
[ -n "${pid_of[keeper]:-}" ] && switches1=$(thread_switches "${pid_of[keeper]}")
if [ "${pid_of[keeper]:-}" != "" ] && [ -n "$keeper_pid" ]; then
  agent_children
  running=${#children[@]}
  [ "$running" -ge "$instances" ] || { notes+=("$running agents ran under orv-keeper at the end of the window"); keeper_ok=0; }
fi

# ---- the table ---------------------------------------------------------------------------------
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
echo
echo "footprint over ${window} s, memory sampled every ${interval} s (MiB; CPU % of one core);" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-24s %8s %8s %8s %8s %9s %9s %8s %8s\n' program "RSS max" "RSS end" "PSS max" "PSS end" \
  "dirty max" "dirty end" "CPU %" samples
row() {  # key label
  local n=$1 label=$2 rss pss dirty cpu
  read -r rss pss dirty <<<"${last[$n]:-0 0 0}"
  cpu=$(awk -v a="${cpu0[$n]}" -v b="${cpu1[$n]}" -v hz="$hz" -v w="$window" 'BEGIN { printf "%.3f", (b - a) / hz / w * 100 }')
  printf '%-24s %8s %8s %8s %8s %9s %9s %8s %8s\n' "$label" "$(mib "${max_rss[$n]}")" "$(mib "$rss")" \
    "$(mib "${max_pss[$n]}")" "$(mib "$pss")" "$(mib "${max_dirty[$n]}")" "$(mib "$dirty")" "$cpu" "${samples[$n]}"
}
for n in "${names[@]}"; do
  case $n in
    keeper) row keeper "orv-keeper ($running agents)" ;;
    floor) row floor "curl_floor (status $floor_status)" ;;
  esac
done
if [ -n "$switches1" ]; then
  # Wake-ups: context switches of every thread over the window, threads that began meanwhile
  # counted from zero.
  echo
  echo "orv-keeper threads at the end of the window, with their wake-ups per second over it:"
  awk -v w="$window" 'NR == FNR { before[$1] = $3; next }
    { d = $3 - before[$1]; total += d; threads++; printf "  %-8s %-16s %8.2f\n", $1, $2, d / w }
    END { printf "orv-keeper: %d threads, %.2f wake-ups per second\n", threads, total / w }' \
    <(echo "$switches0") <(echo "$switches1")
fi
echo "targets for orv-keeper: RSS <= 12 MiB, private dirty <= 3 MiB, CPU < 0.05 % of one core," \
  "threads <= 4 + 1 per agent, wake-ups <= 2 per second"
echo "CPU time is counted in ticks of $((1000 / hz)) ms: over ${window} s one tick is $(awk -v hz="$hz" -v w="$window" 'BEGIN { printf "%.3f", 100 / hz / w }') %"
for note in "${notes[@]}"; do echo "note: $note"; done
if [ "$keeper_ok" != 1 ]; then
  echo "--- last lines of orv-keeper's output ---"
  tail -n 15 "$tmp/keeper.err" "$tmp/keeper.out" 2>/dev/null || true
  exit 1
fi
exit 0
