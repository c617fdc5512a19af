#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh and checks it: lintian, the hardening of both
# programs, the file list with modes and owners, the control fields, the systemd unit, the manual
# page, the maintainer scripts, the shipped configuration as the packaged daemon reads it, and an
# install, reconfiguration and purge in a throwaway root (dpkg --root, maintainer scripts run
# outside a chroot with DPKG_ROOT set, so they never touch this machine's services). The token paths of postinst and the self-delete of prerm run against
# build/orv-localservice on a loopback port when it is there.
#
#   ORV_BUILD_DIR=build bash tests/package/package_test.sh
#
# ORV_BUILD_DIR is handed to scripts/package.sh (take the programs from there instead of building)
# and is where orv-localservice is looked for (default build/). Prints PASS, FAIL and SKIP lines;
# the exit status is 1 when a check failed.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bindir=${ORV_BUILD_DIR:-$top/build}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orv-package-test.XXXXXX")
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
pass() { echo "PASS: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
skip() { echo "SKIP: $*"; }
# check DESCRIPTION COMMAND...: PASS when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# contains FILE TEXT: the file holds TEXT (a fixed string).
contains() { grep -qF -- "$2" "$1"; }

# --- build -------------------------------------------------------------------------------------
# Without the debug symbols package, which nothing here checks: it halves the packaging time.
if ! deb=$(DEB_BUILD_OPTIONS="noautodbgsym parallel=$(nproc)" timeout 1800 bash "$top/scripts/package.sh" \
  "$tmp/out" 2>"$tmp/build.log" | tail -n 1) ||
  [ ! -f "$deb" ]; then
  fail "scripts/package.sh builds the package"
  cat "$tmp/build.log"
  exit 1
fi
version=$(sed -n 's/^project(orv_keeper VERSION \([0-9][0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
arch=$(dpkg --print-architecture)
check "package named orv-keeper_${version}_${arch}.deb" test "$(basename "$deb")" = "orv-keeper_${version}_${arch}.deb"

# --- lintian: no error and no warning, even pedantic ones --------------------------------------
if command -v lintian >/dev/null 2>&1; then
  timeout 300 lintian --pedantic "$deb" >"$tmp/lintian.out" 2>&1
  if grep -q '^[EW]: ' "$tmp/lintian.out"; then
    fail "lintian --pedantic reports no error and no warning"
    grep '^[EW]: ' "$tmp/lintian.out"
  else
    pass "lintian --pedantic reports no error and no warning"
  fi
else
  fail "lintian --pedantic (lintian not installed: install the package lintian)"
fi

# --- contents: every entry owned by root, these modes, no other files -------------------------
dpkg-deb -c "$deb" >"$tmp/contents"
awk '{print $1, $2, $6}' "$tmp/contents" | sort >"$tmp/entries"
expected_files="-r-x------ root/root ./usr/lib/orv-keeper/orv-proc
-rw------- root/root ./etc/orvane/orv-keeper.conf
-rw-r--r-- root/root ./lib/systemd/system/orv-keeper.service
-rw-r--r-- root/root ./usr/share/doc/orv-keeper/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/orv-keeper/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/orv-keeper
-rw-r--r-- root/root ./usr/share/man/man8/orv-keeper.8.gz
-rwxr-xr-x root/root ./usr/sbin/orv-keeper"
check "package files are exactly the daemon, the helper, the unit, the configuration and the documentation, with their modes" \
  test "$(grep -v '^d' "$tmp/entries")" = "$expected_files"
check "package directory: drwx------ root/root ./etc/orvane/" grep -qxF -- "drwx------ root/root ./etc/orvane/" "$tmp/entries"
check "every package entry belongs to root/root" test -z "$(awk '$2 != "root/root"' "$tmp/entries")"

# --- control fields, conffiles, maintainer scripts ---------------------------------------------
check "Package field" test "$(dpkg-deb -f "$deb" Package)" = orv-keeper
check "Version field is the project version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "Architecture field" test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
# The package names of Depends, one a line, without their versions.
dpkg-deb -f "$deb" Depends | sed 's/ *([^)]*)//g; s/, */\n/g' >"$tmp/depends"
for dep in libc6 libcurl4 libssl3 zlib1g libpugixml1v5 libstdc++6; do
  check "Depends names $dep" grep -qxF "$dep" "$tmp/depends"
done
dpkg-deb -e "$deb" "$tmp/control"
check "the configuration is a conffile" test "$(cat "$tmp/control/conffiles")" = /etc/orvane/orv-keeper.conf
for script in postinst prerm postrm; do
  check "$script is executable and passes sh -n" eval '[ -x "$tmp/control/$script" ] && sh -n "$tmp/control/$script"'
done

x=$tmp/extract
dpkg-deb -x "$deb" "$x"

# --- hardening of both programs ----------------------------------------------------------------
# Debian 12's C start files carry no x86 control-flow property, so no program linked there gets
# one and hardening-check's control-flow line fails for all of them (/bin/ls included). The
# compiler's part of -fcf-protection, the end-branch instructions, is checked instead: one at
# every function entry of our code (thousands), where a build without it has two, from the C
# library's start files.
for prog in usr/sbin/orv-keeper usr/lib/orv-keeper/orv-proc; do
  if ! command -v hardening-check >/dev/null 2>&1; then
    fail "hardening-check /$prog (hardening-check not installed: install the package devscripts)"
    continue
  fi
  if timeout 120 hardening-check --nocfprotection "$x/$prog" >"$tmp/hardening.out" 2>&1; then
    pass "hardening-check: /$prog is PIE, stack-protected, fortified, with RELRO and immediate binding"
  else
    fail "hardening-check: /$prog is PIE, stack-protected, fortified, with RELRO and immediate binding"
    cat "$tmp/hardening.out"
  fi
  check "/$prog is compiled with -fcf-protection (end-branch instructions)" \
    eval '[ "$(objdump -d --no-show-raw-insn "$x/$prog" | grep -c endbr64)" -ge 100 ]'
done

# --- the unit ----------------------------------------------------------------------------------
unit=$x/lib/systemd/system/orv-keeper.service
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
check "ExecStart runs the packaged daemon" test "${exec_line%% *}" = /usr/sbin/orv-keeper
check "the unit is Type=notify" grep -qx Type=notify "$unit"
check "the unit runs the daemon in the foreground" grep -q -- --foreground <<<"$exec_line"
check "the pid file and the status socket go to /run" grep -q -- "--pid-dir=/run" <<<"$exec_line"
if command -v systemd-analyze >/dev/null 2>&1; then
  # verify checks that ExecStart's program exists on this machine: point it at the extracted one.
  mkdir -p "$tmp/verify"
  sed "s#^ExecStart=/usr/sbin/orv-keeper#ExecStart=$x/usr/sbin/orv-keeper#" "$unit" >"$tmp/verify/orv-keeper.service"
  # It reports a bad setting as a message and still exits 0: any output is a failure. The
  # Documentation= page is looked up in the package's manual pages.
  if MANPATH=$x/usr/share/man timeout 60 systemd-analyze verify "$tmp/verify/orv-keeper.service" >"$tmp/verify.out" 2>&1 &&
    [ ! -s "$tmp/verify.out" ]; then
    pass "systemd-analyze verify accepts the unit"
  else
    fail "systemd-analyze verify accepts the unit"
    cat "$tmp/verify.out"
  fi
else
  skip "systemd-analyze verify (systemd-analyze not installed)"
fi

# --- the manual page ---------------------------------------------------------------------------
page=$x/usr/share/man/man8/orv-keeper.8.gz
if LC_ALL=C.UTF-8 MANWIDTH=80 timeout 60 man --warnings -l "$page" >"$tmp/man.out" 2>"$tmp/man.err" &&
  [ ! -s "$tmp/man.err" ]; then
  pass "man renders orv-keeper(8) without warnings"
else
  fail "man renders orv-keeper(8) without warnings"
  cat "$tmp/man.err"
fi
# Every option the packaged daemon lists is described, with its default.
missing=""
while IFS=$'\t' read -r name default; do
  grep -qE -- "^ +--$name(=value)?( |\$)" "$tmp/man.out" || missing="$missing $name"
  [ -z "$default" ] || grep -qF -- "Default: $default" "$tmp/man.out" || missing="$missing $name=$default"
done < <("$x/usr/sbin/orv-keeper" --help-json | jq -r '.options[] | [.name, .default] | @tsv')
check "the manual page lists every option of --help-json with its default${missing:+ (missing:$missing)}" test -z "$missing"

# --- the shipped configuration, read by the packaged daemon ------------------------------------
conf=$x/etc/orvane/orv-keeper.conf
# The directories of the configuration are the ones the unit makes.
check "the configuration's download-dir is the unit's CacheDirectory=" \
  test "$(jq -r '."download-dir"' "$conf")" = "/var/cache/$(sed -n 's/^CacheDirectory=//p' "$unit")"
check "the configuration's lock-dir is the unit's RuntimeDirectory=" \
  test "$(jq -r '."lock-dir"' "$conf")" = "/run/$(sed -n 's/^RuntimeDirectory=//p' "$unit")"
check "the packaged daemon reads the shipped configuration (--help)" \
  timeout 30 "$x/usr/sbin/orv-keeper" --config-file="$conf" --help >/dev/null 2>&1
# The null placeholder leaves the token unset: the daemon refuses to start (status 3), which the
# unit does not restart.
timeout 30 "$x/usr/sbin/orv-keeper" --config-file="$conf" --foreground --log-type=stderr >"$tmp/start.out" 2>&1
status=$?
check "with the shipped configuration the daemon stops at the missing token (status 3)" \
  eval '[ "$status" = 3 ] && contains "$tmp/start.out" "api-token flag required"'

# --- install, reconfigure and purge in a throwaway root ----------------------------------------
# Not root: dpkg and the checks of owners and modes run under fakeroot, sharing its saved state.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v fakeroot >/dev/null 2>&1; then
    : >"$tmp/fakeroot.state"
    as_root=(fakeroot -i "$tmp/fakeroot.state" -s "$tmp/fakeroot.state")
  else
    as_root=(none)
  fi
fi
if [ "${as_root[*]}" = none ]; then
  skip "install into a throwaway root (needs root or fakeroot)"
  [ "$failures" -eq 0 ] || exit 1
  exit 0
fi
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# dpkg_root LOG ARGS...: dpkg acting on the throwaway root; its output goes to LOG.
dpkg_root() {
  local log=$1
  shift
  timeout 300 "${as_root[@]}" dpkg --root="$root" --log="$tmp/dpkg.log" --force-script-chrootless \
    --force-not-root --force-depends --force-confold "$@" </dev/null >"$log" 2>&1
}
wants=$root/etc/systemd/system/multi-user.target.wants/orv-keeper.service

if dpkg_root "$tmp/install.out" -i "$deb"; then pass "dpkg installs the package"; else
  fail "dpkg installs the package"
  cat "$tmp/install.out"
fi
check "the package is installed and configured" \
  grep -qx "Status: install ok installed" <(dpkg --root="$root" -s orv-keeper 2>/dev/null)
for entry in "700 etc/orvane" "600 etc/orvane/orv-keeper.conf" "500 usr/lib/orv-keeper/orv-proc" \
  "755 usr/sbin/orv-keeper" "644 lib/systemd/system/orv-keeper.service"; do
  check "installed with mode ${entry%% *}: /${entry#* }" \
    test "$("${as_root[@]}" stat -c %a "$root/${entry#* }" 2>/dev/null)" = "${entry%% *}"
done
check "installed files belong to root" \
  test -z "$("${as_root[@]}" find "$root/etc" "$root/usr" "$root/lib" ! -user 0 2>&1)"
check "without a token postinst says so and leaves the service alone" \
  eval 'contains "$tmp/install.out" "no API token in $root/etc/orvane/orv-keeper.conf" && [ ! -e "$wants" ]'

service=$bindir/orv-localservice
token=orvpackagetest000000000000000001
if [ ! -x "$service" ]; then
  skip "postinst self-test and prerm self-delete ($service not built)"
else
  "$service" --token "$token" >"$tmp/service.out" 2>"$tmp/service.err" &
  service_pid=$!
  for _ in $(seq 100); do
    grep -qx ready "$tmp/service.out" && break
    sleep 0.1
  done
  api=$(sed -n 's/^api-uri=//p' "$tmp/service.out")
  if [ -z "$api" ]; then
    fail "orv-localservice starts"
    cat "$tmp/service.err"
  else
    # A malformed token (31 characters) fails the self-test at once: not enabled, still configured.
    printf '{"api-token": "%s", "api-uri": "%s"}\n' "${token:1}" "$api" >"$root/etc/orvane/orv-keeper.conf"
    dpkg_root "$tmp/bad.out" -i "$deb"
    status=$?
    check "postinst with a malformed token: dpkg succeeds, self-test status 3 reported, unit not enabled" \
      eval '[ "$status" = 0 ] && contains "$tmp/bad.out" "the self-test failed with status 3" && [ ! -e "$wants" ]'

    printf '{"api-token": "%s", "api-uri": "%s"}\n' "$token" "$api" >"$root/etc/orvane/orv-keeper.conf"
    dpkg_root "$tmp/good.out" -i "$deb"
    status=$?
    check "postinst with a good token runs the self-test against the service, which passes; no self-delete unasked" \
      eval '[ "$status" = 0 ] && contains "$tmp/good.out" "all checks passed" && ! contains "$tmp/good.out" "self delete"'
    check "after a passing self-test the unit is enabled in the root" test -L "$wants"
    # Once enabled by the package, a service the administrator disabled stays disabled.
    rm -f "$wants"
    dpkg_root "$tmp/again.out" -i "$deb"
    check "a reinstall with a passing self-test leaves a service the administrator disabled alone" \
      eval 'contains "$tmp/again.out" "all checks passed" && [ ! -e "$wants" ]'
    check "the configuration the operator wrote survives the reinstall" contains "$root/etc/orvane/orv-keeper.conf" "$token"

    # The service does not know this host: the self-delete runs with the root's configuration,
    # reaches the service, fails with status 1, and the purge goes on.
    mkdir -p "$root/var/log/orvane" "$root/var/cache/orvane" "$root/run/orvane"
    echo "old log line" >"$root/var/log/orvane/orv-keeper.log"
    echo "cached release" >"$root/var/cache/orvane/orv-os-metrics.abcdef"
    : >"$root/run/orvane/orv-keeper"
    ORVANE_SELF_DELETE=yes dpkg_root "$tmp/purge.out" --purge orv-keeper
    status=$?
    check "purge with ORVANE_SELF_DELETE=yes runs the self-delete against the service and completes" \
      eval '[ "$status" = 0 ] && contains "$tmp/purge.out" "failed to look up host during self delete" &&
        contains "$tmp/purge.out" "the self-delete failed with status 1"'
    check "purge removes the program, the unit, its enablement, the configuration, the logs, the cache and the lock files" \
      test ! -e "$root/usr/sbin/orv-keeper" -a ! -e "$root/lib/systemd/system/orv-keeper.service" \
      -a ! -L "$wants" -a ! -e "$root/etc/orvane" -a ! -e "$root/var/log/orvane" \
      -a ! -e "$root/var/cache/orvane" -a ! -e "$root/run/orvane"
  fi
fi

[ "$failures" -eq 0 ] || exit 1
exit 0
