#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   scripts/test.sh                      normal build in build/
#   ORV_SANITIZE=thread scripts/test.sh  ThreadSanitizer build in build-thread/
#   ORV_SANITIZE=address,undefined scripts/test.sh
# Extra arguments go to ctest (for example -R Chan).
set -euo pipefail
cd "$(dirname "$0")/.."
san="${ORV_SANITIZE:-}"
dir=build
if [ -n "$san" ]; then dir="build-${san//,/-}"; fi
cmake -S . -B "$dir" -G Ninja -DORV_SANITIZE="$san" >/dev/null
cmake --build "$dir"
# moto_server (AWS tests) may live in a Python tool folder that only interactive shells add.
for d in "${PYENV_ROOT:-$HOME/.pyenv}/shims" "$HOME/.local/bin"; do
  if [ -d "$d" ]; then PATH="$PATH:$d"; fi
done
export PATH
jobs=$(nproc 2>/dev/null || echo 2)
if [ -n "$san" ]; then
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
fi
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
