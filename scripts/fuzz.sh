#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/NAME_fuzz.cpp) with clang into build-fuzz/ and runs each one
# in turn for SECONDS (default 60), starting from its seed corpus in fuzz/corpus/NAME/. New inputs
# go to a working corpus in build-fuzz/corpus/NAME/, so the seeds in the repository never grow by
# themselves. Prints one line per target and exits non-zero when a target failed, naming the input
# that made it fail.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]       e.g. scripts/fuzz.sh 600 resp procwire
#
# FUZZ_NICE (default 19) is the niceness of the build and the runs; FUZZ_JOBS (default 1) the
# number of parallel compiles.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
nice_level="${FUZZ_NICE:-19}"
jobs="${FUZZ_JOBS:-1}"
build=build-fuzz

if [ "$#" -gt 0 ]; then
  names=("$@")
else
  names=()
  for src in fuzz/*_fuzz.cpp; do
    n="$(basename "$src" .cpp)"
    names+=("${n%_fuzz}")
  done
fi

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DORV_FUZZ=ON >/dev/null
fi
targets=()
for n in "${names[@]}"; do targets+=("${n}_fuzz"); done
nice -n "$nice_level" ninja -C "$build" -j "$jobs" "${targets[@]}" >"$build/fuzz-build.log" 2>&1 || {
  tail -n 40 "$build/fuzz-build.log" >&2
  echo "fuzz: build failed (see $build/fuzz-build.log)" >&2
  exit 2
}

failed=0
for n in "${names[@]}"; do
  seeds="fuzz/corpus/$n"
  work="$build/corpus/$n"
  artifacts="$build/artifacts/$n"
  log="$build/logs/$n.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")" "$seeds"
  status=0
  # -timeout: seconds one input may take; -rss_limit_mb: memory of the whole run; -max_len: the
  # largest input tried. New inputs are written to the first corpus directory only.
  nice -n "$nice_level" "$build/${n}_fuzz" "$work" "$seeds" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  last="$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    failed=1
    crash="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)"
    result="FAILED (exit $status) ${crash:-no input saved}; log $log"
  fi
  printf '%-10s %5ss  execs: %-10s cov: %-6s ft: %-7s %s\n' "$n" "$seconds" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit "$failed"
