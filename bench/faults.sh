#!/usr/bin/env bash
# faults.sh: the daemon against a service that fails in every way it can, route by route, and
# whether it recovers by itself once the service behaves again.
#
#   bash bench/faults.sh                          # every route, every fault
#   ROUTES=agents,download KINDS=500,drop bash bench/faults.sh
#
# It starts build/orv-localservice on a free loopback port, publishes the sample agent as
# orv-os-metrics and orv-aggregator, starts build/orv-keeper in the foreground against it (short
# intervals: agent list every POLL s, check-in every CHECKIN s, a discovery round every DISCOVERY s
# with the manual driver registering one Redis server whose URI holds a password), and sets three
# instances through the control API: orv-os-metrics and orv-aggregator for the OS host and
# orv-aggregator for a second host. Then, for every route and every kind of fault in turn, it
# injects the fault through the control API (POST /_ctl/faults), waits until the daemon's
# requests met it, removes it, and checks within RECOVER seconds (DELAY_RECOVER after a delay)
# that the daemon recovered by itself:
#   - it still runs, with the same pid (start-up routes: the daemon started into the fault runs);
#   - each instance runs as exactly one process, and nothing else runs from its install directory
#     (start-up routes: the same processes as before the restart, adopted);
#   - a poll of the agent list succeeded after the fault ended (--status-json: last_poll);
#   - every installed file's SHA-256 is that of a published release (also checked while the fault
#     is on, so an install of something unverified is caught when it happens);
#   - neither the API token nor the Redis password is in the daemon's output;
#   - what the route is for happened again: a check-in, a discovery round, an event delivered,
#     the queued command done, the new release installed and running.
#
# Routes. While the daemon runs:
#   agents      GET  /api/v2/hosts/*/agents                 the agent list, every poll
#   checkin     POST /api/v2/hosts/*/agents/*/checkin        every check-in
#   events      POST /api/v2/events                         an event is provoked during the fault
#                                                           (one 400 to a discovery registration)
#   register    PUT  /api/v2/hosts (?multi=true)            every discovery round
#   hostconfig  GET  /api/v2/hosts/*/config                 every round, for the known Redis host
#   commands    GET  /api/v2/hosts/*/agents/*/commands       a command is queued during the fault
#   cmdresult   PUT  /api/v2/hosts/*/agents/*/commands/*     its result
#   download    GET  /dl/**                                 a new release is published and listed
#                                                           during the fault
# At start-up (the daemon is stopped with SIGINT, which leaves the agents running, and started
# again into the fault):
#   ping        HEAD /api/v2/ping                           the first contact
#   lookup      GET  /api/v2/hosts (?uuid=)                 the OS host lookup
#   osagents    PUT  /api/v2/hosts/*/agents                 the default OS agents
#   apiconfig   GET  /api/v2/hosts/*/agents/*/config         the options the service holds
#   report      PUT  /api/v2/hosts/*/agents/*/config/current the configuration report
#   hostcreate  POST /api/v2/hosts                          the OS host registration (the daemon
#                                                           starts with a new --hostname, so it
#                                                           registers a new host; the instances
#                                                           move to that host)
# Faults: 500 503 404 401 (without the deactivation header, which stops the daemon by design)
# 429 (Retry-After: 1), delay (one request held DELAY_MS ms, beyond the client's time-outs), drop
# (the connection shut without an answer), redirect (to a loopback port that refuses), loop (a
# redirect to the request's own URL), garbage (200 with an HTML page), oversized (200 with a body
# of BIG_BYTES bytes, 64 MiB and 4 KiB by default).
#
# It prints one line per fault: route, fault, result (OK, or FAIL and why), seconds to recover,
# and notes (what the daemon did by design, its RSS after the recovery), then the daemon's log
# lines of every failure.
#
# Settings (environment): ROUTES, KINDS (comma-separated subsets), POLL=2, CHECKIN=5,
# DISCOVERY=5, RECOVER=45, DELAY_RECOVER=100, DELAY_MS=65000, BIG_BYTES, SETTLE=120, BUILD=build,
# KEEPER_ARGS, KEEP_TMP=1.
# Exit status: 0 when every fault was recovered from, 1 when one was not, 2 on a set-up failure.
# Every process started here is stopped by its pid when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

poll=${POLL:-2}
checkin=${CHECKIN:-5}
discovery=${DISCOVERY:-5}
recover=${RECOVER:-45}
delay_recover=${DELAY_RECOVER:-100}
delay_ms=${DELAY_MS:-65000}
big=${BIG_BYTES:-$((64 * 1024 * 1024 + 4096))}
run_routes=(agents checkin events register hostconfig commands cmdresult download)
start_routes=(ping lookup osagents apiconfig report hostcreate)
kinds=(500 503 404 401 429 delay drop redirect loop garbage oversized)
version=1.0.0

bench_init faults orv-keeper orv-localservice orv-sample-agent
start_service --verbose
secret="pw$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
keeper_args=(--config-poll-interval="${poll}s" --checkin-interval="${checkin}s"
  --host-discovery-interval="${discovery}s" --use-drivers=manual
  --drv-manual-host-uri="redis://monitor:$secret@127.0.0.1:6399"
  --lookup-retry-interval=1s --register-retry-interval=2s
  --startup-network-retries=100000 --startup-network-retry-interval=1s)
hostname_arg=()
# The agents write to their standard error only when they start and end. It is a pipe to the
# daemon that started them: after that daemon has gone, a write would end them with SIGPIPE,
# before or after the next daemon adopted them.
export SAMPLE_AGENT_INTERVAL=86400000

declare -A agent_version=([orv-os-metrics]=$version [orv-aggregator]=$version)
release_no=0
for name in "${!agent_version[@]}"; do
  publish "$name" "$version" "$build/orv-sample-agent" >/dev/null
done

instance_list() {
  echo "orv-os-metrics:0:${agent_version[orv-os-metrics]}" "orv-aggregator:0:${agent_version[orv-aggregator]}" \
    "orv-aggregator:100:${agent_version[orv-aggregator]}"
}
# (Re)starts the daemon when it is gone and waits for its three instances; false when they do
# not run within 240 s (the restart back-off reaches 180 s).
baseline() {
  if ! keeper_alive; then
    [ -z "$keeper_pid" ] || stop_keeper
    start_keeper "${keeper_args[@]}" "${hostname_arg[@]}"
  fi
  local old=$host
  wait_host 0 || return 1
  # shellcheck disable=SC2046 # the instances are words
  [ "$host" = "$old" ] || set_instances "$host" "$version" $(instance_list)
  wait_agents 3 240
}

say "starting the daemon and its three instances"
start_keeper "${keeper_args[@]}"
if ! wait_host 0; then
  say "orv-keeper registered no OS host; its output:"
  tail -n 20 "$tmp/keeper.err" >&2
  exit 2
fi
# shellcheck disable=SC2046 # the instances are words
set_instances "$host" "$version" $(instance_list)
if ! wait_agents 3; then
  say "the three instances did not run: $(instance_problems); the daemon's output:"
  tail -n 20 "$tmp/keeper.err" >&2
  exit 2
fi

# ---- checks ------------------------------------------------------------------------------------

# SHA-256 of installed files, by device, inode, size and modification time.
declare -A sums=()
published_sums() { ctlcall GET /releases | jq -r '.data[].checksumSha256'; }
# Installed files whose SHA-256 is no published release's, as "NAME (SUM)".
unverified() {
  local f key sum known out=()
  known=$(published_sums)
  for f in "$tmp/bin"/*; do
    [ -f "$f" ] || continue
    key=$(stat -c '%d:%i:%s:%Y' "$f" 2>/dev/null) || continue
    sum=${sums[$key]:-}
    if [ -z "$sum" ]; then
      sum=$(sha256sum "$f" 2>/dev/null | cut -d' ' -f1) || continue
      sums[$key]=$sum
    fi
    grep -qx "$sum" <<<"$known" || out+=("${f##*/} (${sum:0:12})")
  done
  echo "${out[*]}"
}

secrets_in_log() {
  local out=()
  grep -qF "$token" "$tmp/keeper.err" "$tmp/keeper.out" 2>/dev/null && out+=("the API token")
  grep -qF "$secret" "$tmp/keeper.err" "$tmp/keeper.out" 2>/dev/null && out+=("the Redis password")
  echo "${out[*]}"
}

# The figures of the status record that the checks read, one a line: pid, then time (seconds, 0
# when none) and error of the last poll, the last check-in and the last discovery round.
status_figures() {
  jq -r 'def t: if . == null or . == "" then 0 else fromdateiso8601 end;
    .pid, (.last_poll.at | t), (.last_poll.error // ""), (.last_checkin.at | t), (.last_checkin.error // ""),
    (.discovery.last_round | t), (.discovery.error // "")' <<<"$1"
}

# The problems keeping the daemon from counting as recovered after a fault that ended at second
# END (empty when none). Reads route, want_pid, adopted, expected_sum, cmd_id, events_before.
problems() {
  local end=$1 st out=() p
  if ! keeper_alive; then
    echo "orv-keeper ended"
    return
  fi
  st=$(keeper_status)
  if [ -z "$st" ]; then
    echo "no answer to --status-json"
    return
  fi
  # What the status tells first; the rest is looked at once that is right.
  local f_pid poll_at poll_err checkin_at checkin_err round_at round_err
  { read -r f_pid; read -r poll_at; read -r poll_err; read -r checkin_at; read -r checkin_err
    read -r round_at; read -r round_err; } < <(status_figures "$st")
  [ "$f_pid" = "$want_pid" ] || out+=("pid $f_pid, not $want_pid")
  if [ "$poll_at" -le "$end" ]; then
    out+=("no poll since the fault ended")
  elif [ -n "$poll_err" ]; then
    out+=("last poll failed: $poll_err")
  fi
  if [ "$route" = checkin ] && { [ "$checkin_at" -le "$end" ] || [ -n "$checkin_err" ]; }; then
    out+=("no good check-in since the fault ended${checkin_err:+ (last: $checkin_err)}")
  fi
  if [[ $route == @(register|hostconfig) ]] && { [ "$round_at" -le "$end" ] || [ -n "$round_err" ]; }; then
    out+=("no good discovery round since the fault ended${round_err:+ (last: $round_err)}")
  fi
  local IFS=';'
  if [ "${#out[@]}" -gt 0 ]; then
    echo "${out[*]}"
    return
  fi
  unset IFS

  find_agents >/dev/null
  p=$(instance_problems)
  [ -z "$p" ] || out+=("instances: $p")
  if [ -z "$p" ]; then
    # The daemon's own view: the same process for each instance.
    local i shown
    for i in "${!agent_keys[@]}"; do
      shown=$(jq -r --arg a "${agent_keys[i]% *}" --argjson h "${agent_keys[i]#* }" \
        '[.instances[]? | select(.agent == $a and .host == $h) | .pid] | first // 0' <<<"$st")
      [ "$shown" = "${agent_pids[i]}" ] || out+=("status shows pid $shown for $(instance_name "${agent_keys[i]}"), ${agent_pids[i]} runs")
    done
    if [ -n "$adopted" ] && [ "$(printf '%s\n' "${agent_pids[@]}" | sort -n | tr '\n' ' ')" != "$adopted" ]; then
      out+=("agents replaced instead of adopted")
    fi
  fi
  unverified >"$tmp/unverified"
  p=$(<"$tmp/unverified")
  [ -z "$p" ] || out+=("unverified install: $p")
  p=$(secrets_in_log)
  [ -z "$p" ] || out+=("in the log: $p")
  case $route in
    events)
      [ "$(ctlcall GET /events | jq '.data | length')" -gt "$events_before" ] || out+=("no event delivered since")
      ;;
    commands | cmdresult)
      [ "$(ctlcall GET "/hosts/$host/agents/orv-aggregator/commands" |
        jq --argjson id "$cmd_id" '[.data[] | select(.id == $id and .state == "done")] | length')" = 1 ] ||
        out+=("command $cmd_id not done")
      ;;
    download)
      local sum
      sum=$(sha256sum "$tmp/bin/orv-aggregator" 2>/dev/null | cut -d' ' -f1)
      [ "$sum" = "$expected_sum" ] || out+=("installed orv-aggregator is ${sum:0:12}, not the new ${expected_sum:0:12}")
      [ "$(jq --arg s "${expected_sum:0:12}" '[.instances[]? | select(.agent == "orv-aggregator" and .checksum == $s and .pid > 0)] | length' <<<"$st")" = 2 ] ||
        out+=("orv-aggregator instances not running the new release")
      ;;
  esac
  IFS=';'
  echo "${out[*]}"
}

# ---- faults ------------------------------------------------------------------------------------

route_method() {
  case $1 in
    agents | commands | hostconfig | lookup | apiconfig | download) echo GET ;;
    checkin | events | hostcreate) echo POST ;;
    register | cmdresult | osagents | report) echo PUT ;;
    ping) echo HEAD ;;
  esac
}
route_glob() {
  case $1 in
    agents | osagents) echo "/api/v2/hosts/*/agents" ;;
    checkin) echo "/api/v2/hosts/*/agents/*/checkin" ;;
    events) echo "/api/v2/events" ;;
    register | lookup | hostcreate) echo "/api/v2/hosts" ;;
    hostconfig) echo "/api/v2/hosts/*/config" ;;
    commands) echo "/api/v2/hosts/*/agents/*/commands" ;;
    cmdresult) echo "/api/v2/hosts/*/agents/*/commands/*" ;;
    download) echo "/dl/**" ;;
    ping) echo "/api/v2/ping" ;;
    apiconfig) echo "/api/v2/hosts/*/agents/*/config" ;;
    report) echo "/api/v2/hosts/*/agents/*/config/current" ;;
  esac
}
# The URL a request of the route goes to, for a redirect to itself.
route_url() {
  local child
  case $1 in
    agents | osagents) echo "$api/v2/hosts/$host/agents" ;;
    checkin) echo "$api/v2/hosts/$host/agents/orv-keeper/checkin" ;;
    events) echo "$api/v2/events" ;;
    register) echo "$api/v2/hosts?multi=true" ;;
    lookup | hostcreate) echo "$api/v2/hosts" ;;
    hostconfig)
      child=$(ctlcall GET /hosts | jq --argjson h "$host" '[.data[] | select(.parent == $h) | .id] | first // 0')
      echo "$api/v2/hosts/$child/config"
      ;;
    commands) echo "$api/v2/hosts/$host/agents/orv-aggregator/commands" ;;
    cmdresult) echo "$api/v2/hosts/$host/agents/orv-aggregator/commands/$cmd_id" ;;
    download) echo "${cdn%/}/orv-aggregator/${agent_version[orv-aggregator]}/orv-aggregator" ;;
    ping) echo "$api/v2/ping" ;;
    apiconfig) echo "$api/v2/hosts/$host/agents/orv-keeper/config" ;;
    report) echo "$api/v2/hosts/$host/agents/orv-keeper/config/current" ;;
  esac
}
# The fault's JSON for route and kind.
fault_json() {
  local route=$1 kind=$2 f
  case $kind in
    500 | 503 | 404 | 401) f="{\"status\": $kind}" ;;
    429) f='{"status": 429, "headers": {"Retry-After": "1"}}' ;;
    delay) f="{\"delayMs\": $delay_ms, \"count\": 1}" ;;
    drop) f='{"drop": true}' ;;
    redirect) f='{"redirect": "http://127.0.0.1:1/refused"}' ;;
    loop) f=$(jq -nc --arg u "$(route_url "$route")" '{redirect: $u}') ;;
    garbage) f='{"nonJson": true}' ;;
    oversized) f="{\"status\": 200, \"size\": $big}" ;;
  esac
  jq -c --arg m "$(route_method "$route")" --arg p "$(route_glob "$route")" '{method: $m, path: $p, count: -1} + .' <<<"$f"
}
add_fault() { ctlcall POST /faults -H 'Content-Type: application/json' --data "$1" | jq -r .id; }
fault_hits() { ctlcall GET /faults | jq --argjson id "$1" '[.data[] | select(.id == $id) | .hits] | first // 0'; }

# Requests a route needs before its fault counts as met, and what happens by design.
min_hits() {
  case $1 in
    agents | ping | lookup | osagents | hostcreate) echo 2 ;;
    *) echo 1 ;;
  esac
}
design_note() {
  local route=$1 kind=$2
  case $route:$kind in
    register:500 | register:503 | register:delay) echo "no Host Registration event (5xx/time-out)" ;;
    register:*) echo "Host Registration event" ;;
    events:*) echo "event lost (not resent)" ;;
    apiconfig:* | report:*) echo "only logged, not retried" ;;
    download:*) echo "release refused, old one kept until the retry" ;;
    cmdresult:*) echo "command may run again" ;;
    checkin:*) echo "check-in skipped" ;;
    ping:garbage | ping:oversized) echo "a 200 answer to HEAD is a good one" ;;
  esac
}

# An update restarts the program's agents, and a restart within 120 s of the last start waits
# through the restart back-off (up to 3 minutes), as a crash would. So before a new release the
# orv-aggregator agents get to be 125 s old (within 150 s).
settle_aggregators() {
  local i age oldest_wanted=125 t0 young
  t0=$(now)
  while :; do
    find_agents >/dev/null
    young=0
    for i in "${!agent_pids[@]}"; do
      [ "${agent_keys[i]% *}" = orv-aggregator ] || continue
      age=$(awk -v st="$(start_time "${agent_pids[i]}")" -v hz="$hz" '{ print int($1 - st / hz) }' /proc/uptime)
      [ "$age" -ge "$oldest_wanted" ] || young=1
    done
    [ "$young" = 1 ] || return 0
    [ "$(elapsed_since "$t0")" -lt 150 ] || return 0
    sleep 1
  done
}
hz=$(getconf CLK_TCK)

# A new release of orv-aggregator: the sample agent with bytes of its own appended.
publish_aggregator() {
  release_no=$((release_no + 1))
  local v="1.0.$release_no" f="$tmp/orv-aggregator.$release_no"
  { cat "$build/orv-sample-agent"; printf 'release %s\n' "$v"; } >"$f"
  expected_sum=$(publish orv-aggregator "$v" "$f")
  rm -f "$f"
  agent_version[orv-aggregator]=$v
}

failures=0
results=()
report_dir="$tmp/failures"
mkdir -p "$report_dir"

# run_fault ROUTE KIND
run_fault() {
  route=$1
  local kind=$2 phase=run bound=$recover fault_id hits need t0 t_end end log_off p note="" rss
  local during="" mark
  for p in "${start_routes[@]}"; do [ "$p" != "$route" ] || phase=start; done
  [ "$kind" != delay ] || bound=$delay_recover
  need=$(min_hits "$route")
  [ "$kind" != delay ] || need=1
  # A HEAD request gets no body: a 200 answer with any body is a good answer.
  case $route:$kind in ping:garbage | ping:oversized) need=1 ;; esac
  adopted="" cmd_id=0 events_before=0 expected_sum=""
  log_off=$(stat -c %s "$tmp/keeper.err")
  ctlcall DELETE /faults >/dev/null

  if [ "$phase" = start ]; then
    find_agents >/dev/null
    [ "$route" = hostcreate ] || adopted=$(printf '%s\n' "${agent_pids[@]}" | sort -n | tr '\n' ' ')
    stop_keeper INT
  fi
  # A new release to download, the id the command queued below will have.
  case $route in
    download)
      settle_aggregators
      publish_aggregator
      ;;
    commands | cmdresult) cmd_id=$(($(ctlcall GET /commands | jq '[.data[].id] | max // 0') + 1)) ;;
  esac
  fault_id=$(add_fault "$(fault_json "$route" "$kind")")
  if [ "$phase" = start ]; then
    [ "$route" != hostcreate ] || hostname_arg=(--hostname="orv-faults-$kind-$$")
    start_keeper "${keeper_args[@]}" "${hostname_arg[@]}"
  fi
  want_pid=$keeper_pid
  local old_host=$host

  # What makes the daemon use the route while the fault is on.
  case $route in
    events) add_fault '{"method": "PUT", "path": "/api/v2/hosts", "count": 1, "status": 400}' >/dev/null ;;
    commands | cmdresult)
      cmd_id=$(ctlcall POST "/hosts/$host/agents/orv-aggregator/commands" -H 'Content-Type: application/json' \
        --data '{"command": "sampling enable"}' | jq -r .id)
      ;;
    download)
      # shellcheck disable=SC2046 # the instances are words
      set_instances "$host" "$version" $(instance_list)
      ;;
  esac

  # The fault stays until the daemon met it often enough (at least 4 s), within 60 s.
  t0=$(now)
  while :; do
    hits=$(fault_hits "$fault_id")
    if [ "$hits" -ge "$need" ] && { [ "$kind" = delay ] || [ "$(elapsed_since "$t0")" -ge 4 ]; }; then break; fi
    [ "$(elapsed_since "$t0")" -lt 60 ] || break
    if ! keeper_alive; then break; fi
    unverified >"$tmp/unverified"
    p=$(<"$tmp/unverified")
    [ -z "$p" ] || during="unverified install during the fault: $p"
    sleep 0.5
  done
  ctlcall DELETE /faults >/dev/null
  t_end=$(now)
  end=${t_end%.*}

  local result="" problem=""
  if [ "$hits" -lt "$need" ]; then
    result=FAIL problem="the daemon met the fault $hits times (wanted $need)"
  fi
  if [ -z "$result" ] && [ -n "$during" ]; then result=FAIL problem=$during; fi
  if [ -z "$result" ] && ! keeper_alive; then result=FAIL problem="orv-keeper ended during the fault"; fi

  if [ -z "$result" ]; then
    if [ "$route" = hostcreate ]; then
      if wait_host "$old_host"; then
        # shellcheck disable=SC2046 # the instances are words
        set_instances "$host" "$version" $(instance_list)
      fi
    fi
    if [ "$route" = events ]; then
      events_before=$(ctlcall GET /events | jq '.data | length')
      add_fault '{"method": "PUT", "path": "/api/v2/hosts", "count": 1, "status": 400}' >/dev/null
    fi
    while :; do
      # Not in a subshell: the checksums computed stay known.
      problems "$end" >"$tmp/problems"
      problem=$(<"$tmp/problems")
      [ "${DEBUG:-0}" != 1 ] || say "$(date +%T.%N | cut -c1-12) $route $kind: ${problem:-recovered}"
      [ -n "$problem" ] || { result=OK; break; }
      keeper_alive || { result=FAIL; break; }
      if [ "$(elapsed_since "$t_end")" -ge "$bound" ]; then result=FAIL; break; fi
      sleep 0.5
    done
  fi
  mark=$(awk -v a="$t_end" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
  [ "$result" = OK ] || mark="-"
  note=$(design_note "$route" "$kind")
  if [ "$route" = cmdresult ]; then
    note+="; ran $(tail -c +$((log_off + 1)) "$tmp/keeper.err" | grep -c "command for orv-aggregator($host): sampling enable" || true)x"
  fi
  if keeper_alive; then
    rss=$(awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$keeper_pid/status" 2>/dev/null || true)
    note+="${note:+; }rss ${rss} MiB"
  fi
  printf '%-10s %-9s %-4s %6s  %s\n' "$route" "$kind" "$result" "$mark" "${note}" | tee -a "$tmp/table" >&2
  if [ "$result" != OK ]; then
    failures=$((failures + 1))
    {
      echo "== $route $kind: $problem"
      echo "fault: $(fault_json "$route" "$kind")"
      tail -c +$((log_off + 1)) "$tmp/keeper.err" | tail -n 40
    } >>"$report_dir/log"
    results+=("$route $kind: $problem")
    ctlcall DELETE /faults >/dev/null || true
    baseline || say "the daemon did not get back to three instances: $(instance_problems)"
  fi
}

selected() {  # NAME LIST: whether NAME is in the comma-separated LIST (an empty LIST: all)
  [ -z "$2" ] || [[ ",$2," == *",$1,"* ]]
}

# Fault by fault, every route in turn, so that the releases of the download route come minutes
# apart; the table is printed again by route at the end.
header() { printf '%-10s %-9s %-4s %6s  %s\n' route fault res. secs notes; }
say "route, fault, result, seconds from the end of the fault until recovered, notes"
header >&2
for kind in "${kinds[@]}"; do
  selected "$kind" "${KINDS:-}" || continue
  for route in "${run_routes[@]}" "${start_routes[@]}"; do
    selected "$route" "${ROUTES:-}" || continue
    run_fault "$route" "$kind"
  done
done

echo "faults: route, fault, result, seconds from the end of the fault until recovered, notes"
header
for route in "${run_routes[@]}" "${start_routes[@]}"; do
  grep "^$route " "$tmp/table" || true
done
echo
if [ "$failures" -gt 0 ]; then
  echo "$failures fault(s) not recovered from:"
  printf '  %s\n' "${results[@]}"
  echo
  echo "--- the daemon's log around each failure ---"
  cat "$report_dir/log"
  exit 1
fi
echo "every fault recovered from"
exit 0
