#!/usr/bin/env bash
# Builds everything and runs the tests.
#   scripts/test.sh                      the whole suite in build/, then the daemon alone built as
#                                        a packager's Release build in build-release/ (it must
#                                        compile without warnings at -O3 too; 1.6 minutes on 2
#                                        cores), then the unit tests
#                                        again, built with AddressSanitizer and
#                                        UndefinedBehaviorSanitizer (leak check on) in
#                                        build-address-undefined/ (from a clean tree about 11
#                                        minutes more on 2 cores)
#   ORV_SANITIZER_PASS=0 scripts/test.sh without the sanitizer pass
#   ORV_RELEASE_PASS=0 scripts/test.sh   without the Release build
#   scripts/test.sh ARGS...              the normal build only; ARGS go to ctest (-L unit, -R Chan)
#   ORV_SANITIZE=thread scripts/test.sh  ThreadSanitizer build in build-thread/ (ARGS as above)
#   ORV_SANITIZE=address,undefined scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# moto_server (AWS tests) may live in a Python tool folder that only interactive shells add.
for d in "${PYENV_ROOT:-$HOME/.pyenv}/shims" "$HOME/.local/bin"; do
  if [ -d "$d" ]; then PATH="$PATH:$d"; fi
done
export PATH
jobs=$(nproc 2>/dev/null || echo 2)

# run SANITIZERS [ctest args...]: configure, build and test one build directory.
run() {
  local san=$1 dir=build
  shift
  if [ -n "$san" ]; then dir="build-${san//,/-}"; fi
  cmake -S . -B "$dir" -G Ninja -DORV_SANITIZE="$san" >/dev/null
  if [ -n "$san" ]; then
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
  fi
  # The unit label needs the unit test program (and what it starts) only.
  if [ "$*" = "-L unit" ]; then
    cmake --build "$dir" --target orv_unit_tests
  else
    cmake --build "$dir"
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

if [ -n "${ORV_SANITIZE:-}" ]; then
  run "$ORV_SANITIZE" "$@"
  exit
fi
run "" "$@"
if [ $# -eq 0 ] && [ "${ORV_RELEASE_PASS:-1}" != 0 ]; then
  # Its libraries in unity batches: 1.6 instead of 3.8 minutes on 2 cores, the same sources at
  # the same optimisation.
  echo "== the daemon as a Release build"
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_LIB_UNITY=ON >/dev/null
  cmake --build build-release --target orv-keeper
fi
if [ $# -eq 0 ] && [ "${ORV_SANITIZER_PASS:-1}" != 0 ]; then
  echo "== the unit tests again, under AddressSanitizer and UndefinedBehaviorSanitizer"
  run address,undefined -L unit
fi
