#!/usr/bin/env bash
# notify_cost.sh: what talking to a service manager costs the idle daemon, in one run.
#
#   bash bench/notify_cost.sh                # two 180-second windows
#   DURATION=60 bash bench/notify_cost.sh
#
# 1. The daemon's own notify code: the same build/orv-keeper supervising one agent (the sample
#    agent as orv-os-metrics, against build/orv-localservice on a free loopback port), first
#    without NOTIFY_SOCKET, then with NOTIFY_SOCKET naming a stand-in manager's datagram socket
#    (a small python3 receiver that counts the messages and closes the descriptors they carry)
#    and WATCHDOG_USEC set, one window of DURATION seconds each, after the agent runs. Figures of
#    each window: wake-ups per second (voluntary + involuntary context switches of every thread),
#    CPU time as % of one core, private dirty memory at the end, and the WATCHDOG=1 messages the
#    manager received in the window beside the one per WatchdogSec/2 the daemon should send.
# 2. libsystemd's sd_notify: build/curl_floor (libcurl, one request) beside
#    build/curl_floor_sd_notify (the same, linking libsystemd and sending READY=1 and WATCHDOG=1
#    with sd_notify), private dirty memory of both after SETTLE_FLOOR seconds.
#
# Settings (environment): DURATION=180 (seconds of each window), WATCHDOG_USEC=60000000 (the
# unit's WatchdogSec=60s), SETTLE_FLOOR=5, BUILD=build, KEEP_TMP=1 (keep the temporary
# directory), SETTLE (see bench/lib.sh).
#
# Exit status: 0 when everything was measured, 1 when the daemon or a floor could not be, 2 on a
# set-up failure. Every process started here is stopped by its pid when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

duration=${DURATION:-180}
watchdog_usec=${WATCHDOG_USEC:-60000000}
settle_floor=${SETTLE_FLOOR:-5}
command -v python3 >/dev/null || { echo "notify_cost: needs python3 (Debian package python3)" >&2; exit 2; }
bench_init notify_cost orv-keeper orv-localservice orv-sample-agent curl_floor curl_floor_sd_notify
start_service --demo
publish orv-os-metrics 1.0.0 "$build/orv-sample-agent" >/dev/null
sync

# ---- libsystemd's sd_notify against the floor ----------------------------------------------------
"$build/curl_floor" "$api/v2/ping" 600 >"$tmp/floor.out" 2>&1 &
floor_pid=$!
track "$floor_pid"
"$build/curl_floor_sd_notify" "$api/v2/ping" 600 >"$tmp/floor_sd.out" 2>&1 &
floor_sd_pid=$!
track "$floor_sd_pid"
sleep "$settle_floor"
grep -q '^notified 2$' "$tmp/floor_sd.out" || { say "curl_floor_sd_notify did not notify:"; cat "$tmp/floor_sd.out" >&2; exit 1; }
read -r floor_rss _ floor_dirty <<<"$(memory "$floor_pid")"
read -r sd_rss _ sd_dirty <<<"$(memory "$floor_sd_pid")"
stop_pid "$floor_pid" TERM
stop_pid "$floor_sd_pid" TERM
untrack "$floor_pid"
untrack "$floor_sd_pid"

# ---- the stand-in manager ------------------------------------------------------------------------
# One line per datagram received: its NAME=value lines joined with blanks (STATUS= values cut).
cat >"$tmp/manager.py" <<'EOF'
import array, os, signal, socket, sys
path, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
with open(out, "a", buffering=1) as log:
    while True:
        msg, anc, _, _ = s.recvmsg(4096, socket.CMSG_SPACE(64 * 4))
        for level, kind, data in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds = array.array("i")
                fds.frombytes(data[: len(data) - len(data) % fds.itemsize])
                for fd in fds:
                    os.close(fd)
        keys = [l.split("=", 1)[0] + ("=1" if l.endswith("=1") else "=") for l in msg.decode(errors="replace").split("\n") if l]
        log.write(" ".join(keys) + "\n")
EOF
python3 "$tmp/manager.py" "$tmp/notify.sock" "$tmp/manager.log" &
manager_pid=$!
track "$manager_pid"
t0=$(now)
until [ -S "$tmp/notify.sock" ]; do
  [ "$(elapsed_since "$t0")" -lt 10 ] || { say "the stand-in manager did not start"; exit 2; }
  sleep 0.1
done

# ---- the daemon without and with the manager ------------------------------------------------------
declare -A wake=() cpu=() dirty=() watchdogs=() window=()
hz=$(getconf CLK_TCK)
ok=1
for mode in plain notify; do
  if [ "$mode" = notify ]; then
    NOTIFY_SOCKET=$tmp/notify.sock WATCHDOG_USEC=$watchdog_usec start_keeper --silent
  else
    start_keeper --silent
  fi
  if ! wait_host 0; then
    say "$mode: the daemon registered no host"
    ok=0
    break
  fi
  set_instances "$host" 1.0.0 orv-os-metrics:0
  if ! wait_agents 1; then
    say "$mode: the agent did not run: $(instance_problems)"
    ok=0
    break
  fi
  say "$mode: sampling the daemon (pid $keeper_pid) for $duration s"
  before=$(wc -l <"$tmp/manager.log" 2>/dev/null || echo 0)
  c0=$(cpu_ticks "$keeper_pid") s0=$(context_switches "$keeper_pid") start=$(now)
  sleep "$duration"
  c1=$(cpu_ticks "$keeper_pid") s1=$(context_switches "$keeper_pid")
  window[$mode]=$(awk -v s="$start" -v n="$(now)" 'BEGIN { printf "%.1f", n - s }')
  read -r _ _ d <<<"$(memory "$keeper_pid")"
  dirty[$mode]=$d
  wake[$mode]=$(awk -v a="$s0" -v b="$s1" -v w="${window[$mode]}" 'BEGIN { printf "%.3f", (b - a) / w }')
  cpu[$mode]=$(awk -v a="$c0" -v b="$c1" -v hz="$hz" -v w="${window[$mode]}" 'BEGIN { printf "%.3f", (b - a) / hz / w * 100 }')
  watchdogs[$mode]=$(tail -n +"$((before + 1))" "$tmp/manager.log" 2>/dev/null | grep -c 'WATCHDOG=1' || true)
  stop_keeper TERM
done

mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
echo
echo "the daemon with one agent, without and with a service manager (WATCHDOG_USEC=$watchdog_usec), one" \
  "window of ${duration} s each; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %10s %8s %12s %14s\n' run "wakeup/s" "CPU %" "dirty MiB" "WATCHDOG=1"
due=$(awk -v w="$duration" -v u="$watchdog_usec" 'BEGIN { printf "%.1f", w / (u / 2e6) }')
for mode in plain notify; do
  [ -n "${wake[$mode]:-}" ] || continue
  label="orv-keeper, no NOTIFY_SOCKET"
  [ "$mode" = notify ] && label="orv-keeper, NOTIFY_SOCKET+WATCHDOG"
  printf '%-34s %10s %8s %12s %14s\n' "$label" "${wake[$mode]}" "${cpu[$mode]}" "$(mib "${dirty[$mode]}")" \
    "${watchdogs[$mode]}"
done
if [ -n "${wake[plain]:-}" ] && [ -n "${wake[notify]:-}" ]; then
  echo "difference: $(awk -v a="${wake[plain]}" -v b="${wake[notify]}" 'BEGIN { printf "%+.3f", b - a }') wake-ups/s;" \
    "one WATCHDOG=1 per WatchdogSec/2 is $(awk -v u="$watchdog_usec" 'BEGIN { printf "%.3f", 1 / (u / 2e6) }')/s" \
    "($due in the window)"
fi
echo
echo "libsystemd's sd_notify beside the floor, after ${settle_floor} s (MiB)"
printf '%-34s %10s %12s\n' program RSS "dirty"
printf '%-34s %10s %12s\n' "curl_floor" "$(mib "$floor_rss")" "$(mib "$floor_dirty")"
printf '%-34s %10s %12s\n' "curl_floor_sd_notify (libsystemd)" "$(mib "$sd_rss")" "$(mib "$sd_dirty")"
echo "libsystemd adds $(mib $((sd_dirty - floor_dirty))) MiB of private dirty memory (threshold 0.20)"
[ "$ok" = 1 ] || exit 1
