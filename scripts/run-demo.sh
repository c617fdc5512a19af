#!/usr/bin/env bash
# Builds the daemon and runs it. The local stand-in service is not part of the tree yet, so for
# now this only prints the daemon's version.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target orv-keeper
exec ./build/orv-keeper "$@"
