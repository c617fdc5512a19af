#!/usr/bin/env bash
# thread_stacks.sh: how deep each kind of the daemon's threads reaches into its stack, against
# the stack size it is given.
#
#   bash bench/thread_stacks.sh              # configures and builds build-stackprobe/ first
#   DURATION=120 bash bench/thread_stacks.sh
#
# The daemon is built with -DORV_STACK_PROBE=ON: every thread it starts gets an 8 MiB stack and,
# when it ends (or at exit, for those still running), writes the depth of its lowest resident
# stack page to the file named by ORV_STACK_PROBE. glibc's stack cache is switched off
# (GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0), so every thread has a stack no other thread
# touched before. The run, against orv-localservice --demo over HTTPS (TLS handshakes, with
# --skip-certs): polls every second, check-ins every 5 s, a discovery round every 10 s, three
# agents, a new release of both agent programs (downloads, checksums, installs), agents killed
# and restarted, a queued fetchlog command, --status, and a stop with SIGTERM. It prints, for each
# kind of thread (a manager's ":HOST" left out), the deepest use seen, the stack size of this
# build for it (the StartThread call's size constant, read from the sources) and the margin.
#
# Settings (environment): PROBE_BUILD=build-stackprobe, DURATION=60 (seconds of the run), JOBS=4
# (parallel compile jobs),
# KEEP_TMP=1 (keep the temporary directory).
set -euo pipefail
cd "$(dirname "$0")/.."
probe=${PROBE_BUILD:-build-stackprobe}
duration=${DURATION:-60}

launchers=()
if command -v ccache >/dev/null; then
  launchers=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$probe" -G Ninja -DORV_STACK_PROBE=ON "${launchers[@]}" >/dev/null
cmake --build "$probe" --parallel "${JOBS:-4}" --target orv-keeper orv-localservice orv-sample-agent >/dev/null

BUILD=$probe
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_init thread_stacks orv-keeper orv-localservice orv-sample-agent

start_service --demo --https --write-cert "$tmp/trust.pem"
export CURL_CA_BUNDLE="$tmp/trust.pem"  # for the control calls here
for name in orv-os-metrics orv-aggregator; do
  publish "$name" 1.0.0 "$build/orv-sample-agent" >/dev/null
done

export GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0
export ORV_STACK_PROBE="$tmp/stacks.tsv"
start_keeper --skip-certs --log-level=6 --config-poll-interval=1s --checkin-interval=5s \
  --host-discovery-interval=10s
unset ORV_STACK_PROBE
wait_host || { say "the daemon did not register its host"; exit 1; }
set_instances "$host" 1.0.0 orv-os-metrics:0 orv-aggregator:0 orv-aggregator:100
wait_agents 3 || { say "the agents did not start"; exit 1; }

# A new release of both programs, then restarts of killed agents, a command and --status.
cp "$build/orv-sample-agent" "$tmp/agent-1.0.1"
echo "release 1.0.1" >>"$tmp/agent-1.0.1"
for name in orv-os-metrics orv-aggregator; do publish "$name" 1.0.1 "$tmp/agent-1.0.1" >/dev/null; done
set_instances "$host" 1.0.1 orv-os-metrics:0 orv-aggregator:0 orv-aggregator:100
mkdir -p "$tmp/log"
echo "a line of the agent's log" >"$tmp/log/orv-os-metrics.log"
ctlcall POST "/hosts/$host/agents/orv-os-metrics/commands" -H 'Content-Type: application/json' \
  --data '{"command": "fetchlog 100 1"}' >/dev/null
t0=$(now)
while [ "$(elapsed_since "$t0")" -lt "$duration" ]; do
  keeper_alive || { say "the daemon ended"; exit 1; }
  find_agents >/dev/null
  if [ "${#agent_pids[@]}" -gt 0 ]; then kill -KILL "${agent_pids[0]}" 2>/dev/null || true; fi
  keeper_status >/dev/null
  sleep 5
done

# Threads that live as long as the daemon (the event loop, the main thread) end only with the
# process, which leaves by _exit: their use is read now from their stack mappings, found by the
# stack pointer of the system call each waits in (/proc/PID/task/TID/syscall), whose resident
# size is what they touched.
live_stacks() {
  local task comm sc sp line start end rss=""
  for task in /proc/"$keeper_pid"/task/*; do
    comm=$(cat "$task/comm" 2>/dev/null) || continue
    read -r -a sc <"$task/syscall" 2>/dev/null || continue
    [ "${#sc[@]}" -ge 9 ] || continue
    sp=$((sc[7]))
    start="" rss=""
    while read -r line; do
      case $line in
        [0-9a-f]*-[0-9a-f]*\ *)
          [ -n "$rss" ] && break
          start=$((16#${line%%-*})) end=${line#*-} end=$((16#${end%% *}))
          [ "$sp" -ge "$start" ] && [ "$sp" -lt "$end" ] || start=""
          ;;
        Rss:*) [ -n "$start" ] && rss=$(echo "$line" | awk '{print $2 * 1024}') ;;
      esac
    done <"/proc/$keeper_pid/smaps"
    [ -n "$rss" ] && printf '%s\t%s\t%s\trunning\n' "$comm" "$rss" $((end - start))
  done
}
live_stacks >>"$tmp/stacks.tsv"
stop_keeper TERM

[ -s "$tmp/stacks.tsv" ] || { say "no stack figures were written"; exit 1; }
# The size each kind of thread gets, from its StartThread call (name and size constant on one
# line); kinds named at run time (managers, timed services) are given here.
declare -A sizes=()
while read -r kind constant; do
  sizes[$kind]=$constant
done < <(grep -rhoE --exclude='*_test.cpp' 'StartThread\("[a-z-]+", core::Stack[A-Za-z]+|StartThread\("[a-z-]+", Stack[A-Za-z]+' src |
  sed -E 's/StartThread\("([a-z-]+)", (core::)?(Stack[A-Za-z]+)/\1 \3/')
sizes[manager]=StackNet
sizes[checkin]=StackNet
sizes[discovery]=StackNet
sizes[timed-service]=StackNet
sizes[profiling]=StackNet
sizes[events]=StackNet
sizes[commands]=StackNet
sizes[task]=StackMedium
sizes[orv-keeper]=main  # the main thread: the process's own stack (RLIMIT_STACK), not sized here
declare -A bytes=()
while read -r name value; do
  bytes[$name]=$((value))
done < <(sed -nE 's/^inline constexpr std::size_t (Stack[A-Za-z]+) = ([0-9]+) << ([0-9]+);.*/\1 \2<<\3/p' src/core/thread.h)

printf '%-16s %8s %10s %10s %8s\n' thread threads "deepest KiB" "stack KiB" margin
awk -F'\t' '{ kind = $1; if (kind ~ /:[0-9]+$/) kind = "manager"; n[kind]++; if ($2 > max[kind]) max[kind] = $2 }
            END { for (k in n) print k, n[k], max[k] }' "$tmp/stacks.tsv" | sort |
  while read -r kind count deepest; do
    constant=${sizes[$kind]:-}
    size=${bytes[$constant]:-0}
    if [ "$size" -gt 0 ] && [ "$deepest" -gt 0 ]; then
      printf '%-16s %8d %10.1f %10d %7.0fx\n' "$kind" "$count" "$(echo "$deepest / 1024" | bc -l)" \
        $((size / 1024)) "$(echo "$size / $deepest" | bc -l)"
    else
      printf '%-16s %8d %10.1f %10s %8s\n' "$kind" "$count" "$(echo "$deepest / 1024" | bc -l)" "?" "?"
    fi
  done
