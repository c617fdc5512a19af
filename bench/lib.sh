# lib.sh: what the benchmark scripts share. Sourced by footprint.sh, faults.sh and soak.sh:
#
#   source "$(dirname "$0")/lib.sh"
#   bench_init footprint orv-keeper orv-localservice orv-sample-agent   # checks, temp dir, traps
#   start_service --demo              # api, cdn, ctl, token; ctlcall METHOD PATH [curl args]
#   start_keeper --config-poll-interval=2s
#   wait_host                         # host: the daemon's OS host
#   set_instances "$host" 1.0.0 orv-os-metrics:0 orv-aggregator:0 orv-aggregator:100
#   wait_agents 3                     # agent_pids, agent_keys
#
# Every process started here is remembered and stopped by its pid when the script ends (SIGTERM,
# then SIGKILL after 10 s), the daemon before its agents and the service last; so are the agents
# seen running from the daemon's install directory (those the daemon left behind).
#
# Settings (environment): BUILD (default build), KEEPER (the daemon program, default
# BUILD/orv-keeper: another build of it is measured against this build's service), SETTLE
# (longest wait for the registration and for agents, default 120 s), KEEP_TMP=1 (keep the
# temporary directory), KEEPER_ARGS (more daemon options).
#
# shellcheck shell=bash
# shellcheck disable=SC2034 # the variables set here are read by the scripts that source it

build=${BUILD:-build}
settle=${SETTLE:-120}
bench_name=bench
tmp=""
svc_pid="" keeper_pid=""
api="" cdn="" ctl="" token="" svc_cacert=""
host=""
bench_pids=()                # started here, stopped in reverse order (the service apart)
declare -A seen_agents=()    # pid -> start time of agents seen running from the install directory
agent_pids=()                # set by find_agents
agent_keys=()                # "name host" of each, in the same order
expected=()                  # "name host" of every instance set_instances asked for

say() { echo "$bench_name: $*" >&2; }

now() { date +%s.%N; }
elapsed_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }'; }

# The start time (clock ticks after boot) of pid, from /proc/PID/stat.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  echo "$stat" | awk '{print $20}'
}

# Whether pid still names the process that started at start time ticks (not a reused pid).
# shellcheck disable=SC2317 # called from the EXIT trap
same_process() {
  [ "$(start_time "$1")" = "$2" ]
}

# SIGTERM (or the signal given), up to 10 seconds, then SIGKILL; reaps our own children.
# shellcheck disable=SC2317 # called from the EXIT trap
stop_pid() {
  local pid=$1 sig=${2:-TERM} i
  [ -n "$pid" ] || return 0
  kill "-$sig" "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    # A child of ours stays a zombie until waited for.
    if [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ]; then break; fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

track() { bench_pids+=("$1"); }
untrack() {
  local p kept=()
  for p in "${bench_pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  bench_pids=("${kept[@]}")
}

# shellcheck disable=SC2317 # the EXIT trap
bench_cleanup() {
  local status=$? i pid
  trap - EXIT INT TERM
  if declare -F bench_cleanup_hook >/dev/null; then bench_cleanup_hook || true; fi
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do stop_pid "${bench_pids[i]}"; done
  # Agents the daemon left behind (it ended without stopping them, or was killed).
  find_agents >/dev/null 2>&1 || true
  for pid in "${!seen_agents[@]}"; do
    if same_process "$pid" "${seen_agents[$pid]}"; then stop_pid "$pid"; fi
  done
  stop_pid "$svc_pid"
  if [ -n "$tmp" ]; then
    if [ "${KEEP_TMP:-0}" = 1 ]; then
      say "output kept in $tmp"
    else
      rm -rf "$tmp"
    fi
  fi
  exit "$status"
}

# bench_init NAME PROGRAM...: checks the programs in BUILD and the tools, makes the temporary
# directory and installs the traps. Exits with status 2 when something is missing.
bench_init() {
  bench_name=$1
  shift
  local prog tool
  for prog in "$@"; do
    if [ ! -x "$build/$prog" ]; then
      say "$build/$prog is missing; build first (cmake --build $build)"
      exit 2
    fi
  done
  for tool in curl jq; do
    command -v "$tool" >/dev/null || { say "$tool is needed (scripts/install-deps.sh)"; exit 2; }
  done
  tmp=$(mktemp -d "/tmp/orv-$bench_name.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# ---- the local service -------------------------------------------------------------------------

# start_service [OPTION...]: orv-localservice on a free loopback port; sets api, cdn, ctl, token.
start_service() {
  local t0
  "$build/orv-localservice" --listen 127.0.0.1:0 "$@" >"$tmp/service.out" 2>"$tmp/service.err" &
  svc_pid=$!
  t0=$(now)
  until grep -qx ready "$tmp/service.out" 2>/dev/null; do
    if ! kill -0 "$svc_pid" 2>/dev/null || [ "$(elapsed_since "$t0")" -ge 20 ]; then
      say "the local service did not start:"
      cat "$tmp/service.err" >&2
      exit 2
    fi
    sleep 0.1
  done
  api=$(banner api-uri) cdn=$(banner cdn-uri) ctl=$(banner ctl-uri) token=$(banner api-token)
  svc_cacert=$(banner cert-file)  # HTTPS: the certificate the control calls trust
  if [ -z "$token" ]; then
    token=${ORV_LOCALSERVICE_TOKEN:?the local service runs with a token of its own: set ORV_LOCALSERVICE_TOKEN}
  fi
}
banner() { sed -n "s/^$1=//p" "$tmp/service.out" | head -n 1; }

ctlcall() {  # METHOD PATH [curl args...]
  local method=$1 path=$2
  shift 2
  curl -sS --fail --noproxy '*' --max-time 10 ${svc_cacert:+--cacert "$svc_cacert"} -X "$method" \
    -H "Authorization: Bearer $token" "$@" "$ctl$path"
}

# publish NAME VERSION FILE: the file as release VERSION of agent NAME; prints its SHA-256.
publish() {
  ctlcall PUT "/releases/$1/$2" -H 'Content-Type: application/octet-stream' --data-binary "@$3" |
    jq -r .checksumSha256
}

# ---- the daemon --------------------------------------------------------------------------------

# start_keeper [OPTION...]: orv-keeper in the foreground against the service, every directory it
# writes in the temporary directory; its output is appended to $tmp/keeper.err and .out.
start_keeper() {
  mkdir -p "$tmp/bin" "$tmp/run"
  # shellcheck disable=SC2086 # KEEPER_ARGS is a list of options
  ORV_API_TOKEN=$token "${KEEPER:-$build/orv-keeper}" --foreground --log-type=stderr --api-uri="$api" --cdn-uri="$cdn" \
    --agent-install-dir="$tmp/bin/" --download-dir="$tmp/download" --lock-dir="$tmp/lock" \
    --log-dir="$tmp/log" --pid-dir="$tmp/run" "$@" ${KEEPER_ARGS:-} >>"$tmp/keeper.out" 2>>"$tmp/keeper.err" &
  keeper_pid=$!
  track "$keeper_pid"
}

keeper_alive() {
  [ -n "$keeper_pid" ] && kill -0 "$keeper_pid" 2>/dev/null &&
    [ "$(awk '{print $3}' "/proc/$keeper_pid/stat" 2>/dev/null)" != Z ]
}

# stop_keeper [SIGNAL]: SIGTERM stops the agents too, SIGINT leaves them running.
stop_keeper() {
  stop_pid "$keeper_pid" "${1:-TERM}"
  untrack "$keeper_pid"
  keeper_pid=""
}

# The running daemon's state as JSON (empty when it does not answer).
keeper_status() {
  timeout 10 "$build/orv-keeper" --status-json --pid-dir="$tmp/run" 2>/dev/null || true
}

# wait_host [ABOVE]: waits until the daemon has registered an OS host with an id above ABOVE
# (default 0) and sets host to the newest one. Fails when the daemon ends or SETTLE passes.
wait_host() {
  local above=${1:-0} t0 id
  t0=$(now)
  while :; do
    keeper_alive || return 1
    id=$(ctlcall GET /hosts | jq -r --argjson above "$above" \
      '[.data[]? | select(.type == "os" and (.parent // 0) == 0 and .id > $above) | .id] | max // empty' || true)
    if [ -n "$id" ]; then
      host=$id
      return 0
    fi
    [ "$(elapsed_since "$t0")" -lt "$settle" ] || return 1
    sleep 0.5
  done
}

# set_instances HOST VERSION NAME:OFFSET[:VERSION]...: sets the agent list of OS host HOST to one
# instance of agent NAME for host HOST+OFFSET each, with the published release VERSION (the
# instance's own, else the second argument), and the expected instances to match.
set_instances() {
  local os=$1 version=$2 inst name offset v rest lines=""
  shift 2
  expected=()
  for inst in "$@"; do
    name=${inst%%:*} rest=${inst#*:}
    offset=${rest%%:*} v=$version
    [ "$rest" = "$offset" ] || v=${rest#*:}
    lines+="$name $((os + offset)) $v"$'\n'
    expected+=("$name $((os + offset))")
  done
  local list
  list=$(ctlcall GET /releases | jq -c --arg lines "$lines" '
    .data as $rels
    | {data: [$lines | split("\n")[] | select(length > 0) | split(" ") as [$name, $target, $v]
        | ($rels[] | select(.name == $name and .version == $v)) as $r
        | {agent: $name, targetHost: ($target | tonumber), version: $v, cdnPath: $r.cdnPath,
           checksumSha256: $r.checksumSha256, running: true, active: true, enabled: true}]}')
  ctlcall PUT "/hosts/$os/agents" -H 'Content-Type: application/json' --data "$list" >/dev/null
}

# find_agents: the agent processes running from the daemon's install directory, whoever their
# parent: agent_pids and agent_keys ("name host", the host from --host-id=). Prints the count.
find_agents() {
  local dir line pid exe name hostid start arg
  agent_pids=() agent_keys=()
  [ -n "$tmp" ] || { echo 0; return 0; }
  dir="$tmp/bin/"
  while read -r line; do
    pid=${line%% *} exe=${line#* }
    pid=${pid#/proc/}
    name=${exe#"$dir"} name=${name%% *}
    start=$(start_time "$pid") || continue
    hostid=""
    while IFS= read -r -d '' arg; do
      case $arg in --host-id=*) hostid=${arg#--host-id=}; break ;; esac
    done <"/proc/$pid/cmdline" 2>/dev/null || true
    seen_agents[$pid]=$start
    agent_pids+=("$pid")
    agent_keys+=("$name $hostid")
  done < <(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$dir*" -printf '%h %l\n' 2>/dev/null || true)
  echo "${#agent_pids[@]}"
}

# wait_agents N [SECONDS]: waits until exactly the expected instances run, one process each (N of
# them), within SECONDS (default SETTLE). Fails when the daemon ends or the time passes.
wait_agents() {
  local n=$1 limit=${2:-$settle} t0
  t0=$(now)
  while :; do
    keeper_alive || return 1
    find_agents >/dev/null
    if [ "${#agent_pids[@]}" -eq "$n" ] && [ -z "$(instance_problems)" ]; then return 0; fi
    [ "$(elapsed_since "$t0")" -lt "$limit" ] || return 1
    sleep 0.5
  done
}

# What is wrong with the agents found against the expected instances: empty when each expected
# instance runs exactly once and nothing else runs.
instance_problems() {
  local key out=()
  declare -A count=()
  for key in "${agent_keys[@]}"; do count[$key]=$((${count[$key]:-0} + 1)); done
  for key in "${expected[@]}"; do
    case ${count[$key]:-0} in
      1) ;;
      0) out+=("$(instance_name "$key") not running") ;;
      *) out+=("$(instance_name "$key") runs ${count[$key]} times") ;;
    esac
    unset 'count[$key]'
  done
  for key in "${!count[@]}"; do out+=("unexpected $(instance_name "$key") x${count[$key]}"); done
  local IFS=,
  echo "${out[*]}"
}
instance_name() { echo "${1% *}(${1#* })"; }

# "RSS PSS PRIVATE_DIRTY" of pid in kB.
memory() {
  awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} /^Private_Dirty:/ {d = $2} END {if (r == "") exit 1; print r, p, d}' \
    "/proc/$1/smaps_rollup" 2>/dev/null
}
# RSS and private dirty memory of pid by mapping (KiB), one "NAME RSS DIRTY" line per mapping
# name: the file's base name, or [heap], [stack], [anon] (unnamed memory, thread stacks included).
memory_by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {
         n = $6; if (n == "") n = "[anon]"; else if (n !~ /^\[/) { sub(/.*\//, "", n) }
         next
       }
       /^Rss:/ {rss[n] += $2} /^Private_Dirty:/ {dirty[n] += $2}
       END {for (k in rss) print k, rss[k], dirty[k] + 0}' "/proc/$1/smaps" 2>/dev/null
}
# utime + stime of pid in clock ticks.
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  echo "$stat" | awk '{print $12 + $13}'
}
# Threads of pid.
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
# Open descriptors of pid.
descriptors() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# Voluntary plus involuntary context switches of all threads of pid (threads that ended are not
# counted).
context_switches() {
  cat "/proc/$1"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches:|^nonvoluntary_ctxt_switches:/ {n += $2} END {print n + 0}'
}
