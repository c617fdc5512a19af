#!/usr/bin/env bash
# Builds the Debian package of the daemon, orv-keeper_VERSION_ARCH.deb, into OUTDIR (default
# build/) and prints its path on the last line.
#
#   bash scripts/package.sh [OUTDIR]
#
# It builds orv-keeper and orv-proc into build/ of this checkout first; with ORV_BUILD_DIR=DIR it
# takes both from DIR instead and builds nothing. The version is the project version of
# CMakeLists.txt, the architecture dpkg's, the dependencies those dpkg-shlibdeps finds for the two
# programs. DEBFULLNAME and DEBEMAIL set the Maintainer field.
#
# The package installs:
#   /usr/sbin/orv-keeper                   the daemon, 0755
#   /usr/lib/orv-keeper/orv-proc           the process helper, 0500 (see README.md before using it)
#   /lib/systemd/system/orv-keeper.service the unit
#   /etc/orvane/                           0700, with orv-keeper.conf (0600, a conffile)
#   /var/log/orvane/                       0750, the daemon's log directory
# and the maintainer scripts of packaging/. Every file belongs to root.
set -euo pipefail
umask 022

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$top/build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

for tool in dpkg dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (install dpkg-dev)"
done

build=${ORV_BUILD_DIR:-}
if [ -z "$build" ]; then
  build=$top/build
  cmake -S "$top" -B "$build" -G Ninja -DORV_SANITIZE= >&2
  cmake --build "$build" --target orv-keeper orv-proc >&2
fi
for prog in orv-keeper orv-proc; do
  [ -x "$build/$prog" ] || fail "$build/$prog is missing or not executable"
done

version=$(sed -n 's/^project(orv_keeper VERSION \([0-9][0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
arch=$(dpkg --print-architecture)
deb=$out/orv-keeper_${version}_${arch}.deb

work=$(mktemp -d "${TMPDIR:-/tmp}/orv-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps expects the package tree at debian/PACKAGE beside a debian/control.
stage=$work/debian/orv-keeper
mkdir -p "$stage"

install -d -m 0755 "$stage/DEBIAN" "$stage/usr/sbin" "$stage/usr/lib/orv-keeper" "$stage/lib/systemd/system"
install -m 0755 "$build/orv-keeper" "$stage/usr/sbin/orv-keeper"
install -m 0755 "$build/orv-proc" "$stage/usr/lib/orv-keeper/orv-proc"
if command -v strip >/dev/null 2>&1; then
  strip --strip-unneeded --remove-section=.comment --remove-section=.note \
    "$stage/usr/sbin/orv-keeper" "$stage/usr/lib/orv-keeper/orv-proc"
fi
# The daemon refuses a helper whose permission bits are not exactly r-x------.
chmod 0500 "$stage/usr/lib/orv-keeper/orv-proc"
install -m 0644 "$top/packaging/orv-keeper.service" "$stage/lib/systemd/system/orv-keeper.service"
install -d -m 0700 "$stage/etc/orvane"
install -m 0600 "$top/packaging/orv-keeper.conf" "$stage/etc/orvane/orv-keeper.conf"
install -d -m 0750 "$stage/var/log/orvane"

for script in postinst prerm postrm; do
  install -m 0755 "$top/packaging/$script" "$stage/DEBIAN/$script"
done
echo /etc/orvane/orv-keeper.conf >"$stage/DEBIAN/conffiles"

printf 'Source: orv-keeper\n\nPackage: orv-keeper\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O \
  -e"$stage/usr/sbin/orv-keeper" -e"$stage/usr/lib/orv-keeper/orv-proc" | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || fail "dpkg-shlibdeps found no dependencies"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)

cat >"$stage/DEBIAN/control" <<EOF
Package: orv-keeper
Version: $version
Architecture: $arch
Maintainer: ${DEBFULLNAME:-Orvane} <${DEBEMAIL:-orv-keeper@localhost}>
Installed-Size: $size
Depends: $depends
Section: admin
Priority: optional
Description: supervising and registration agent of the Orvane monitoring service
 orv-keeper registers this host with the Orvane database-performance monitoring
 service, keeps the monitoring agent programs the service asks for installed,
 verified and running, upgrades itself and discovers database servers on the
 host.
 .
 The package holds the daemon, run by the systemd unit orv-keeper.service, the
 process helper orv-proc and the configuration /etc/orvane/orv-keeper.conf,
 where the API token goes. The service starts once a token is configured.
EOF

dpkg-deb --root-owner-group --build "$stage" "$deb" >&2
echo "$deb"
