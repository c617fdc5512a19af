#!/usr/bin/env bash
# The demo: builds the daemon, the local service and the sample agent, starts the local service
# in demo mode (it publishes the sample agent as release 1.0.0 of orv-os-metrics, one of the
# default OS agents, and configures it for every OS host that registers) and runs the daemon in the foreground against it, logging to the
# terminal. Ctrl-C (or SIGTERM) stops the daemon with its agents, then the local service.
#
# Every file the daemon writes (lock, pid file, installed agents, downloads) goes under
# ORV_DEMO_DIR (default: a new temporary directory, removed at the end unless ORV_DEMO_KEEP=1).
# ORV_DEMO_SIGN=1 signs the release with a key made by minisign -G -W and starts the daemon with
# that key pinned (--release-keys): the log shows the signature verified before the install.
# Arguments are passed on to the daemon (e.g. --log-level=6 for debug lines); a one-shot option such as
# --help or --version just runs the daemon with it.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target orv-keeper orv-localservice orv-sample-agent

for a in "$@"; do
  case "$a" in
  -h | --help | -help | --help-secret | --help-json | --version | --build-version | --license)
    exec ./build/orv-keeper "$@"
    ;;
  esac
done

demo=${ORV_DEMO_DIR:-}
made_demo=0
if [[ -z "$demo" ]]; then
  demo=$(mktemp -d "${TMPDIR:-/tmp}/orv-demo.XXXXXX")
  made_demo=1
fi
mkdir -p "$demo" "$demo/bin"
svc_pid=""
keeper_pid=""

stop_pid() { # pid, seconds
  local pid=$1 i
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  stop_pid "$keeper_pid" 20
  stop_pid "$svc_pid" 5
  if [[ $made_demo == 1 && "${ORV_DEMO_KEEP:-0}" != 1 ]]; then
    rm -rf "$demo"
  else
    echo "demo files kept in $demo" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

sign_args=()
keeper_args=()
if [[ "${ORV_DEMO_SIGN:-0}" == 1 ]]; then
  command -v minisign >/dev/null || { echo "ORV_DEMO_SIGN=1 needs minisign (scripts/install-deps.sh)" >&2; exit 1; }
  minisign -G -W -f -p "$demo/release.pub" -s "$demo/release.key" </dev/null >/dev/null
  sign_args=(--sign-key "$demo/release.key")
  keeper_args=(--release-keys="$demo/release.pub")
fi
setsid ./build/orv-localservice --demo --demo-agent=orv-os-metrics "${sign_args[@]}" >"$demo/localservice.out" 2>"$demo/localservice.err" &
svc_pid=$!
for ((i = 0; i < 100; i++)); do
  grep -qx ready "$demo/localservice.out" 2>/dev/null && break
  kill -0 "$svc_pid" 2>/dev/null || { cat "$demo/localservice.err" >&2; exit 1; }
  sleep 0.1
done
grep -qx ready "$demo/localservice.out" || { echo "the local service did not start" >&2; exit 1; }
value() { sed -n "s/^$1=//p" "$demo/localservice.out" | head -n1; }
api_uri=$(value api-uri)
cdn_uri=$(value cdn-uri)
api_token=$(value api-token)
echo "local service: api-uri=$api_uri cdn-uri=$cdn_uri (files in $demo)" >&2

# An empty configuration file, so the daemon reads no system-wide one.
echo '{}' >"$demo/orv-keeper.conf"

# The token goes through the environment, not the command line.
ORV_API_TOKEN=$api_token setsid ./build/orv-keeper \
  --foreground \
  --log-type=stderr \
  --api-uri="$api_uri" \
  --cdn-uri="$cdn_uri" \
  --config-file="$demo/orv-keeper.conf" \
  --lock-dir="$demo/lock" \
  --pid-dir="$demo/run" \
  --log-dir="$demo/log" \
  --agent-install-dir="$demo/bin" \
  --download-dir="$demo/download" \
  "${keeper_args[@]}" \
  "$@" &
keeper_pid=$!
# Both run in sessions of their own, so Ctrl-C reaches only this script, whose traps stop the
# daemon with SIGTERM (agents included) and then the local service.
wait "$keeper_pid" || true
keeper_pid=""
