#!/usr/bin/env bash
# fetchlog_rss.sh: the daemon's peak memory while it uploads an agent's log for a fetchlog
# command that asks for all of it.
#
#   bash bench/fetchlog_rss.sh                               # a 600 MB log
#   SIZE_MB=100 bash bench/fetchlog_rss.sh
#   KEEPER=/path/to/old/orv-keeper bash bench/fetchlog_rss.sh # another build of the daemon
#
# It writes a log of SIZE_MB megabytes (default 600) of varied log lines as the log of the OS
# agent orv-os-metrics, starts build/orv-localservice in demo mode (uploads up to 2 GB accepted)
# with the sample agent published as that agent, and the daemon in the foreground against it,
# waits until the agent runs for the daemon's host, then queues
# "fetchlog 18446744073709551615" for that agent and waits (up to TIMEOUT seconds, default 300)
# until the command's result is reported. It prints the daemon's peak resident memory (VmHWM of
# /proc/PID/status) before the command and after it, how long the command took and the result the
# daemon reported.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

size_mb=${SIZE_MB:-600}
timeout_s=${TIMEOUT:-300}
agent=orv-os-metrics
export SAMPLE_AGENT_INTERVAL=86400000

bench_init fetchlog_rss orv-keeper orv-localservice orv-sample-agent
mkdir -p "$tmp/log"
# One megabyte of lines that differ (time, counter, a pseudo-random word), repeated: compresses
# like a real log (about 5:1), not like a run of one byte.
awk 'BEGIN {
  srand(7); n = 0
  while (n < 1048576) {
    line = sprintf("2026/12/31 12:%02d:%02d worker.go:%d: [INFO] pid[%d] request %08x took %dms\n",
                   int(rand() * 60), int(rand() * 60), int(rand() * 900), 4000 + int(rand() * 90),
                   int(rand() * 4294967295), int(rand() * 2000))
    printf "%s", line; n += length(line)
  }
}' >"$tmp/block"
for ((i = 0; i < size_mb; i++)); do cat "$tmp/block"; done >"$tmp/log/$agent.log"
log_bytes=$(stat -c %s "$tmp/log/$agent.log")

start_service --demo --max-body=2G
publish "$agent" 1.0.0 "$build/orv-sample-agent" >/dev/null
start_keeper --silent --config-poll-interval=1s --host-discovery-interval=0s
wait_host || { say "no host registered"; exit 1; }
set_instances "$host" 1.0.0 "$agent:0"
wait_agents 1 || { say "the agent did not start"; exit 1; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$keeper_pid/status"; }
before=$(hwm)

id=$(ctlcall POST "/hosts/$host/agents/$agent/commands" -H 'Content-Type: application/json' \
  --data '{"command": "fetchlog 18446744073709551615 9"}' | jq -r .id)
t0=$(now)
state=pending
while [ "$state" != done ]; do
  keeper_alive || { say "the daemon ended"; exit 1; }
  if [ "$(elapsed_since "$t0")" -ge "$timeout_s" ]; then say "no result within $timeout_s s"; exit 1; fi
  sleep 0.5
  state=$(ctlcall GET "/hosts/$host/agents/$agent/commands" | jq -r --argjson id "$id" '.data[] | select(.id == $id) | .state')
done
took=$(elapsed_since "$t0")
after=$(hwm)
result=$(ctlcall GET "/hosts/$host/agents/$agent/commands" | jq -r --argjson id "$id" '.data[] | select(.id == $id) | .result')

echo "log file:                       $log_bytes bytes"
echo "daemon peak RSS before command: $before kB"
echo "daemon peak RSS after command:  $after kB"
echo "command took:                   ${took} s"
echo "result:                         ${result:-(empty: success)}"
