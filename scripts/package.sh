#!/usr/bin/env bash
# Builds the Debian package of the daemon, orv-keeper_VERSION_ARCH.deb, from debian/ with
# dpkg-buildpackage -b -us -uc into OUTDIR (default build/) and prints its path on the last line
# (its debug symbols, orv-keeper-dbgsym_VERSION_ARCH.deb, go beside it).
#
#   bash scripts/package.sh [OUTDIR]
#
# The package is built from a copy of this checkout in a temporary directory (dpkg-buildpackage
# writes its results beside the source tree), compiling orv-keeper, orv-proc and the manual page
# there (debian/rules). With ORV_BUILD_DIR=DIR it packages those three files of the build in DIR
# instead and compiles nothing. DEBFULLNAME and DEBEMAIL set the Maintainer field;
# DEB_BUILD_OPTIONS is handed on (default: parallel= the number of processors).
#
# The package installs:
#   /usr/sbin/orv-keeper                   the daemon, 0755
#   /usr/lib/orv-keeper/orv-proc           the process helper, 0500 (see README.md before using it)
#   /lib/systemd/system/orv-keeper.service the unit (packaging/orv-keeper.service)
#   /etc/orvane/                           0700, with orv-keeper.conf (0600, a conffile)
#   /usr/share/man/man8/orv-keeper.8.gz    the manual page
# and the changelog and copyright under /usr/share/doc/orv-keeper. Every file belongs to root.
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

for tool in dpkg-buildpackage:dpkg-dev dpkg-parsechangelog:dpkg-dev dh:debhelper; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || fail "${tool%%:*} not found (install ${tool#*:}; scripts/install-deps.sh does)"
done

version=$(sed -n 's/^project(orv_keeper VERSION \([0-9][0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
changelog_version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "debian/changelog is at version $changelog_version, CMakeLists.txt at $version: add a changelog entry (dch -v $version)"
arch=$(dpkg --print-architecture)

build=${ORV_BUILD_DIR:-}
if [ -n "$build" ]; then
  build=$(cd "$build" && pwd)
  for file in orv-keeper orv-proc orv-keeper.8; do
    [ -f "$build/$file" ] || fail "$build/$file is missing (build the targets orv-keeper, orv-proc and manpage)"
  done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orv-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/orv-keeper-$version
mkdir "$src"
# The sources without build trees and version control.
tar -C "$top" --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=./.cache -cf - . |
  tar -C "$src" -xf -
# The unit is a link into packaging/; a copy made without links would lose it.
[ -f "$src/debian/orv-keeper.service" ] || fail "debian/orv-keeper.service does not lead to the unit"

if [ -n "${DEBEMAIL:-}" ]; then
  maintainer="${DEBFULLNAME:-Orvane} <$DEBEMAIL>"
  sed -i "s/^Maintainer: .*/Maintainer: $maintainer/" "$src/debian/control"
  sed -i "s/^ -- [^<]*<[^>]*>/ -- $maintainer/" "$src/debian/changelog"
fi

export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
(cd "$src" && ORV_BUILD_DIR=$build dpkg-buildpackage -b -us -uc) >&2 ||
  fail "dpkg-buildpackage failed"

deb=orv-keeper_${version}_${arch}.deb
[ -f "$work/$deb" ] || fail "dpkg-buildpackage made no $deb"
for f in "$work"/*.deb; do
  mv -f "$f" "$out/"
done
echo "$out/$deb"
