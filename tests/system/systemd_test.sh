#!/usr/bin/env bash
# The packaged daemon under a booted systemd. Makes a minimal Debian 12 root with debootstrap
# (cached under the build directory, keyed by the packages it holds), boots a copy of it with
# systemd-nspawn, installs the package that scripts/package.sh builds and drives the unit against
# build/orv-localservice on this machine's loopback (the container shares the host's network):
# the unit's exposure as systemd-analyze security rates it, a failing start, start, status,
# fetchlog, reload, SIGHUP, a watchdog restart of a frozen daemon, a restart after SIGKILL,
# systemctl restart (one process for each instance after each), an upgrade from a configuration
# whose lock directory was another, a self-upgrade and stop, all with a /tmp/orvane that a local
# user made first. The container is powered off and its copy removed on every way out.
#
#   ORV_BUILD_DIR=build bash tests/system/systemd_test.sh
#
# Skipped (exit status 77, with a SKIP line naming why) when not root, when systemd-nspawn or
# debootstrap is missing, when debootstrap cannot make the root or the copy does not boot. The
# Debian mirror is the one this machine's apt sources name. Prints PASS, FAIL and SKIP lines;
# the exit status is 1 when a check failed.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bindir=$(cd "${ORV_BUILD_DIR:-$top/build}" && pwd)
suite=bookworm

failures=0
pass() { echo "PASS: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
skip() {
  echo "SKIP: $*"
  exit 77
}
# check DESCRIPTION COMMAND...: PASS when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
started=$(date +%s)
elapsed() { echo "$(($(date +%s) - started))s"; }

[ "$(id -u)" -eq 0 ] || skip "systemd-nspawn needs root"
command -v systemd-nspawn >/dev/null 2>&1 || skip "systemd-nspawn not found (install systemd-container)"
command -v debootstrap >/dev/null 2>&1 || skip "debootstrap not found (install debootstrap)"
for tool in nsenter jq curl flock; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not found"
done
[ -x "$bindir/orv-localservice" ] || {
  echo "FAIL: $bindir/orv-localservice is not built"
  exit 1
}

tmp=$(mktemp -d "$bindir/systemd-test.XXXXXX")
machine=$tmp/root
nspawn_pid=""
service_pid=""
leader=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    if [ -n "$leader" ]; then
      timeout 10 nsenter -t "$leader" -a -r -w /bin/systemctl poweroff >/dev/null 2>&1
    fi
    for _ in $(seq 1 40); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.5
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "the container did not power off; killing systemd-nspawn (pid $nspawn_pid)"
      kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" 2>/dev/null
  fi
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the package and the root it needs ----------------------------------------------------------
if ! deb=$(ORV_BUILD_DIR=$bindir timeout 1800 bash "$top/scripts/package.sh" "$tmp/out" 2>"$tmp/package.log" | tail -n 1) ||
  [ ! -f "$deb" ]; then
  echo "FAIL: scripts/package.sh builds the package"
  cat "$tmp/package.log"
  exit 1
fi
# The package's dependencies go into the root, so that dpkg can install it without a network.
deps=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/[[:space:]]//g')
include="systemd,systemd-sysv,dbus,$deps"

# The mirror this machine's apt uses.
mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}')
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' \
    /etc/apt/sources.list 2>/dev/null | head -n 1)
fi
[ -n "$mirror" ] || skip "no Debian mirror in this machine's apt sources"

cache_dir=$bindir/systemd-root
key=$(printf '%s %s' "$suite" "$include" | sha256sum | cut -c1-16)
cache=$cache_dir/$suite-$key
mkdir -p "$cache_dir"
exec 9>"$cache_dir/lock"
flock 9
if [ ! -f "$cache/.complete" ]; then
  rm -rf "$cache" "$cache.tmp"
  t0=$(date +%s)
  if ! timeout 900 debootstrap --variant=minbase --include="$include" "$suite" "$cache.tmp" "$mirror" \
    >"$tmp/debootstrap.log" 2>&1; then
    tail -n 20 "$tmp/debootstrap.log"
    rm -rf "$cache.tmp"
    skip "debootstrap could not make a $suite root (log above)"
  fi
  # Earlier roots of other package lists are of no use any more.
  find "$cache_dir" -mindepth 1 -maxdepth 1 -type d -name "$suite-*" ! -name "$suite-$key*" -exec rm -rf {} +
  mv "$cache.tmp" "$cache" && touch "$cache/.complete"
  echo "debootstrap made the root in $(($(date +%s) - t0))s"
fi
cp -a "$cache" "$machine"
flock -u 9
exec 9>&-

# --- boot ------------------------------------------------------------------------------------
systemd-nspawn -D "$machine" -b --register=no --keep-unit -q --console=read-only >"$tmp/boot.log" 2>&1 </dev/null &
nspawn_pid=$!
for _ in $(seq 1 100); do
  for c in $(pgrep -P "$nspawn_pid" 2>/dev/null); do
    if [ "$(cat "/proc/$c/comm" 2>/dev/null)" = systemd ]; then leader=$c; fi
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$leader" ]; then
  tail -n 20 "$tmp/boot.log"
  skip "systemd-nspawn did not boot the root (log above)"
fi
# in_ct COMMAND...: runs a command in the container, with a clean environment.
in_ct() { timeout 120 nsenter -t "$leader" -a -r -w /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# Until systemd's own socket exists, systemctl cannot connect: ask again.
state=""
for _ in $(seq 1 120); do
  state=$(in_ct timeout 60 systemctl is-system-running --wait 2>&1)
  case "$state" in
  *"Failed to connect"*) sleep 0.5 ;;
  *) break ;;
  esac
done
case "$state" in
running | degraded) echo "the container booted ($state) after $(elapsed)" ;;
*)
  tail -n 20 "$tmp/boot.log"
  skip "the container did not finish booting: $state"
  ;;
esac

# show PROPERTY: the unit's property value.
show() { in_ct systemctl show -p "$1" --value orv-keeper.service; }
main_pid() { show MainPID; }
# wait_for SECONDS COMMAND...: true once the command succeeds, polling every 0.2 s.
wait_for() {
  local n=$(($1 * 5))
  shift
  for _ in $(seq 1 "$n"); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}
# The root has no kill program (procps): the shell's kill serves.
kill_in_ct() { in_ct sh -c 'kill "$@"' kill "$@"; }
alive_in_ct() { kill_in_ct -0 "$1" 2>/dev/null; }
status_json() { in_ct orv-keeper --status-json --pid-dir=/run 2>/dev/null; }
agent_pid() { status_json | jq -r '[.instances[] | select(.pid != null) | .pid][0] // empty' 2>/dev/null; }
new_main() { # new_main OLD: the unit is active under a main pid other than OLD
  local p
  p=$(main_pid)
  [ -n "$p" ] && [ "$p" != 0 ] && [ "$p" != "$1" ] && [ "$(show ActiveState)" = active ]
}
ready_as() { # ready_as PID: the daemon answering --status is PID and reports it supervises
  [ "$(status_json | jq -r .pid 2>/dev/null)" = "$1" ] && status_text_has supervising
}
# The daemon answering --status supervises the agent (adopted it).
adopted() { [ "$(agent_pid)" = "$agent" ]; }
# images PID: how many times the process PID has started supervising (a reload replaces its image).
images() { in_ct grep -c "pid\[$1\] supervisor started" /var/log/orvane/orv-keeper.log; }
new_image() { # new_image PID COUNT: PID started supervising once more, active and ready
  [ "$(images "$1")" -gt "$2" ] && [ "$(main_pid)" = "$1" ] && [ "$(show ActiveState)" = active ] && ready_as "$1"
}
log_has() { in_ct grep -qE -- "$1" /var/log/orvane/orv-keeper.log; }
journal_has() { # journal_has PATTERN [journalctl options...]
  local pattern=$1
  shift
  in_ct journalctl -q -u orv-keeper -o cat "$@" | grep -qiE -- "$pattern"
}
status_text_has() { show StatusText | grep -qF -- "$1"; }
# agent_procs: one line "NAME HOST-ID" for each agent process running in the container (every
# process of an executable in /usr/local/bin other than the daemon).
agent_procs() {
  in_ct sh -c 'for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in /usr/local/bin/orv-keeper*) continue ;; /usr/local/bin/*) ;; *) continue ;; esac
    host=$(tr "\0" "\n" <"$p/cmdline" 2>/dev/null | sed -n "s/^--host-id=//p" | head -n 1)
    echo "${exe#/usr/local/bin/} ${host:-none}" | sed "s/ (deleted)//"
  done'
}
# one_each: every instance the daemon reports has exactly one process, and no agent runs twice.
one_each() {
  local procs want
  procs=$(agent_procs | sort)
  want=$(status_json | jq -r '.instances[] | "\(.agent) \(.host)"' 2>/dev/null | sort)
  [ -n "$want" ] && [ "$procs" = "$want" ]
}
# lock_inode: the inode of the agent's lock file in /run/orvane (the same file across restarts).
lock_inode() { in_ct sh -c 'stat -c %i /run/orvane/orv-mysql-metrics_*' 2>/dev/null; }
upgraded() { # upgraded PID: the main process PID runs the self-upgraded executable
  [ "$(main_pid)" = "$1" ] && [ "$(in_ct readlink "/proc/$1/exe")" = /usr/local/bin/orv-keeper ]
}

# --- the local service and the package ---------------------------------------------------------
token=orvsystemdtest$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
"$bindir/orv-localservice" --demo --token "$token" >"$tmp/service.out" 2>"$tmp/service.err" &
service_pid=$!
wait_for 10 grep -qx ready "$tmp/service.out" || {
  cat "$tmp/service.err"
  fail "orv-localservice starts"
  exit 1
}
api=$(sed -n 's/^api-uri=//p' "$tmp/service.out")
cdn=$(sed -n 's/^cdn-uri=//p' "$tmp/service.out")
ctl=$(sed -n 's/^ctl-uri=//p' "$tmp/service.out")
sg=$(sed -n 's/^sg-uri=//p' "$tmp/service.out")

# A local user takes the daemon's default download directory in the shared /tmp before the daemon
# ever starts: the packaged daemon must not care (its cache is /var/cache/orvane, its /tmp its own).
in_ct setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 0777 -p /tmp/orvane/download
user_dirs() { in_ct stat -c '%u %a %n' /tmp/orvane /tmp/orvane/download 2>&1 | tr '\n' ' '; }
before_user_dirs=$(user_dirs)

cp "$deb" "$machine/root/orv-keeper.deb"
check "the package installs in the booted root" in_ct dpkg -i /root/orv-keeper.deb >"$tmp/dpkg.log" 2>&1 ||
  cat "$tmp/dpkg.log"
check "the unit is Type=notify" test "$(show Type)" = notify

# The sandbox as systemd itself rates it, on this systemd.
in_ct systemd-analyze security --no-pager orv-keeper.service >"$tmp/security.txt" 2>&1
exposure=$(sed -n 's/.*Overall exposure level for orv-keeper.service: \([0-9.]*\).*/\1/p' "$tmp/security.txt")
echo "systemd-analyze security: $(grep 'Overall exposure level' "$tmp/security.txt")"
check "systemd-analyze security: exposure ${exposure:-unknown} is at most 6.0" \
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 6.0) }' || cat "$tmp/security.txt"

# A shorter watchdog, restart delay and agent chatter than in production, so that the test is
# quick; everything else is the packaged unit.
mkdir -p "$machine/etc/systemd/system/orv-keeper.service.d"
cat >"$machine/etc/systemd/system/orv-keeper.service.d/test.conf" <<EOF
[Service]
WatchdogSec=4s
RestartSec=1s
Environment=SAMPLE_AGENT_INTERVAL=300
EOF
in_ct systemctl daemon-reload
conf=$machine/etc/orvane/orv-keeper.conf
cp "$conf" "$tmp/shipped.conf"
write_conf() { # write_conf LOG_LEVEL: the shipped configuration with the service's address and token
  jq --arg token "$token" --arg api "$api" --arg cdn "$cdn" --arg sg "$sg" --argjson level "$1" \
    '. + {"api-token": $token, "api-uri": $api, "cdn-uri": $cdn, "security-gateway": $sg,
          "config-poll-interval": "5s", "host-discovery-interval": "0s", "log-level": $level}' \
    "$tmp/shipped.conf" >"$conf"
}

# --- a start that cannot succeed: failed at once, no restarts -----------------------------------
echo '{"api-token": ' >"$conf"
in_ct systemctl start orv-keeper >/dev/null 2>&1
sleep 2 # longer than RestartSec: a restart would have begun
check "broken JSON: the unit fails" test "$(show ActiveState)" = failed
check "broken JSON: exit status 2 reaches systemd" test "$(show ExecMainStatus)" = 2
check "broken JSON: no restart (NRestarts=0)" test "$(show NRestarts)" = 0
check "broken JSON: the reason is in the journal at priority err" journal_has orv-keeper.conf -p err
in_ct systemctl reset-failed orv-keeper

# --- start, status ---------------------------------------------------------------------------
write_conf 4
t0=$(date +%s%N)
check "systemctl start succeeds" in_ct systemctl start orv-keeper
echo "systemctl start took $((($(date +%s%N) - t0) / 1000000)) ms"
check "--status answers as soon as start has returned" in_ct orv-keeper --status --pid-dir=/run >"$tmp/status.txt"
check "the unit is active" test "$(show ActiveState)" = active
m1=$(main_pid)
agent=""
for _ in $(seq 1 150); do
  agent=$(agent_pid)
  [ -n "$agent" ] && break
  sleep 0.2
done
check "the agent runs" test -n "$agent"
check "StatusText says what the daemon does" wait_for 15 status_text_has "supervising 1 agent"
echo "StatusText: $(show StatusText)"
echo "--- systemctl status after the start"
in_ct systemctl status --no-pager -n 0 orv-keeper | head -n 12
check "one process for each instance" wait_for 10 one_each
inode=$(lock_inode)
check "the agent's lock file is in /run/orvane" test -n "$inode"
check "the daemon's /tmp is its own: the user's /tmp/orvane is not in it" \
  in_ct nsenter -t "$m1" -m test ! -e /tmp/orvane

# --- fetchlog of an agent's log under the sandbox ------------------------------------------------
os_host=$(status_json | jq -r .host_id)
agent_host=$(status_json | jq -r '.instances[0].host')
marker="agent log line $(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
in_ct sh -c "echo '$marker' >/var/log/orvane/orv-mysql-metrics_$agent_host.log"
queue_command() { # queue_command HOST AGENT LINE
  curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"command\": \"$3\"}" "$ctl/hosts/$1/agents/$2/commands"
}
uploaded() { # uploaded AGENT ID: the content of that upload, once the service has it
  curl -s -H "Authorization: Bearer $token" "$ctl/logs" | jq -er --arg a "$1" --argjson id "$2" \
    '[.data[] | select(.agent == $a and .id == $id)][0].content // empty'  2>/dev/null
}
check "fetchlog of the agent's log is queued" test "$(queue_command "$agent_host" orv-mysql-metrics "fetchlog 1000 41")" = 201
upload_is() { [ "$(uploaded "$1" "$2")" = "$3" ]; }
check "fetchlog: the agent's log arrives" wait_for 30 upload_is orv-mysql-metrics 41 "$marker"

# --- reload and SIGHUP keep the agent and apply a changed log level -------------------------------
# Under systemd the new executable replaces the daemon's image in place: the same main pid.
write_conf 6
n=$(images "$m1")
check "systemctl reload succeeds" in_ct systemctl reload orv-keeper
check "reload: a new image of the daemon, active and ready, same main pid" wait_for 30 new_image "$m1" "$n"
m2=$(main_pid)
check "reload: the agent keeps its pid" alive_in_ct "$agent"
check "reload: the new image adopted the agent" wait_for 10 log_has "pid\[$m2\] found orv-mysql-metrics pid $agent"
check "reload: the changed log-level holds in the new image" wait_for 10 log_has "\[DEBUG\] pid\[$m2\]"
check "reload: systemd saw it reload" journal_has "Reloaded orv-keeper"
echo "--- systemctl status after the reload"
in_ct systemctl status --no-pager -n 0 orv-keeper | head -n 12

write_conf 4
n=$(images "$m2")
kill_in_ct -HUP "$m2"
check "SIGHUP: a new image of the daemon, active and ready" wait_for 30 new_image "$m2" "$n"
m3=$(main_pid)
check "SIGHUP: the agent keeps its pid" alive_in_ct "$agent"
check "SIGHUP: log level back to INFO in the new image" wait_for 10 sh -c \
  "timeout 30 nsenter -t $leader -a -r -w grep 'pid\[$m3\] log level set to' /var/log/orvane/orv-keeper.log | tail -n 1 | grep -q INFO"

# --- the watchdog restarts a frozen daemon; the agent survives with its output -----------------
kill_in_ct -STOP "$m3"
check "watchdog: a frozen daemon is replaced" wait_for 40 new_main "$m3"
m4=$(main_pid)
check "watchdog: the new daemon is ready" wait_for 30 ready_as "$m4"
check "watchdog: systemd names the watchdog" journal_has "watchdog timeout"
check "watchdog: the agent keeps its pid" alive_in_ct "$agent"
check "watchdog: the new daemon adopted the agent" wait_for 15 log_has "pid\[$m4\] found orv-mysql-metrics pid $agent"
check "watchdog: the agent's later output reaches the new daemon's log" \
  wait_for 10 log_has "pid\[$m4\] \[orv-mysql-metrics_[0-9]+ initlog\]"
check "watchdog: one process for each instance" wait_for 10 one_each
check "watchdog: the same lock file in the preserved /run/orvane" test "$(lock_inode)" = "$inode"
echo "--- systemctl status after the watchdog restart"
in_ct systemctl status --no-pager -n 0 orv-keeper | head -n 12

# --- SIGKILL -------------------------------------------------------------------------------------
in_ct systemctl kill --kill-whom=main --signal=SIGKILL orv-keeper
check "SIGKILL: the daemon is restarted" wait_for 30 new_main "$m4"
m5=$(main_pid)
check "SIGKILL: the new daemon is ready" wait_for 30 ready_as "$m5"
check "SIGKILL: the agent keeps its pid" alive_in_ct "$agent"
check "SIGKILL: the new daemon adopted the agent" wait_for 15 log_has "pid\[$m5\] found orv-mysql-metrics pid $agent"
check "SIGKILL: the agent's later output reaches the new daemon's log" \
  wait_for 10 log_has "pid\[$m5\] \[orv-mysql-metrics_[0-9]+ initlog\]"
check "restarts counted by systemd: 2 (watchdog, SIGKILL)" test "$(show NRestarts)" = 2
check "SIGKILL: one process for each instance" wait_for 10 one_each
check "SIGKILL: the same lock file in the preserved /run/orvane" test "$(lock_inode)" = "$inode"

# --- systemctl restart: the daemon stops its agents and the next one starts them once --------------
in_ct systemctl restart orv-keeper
m=$(main_pid)
check "restart: the new daemon is ready" wait_for 30 ready_as "$m"
check "restart: the old agent was stopped" sh -c "! timeout 10 nsenter -t $leader -a -r -w /bin/sh -c 'kill -0 $agent' 2>/dev/null"
new_agent() { a=$(agent_pid) && [ -n "$a" ] && [ "$a" != "$agent" ]; }
check "restart: a new agent runs" wait_for 30 new_agent
agent=$(agent_pid)
check "restart: one process for each instance" wait_for 10 one_each
m5=$(main_pid)

# --- an upgrade from a package whose configuration left the lock directory at the default -------
# Agents that an older package's daemon started hold their lock files in /var/lock/orvane; the
# upgraded configuration names /run/orvane. Neither the reload at the upgrade nor a later start of
# a daemon that reads the new configuration may start a second copy of them, or end them.
held_lock() { in_ct readlink "/proc/$1/fd/3"; }
jq 'del(."lock-dir")' "$conf" >"$tmp/old.conf" && cat "$tmp/old.conf" >"$conf"
in_ct systemctl restart orv-keeper
m=$(main_pid)
check "old lock directory: the daemon is ready" wait_for 30 ready_as "$m"
check "old lock directory: a new agent runs" wait_for 30 new_agent
agent=$(agent_pid)
check "old lock directory: the agent's lock file is in /var/lock/orvane" \
  sh -c "timeout 10 nsenter -t $leader -a -r -w readlink /proc/$agent/fd/3 | grep -q '/lock/orvane/orv-mysql-metrics_'"
write_conf 4
n=$(images "$m")
check "upgrade: dpkg -i of the package with the new configuration" in_ct dpkg -i /root/orv-keeper.deb >"$tmp/upgrade.log" 2>&1 ||
  cat "$tmp/upgrade.log"
check "upgrade: the reloaded daemon is ready" wait_for 30 new_image "$m" "$n"
check "upgrade: the agent keeps its pid" alive_in_ct "$agent"
check "upgrade: one process for each instance" wait_for 10 one_each
# A daemon that starts afresh (here after SIGKILL) reads lock-dir /run/orvane.
in_ct systemctl kill --kill-whom=main --signal=SIGKILL orv-keeper
check "upgrade, SIGKILL: the daemon is restarted" wait_for 30 new_main "$m"
m=$(main_pid)
check "upgrade, SIGKILL: the new daemon is ready" wait_for 30 ready_as "$m"
check "upgrade, SIGKILL: the new daemon waits for the agent on its old lock file" \
  wait_for 15 log_has "pid\[$m\] orv-mysql-metrics\([0-9]+\): process $agent holds its lock file \"[^\"]*/lock/orvane/orv-mysql-metrics_[0-9]+\" outside \"/run/orvane\""
sleep 1 # the manager would have ended the agent within its grace of 0.5 s
check "upgrade, SIGKILL: the agent keeps its pid" alive_in_ct "$agent"
check "upgrade, SIGKILL: one process for each instance" wait_for 10 one_each
# The agent's successor locks its file in /run/orvane.
kill_in_ct -KILL "$agent"
check "upgrade: the agent's successor runs" wait_for 30 new_agent
agent=$(agent_pid)
check "upgrade: the successor's lock file is in /run/orvane" test "$(held_lock "$agent")" = "$(in_ct sh -c 'ls /run/orvane/orv-mysql-metrics_*')"
check "upgrade: one process for each instance after the successor started" wait_for 10 one_each
m5=$(main_pid)

# --- a self-upgrade keeps the unit active with the new pid --------------------------------------
n=$(images "$m5")
# The packaged (stripped) executable with other bytes: a rebuild of the same version.
cp "$machine/usr/sbin/orv-keeper" "$tmp/next"
printf '\nrebuild for the system test\n' >>"$tmp/next"
code=$(curl -s -o "$tmp/publish.out" -w '%{http_code}' -X PUT -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/octet-stream' --data-binary @"$tmp/next" "$ctl/releases/orv-keeper/$(dpkg-deb -f "$deb" Version)")
check "the service publishes a new build of the daemon" test "$code" = 200 || cat "$tmp/publish.out"
check "self-upgrade: the main process runs the new executable" wait_for 60 upgraded "$m5"
m6=$(main_pid)
check "self-upgrade: a new image, active and ready" wait_for 30 new_image "$m6" "$n"
check "self-upgrade: the new image supervises the agent" wait_for 20 adopted
check "self-upgrade: the unit is active" test "$(show ActiveState)" = active
check "self-upgrade: the agent keeps its pid" alive_in_ct "$agent"
check "self-upgrade: one process for each instance" wait_for 10 one_each
# The service lists the daemon's own record, and so its commands, once it has a release of it.
check "fetchlog of the daemon's own log is queued" test "$(queue_command "$os_host" orv-keeper "fetchlog 2000 42")" = 201
check "fetchlog: the daemon's own log arrives" wait_for 20 uploaded orv-keeper 42
check "the local user's /tmp/orvane is as it was: $before_user_dirs" test "$(user_dirs)" = "$before_user_dirs"

# --- stop -----------------------------------------------------------------------------------------
t0=$(date +%s%N)
in_ct systemctl stop orv-keeper
stop_ms=$((($(date +%s%N) - t0) / 1000000))
echo "systemctl stop took $stop_ms ms"
check "stop ends the daemon and its agents within 15 s" test "$stop_ms" -lt 15000
check "stop: the agent is gone" sh -c "! timeout 10 nsenter -t $leader -a -r -w /bin/sh -c 'kill -0 $agent' 2>/dev/null"
check "stop: the daemon is gone" sh -c "! timeout 10 nsenter -t $leader -a -r -w /bin/sh -c 'kill -0 $m6' 2>/dev/null"

in_ct journalctl -q -u orv-keeper --no-pager -o short-precise >"$tmp/journal.txt" 2>&1
check "no \"Can't open PID file\" in the journal" sh -c "! grep -q \"Can't open PID file\" '$tmp/journal.txt'"
echo "--- the unit's journal"
grep -v '^$' "$tmp/journal.txt" | tail -n 60

if [ "$failures" -ne 0 ]; then
  echo "--- the end of the daemon's log"
  in_ct tail -n 150 /var/log/orvane/orv-keeper.log
fi
echo "the system test ran in $(elapsed)"
[ "$failures" -eq 0 ] || exit 1
exit 0
