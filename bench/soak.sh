#!/usr/bin/env bash
# soak.sh: the daemon supervising agents that crash at random, with releases changing and
# discovery rounds running, for MINUTES minutes; whether its memory, descriptors or threads grow.
#
#   bash bench/soak.sh          # 60 minutes
#   bash bench/soak.sh 180      # three hours
#
# It starts build/orv-localservice on a free loopback port, publishes the sample agent as
# orv-os-metrics and orv-aggregator, starts build/orv-keeper in the foreground against it (every
# directory in a temporary directory; agent list every 5 s, check-in every 10 s, a discovery round
# every 10 s with the manual driver registering one Redis server) and sets three instances:
# orv-os-metrics and orv-aggregator for the OS host, orv-aggregator for a second host. Then, until
# the time is up:
#   - every CRASH_MIN to CRASH_MAX seconds (at random) it kills a random agent with SIGKILL; every
#     other time it first writes "crash" or "exit 3" into the file the agents read through
#     SAMPLE_AGENT_ONCE, so that the replacement misbehaves once more;
#   - every RELEASE_EVERY seconds it publishes a new release of both agents (the sample agent
#     with bytes appended, so the checksum changes) and lists it;
#   - every SAMPLE seconds it samples the daemon's RSS, PSS and private dirty memory, open
#     descriptors and threads into samples.csv in the temporary directory (kept with KEEP_TMP=1).
# At the end it waits (up to 240 s: the restart back-off reaches 180 s) until the three instances
# run once each with the last release installed, fits a least-squares line to each series after
# the warm-up (WARMUP seconds; default the larger of 120 s and a tenth of the run) and prints the
# start (median of the first 5 samples after the warm-up), the end (median of the last 5) and the
# slope per 10 minutes of each figure, with the crashes caused, the restarts and exits the daemon
# logged and the releases it installed.
#
# It fails (exit status 1) when the daemon ended or did not recover its instances, or on growth:
#   RSS                      slope above 64 KiB per 10 min and the end above the start by more
#                            than 512 KiB
#   descriptors, threads     slope above 0 and the end above the largest of the first 5 samples
#                            after the warm-up (sustained growth, not a passing download)
#
# Settings (environment): SAMPLE=10, RELEASE_EVERY=180, CRASH_MIN=20, CRASH_MAX=60, WARMUP,
# SETTLE=120, BUILD=build, KEEPER_ARGS, KEEP_TMP=1. Exit status 2 on a set-up failure.
# Every process started here is stopped by its pid when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

minutes=${1:-60}
duration=$((minutes * 60))
sample_every=${SAMPLE:-10}
release_every=${RELEASE_EVERY:-180}
crash_min=${CRASH_MIN:-20}
crash_max=${CRASH_MAX:-60}
warmup=${WARMUP:-$((duration / 10 > 120 ? duration / 10 : 120))}
final_wait=240
version=1.0.0

bench_init soak orv-keeper orv-localservice orv-sample-agent
# shellcheck disable=SC2119 # no options: the service as it comes
start_service
secret="pw$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
for name in orv-os-metrics orv-aggregator; do
  publish "$name" "$version" "$build/orv-sample-agent" >/dev/null
done
instances=(orv-os-metrics:0 orv-aggregator:0 orv-aggregator:100)

once=$tmp/once
export SAMPLE_AGENT_ONCE=$once
start_keeper --config-poll-interval=5s --checkin-interval=10s --host-discovery-interval=10s --use-drivers=manual \
  --drv-manual-host-uri="redis://monitor:$secret@127.0.0.1:6399"
unset SAMPLE_AGENT_ONCE
if ! wait_host 0; then
  say "orv-keeper registered no OS host; its output:"
  tail -n 20 "$tmp/keeper.err" >&2
  exit 2
fi
set_instances "$host" "$version" "${instances[@]}"
if ! wait_agents 3; then
  say "the three instances did not run: $(instance_problems); the daemon's output:"
  tail -n 20 "$tmp/keeper.err" >&2
  exit 2
fi
keeper=$keeper_pid

# ---- the run -----------------------------------------------------------------------------------
csv=$tmp/samples.csv
echo "seconds,rss_kb,pss_kb,dirty_kb,descriptors,threads" >"$csv"
kills=0 onces=0 published=0 release_no=0
last_sum=""
random_between() { echo $(($1 + RANDOM % ($2 - $1 + 1))); }

sample() {
  local m rss pss dirty
  m=$(memory "$keeper") || return 0
  read -r rss pss dirty <<<"$m"
  echo "$1,$rss,$pss,$dirty,$(descriptors "$keeper"),$(threads "$keeper")" >>"$csv"
}

crash() {
  local n i
  find_agents >/dev/null
  n=${#agent_pids[@]}
  [ "$n" -gt 0 ] || return 0
  i=$((RANDOM % n))
  if [ $((kills % 2)) = 1 ] && [ ! -e "$once" ]; then
    if [ $((RANDOM % 2)) = 0 ]; then echo crash >"$once"; else echo "exit 3" >"$once"; fi
    onces=$((onces + 1))
  fi
  kill -KILL "${agent_pids[i]}" 2>/dev/null && kills=$((kills + 1))
}

release() {
  release_no=$((release_no + 1))
  local v="1.0.$release_no" f="$tmp/release"
  { cat "$build/orv-sample-agent"; printf 'soak release %s\n' "$v"; } >"$f"
  for name in orv-os-metrics orv-aggregator; do last_sum=$(publish "$name" "$v" "$f"); done
  rm -f "$f"
  version=$v
  set_instances "$host" "$version" "${instances[@]}"
  published=$((published + 1))
}

say "soaking for $minutes min: a sample every $sample_every s, a release every $release_every s," \
  "a crash every $crash_min to $crash_max s; warm-up $warmup s"
start=$(now)
start_s=${start%.*}
next_sample=$start_s next_release=$((start_s + release_every)) next_crash=$((start_s + $(random_between "$crash_min" "$crash_max")))
failed=()
while :; do
  t=$(date +%s)
  elapsed=$((t - start_s))
  [ "$elapsed" -lt "$duration" ] || break
  if ! keeper_alive; then
    failed+=("orv-keeper ended after $elapsed s")
    break
  fi
  if [ "$t" -ge "$next_sample" ]; then
    sample "$elapsed"
    next_sample=$((next_sample + sample_every))
  fi
  if [ "$t" -ge "$next_release" ]; then
    release
    next_release=$((next_release + release_every))
  fi
  if [ "$t" -ge "$next_crash" ]; then
    crash
    next_crash=$((t + $(random_between "$crash_min" "$crash_max")))
  fi
  sleep 1
done

# ---- the end state -----------------------------------------------------------------------------
consumed=$((onces - $([ -e "$once" ] && echo 1 || echo 0)))
rm -f "$once"
if [ "${#failed[@]}" -eq 0 ]; then
  if ! wait_agents 3 "$final_wait"; then
    failed+=("the instances did not recover within $final_wait s: $(instance_problems)")
  fi
  if [ -n "$last_sum" ]; then
    for name in orv-os-metrics orv-aggregator; do
      sum=$(sha256sum "$tmp/bin/$name" 2>/dev/null | cut -d' ' -f1)
      [ "$sum" = "$last_sum" ] || failed+=("$name installed is ${sum:0:12}, not the last release ${last_sum:0:12}")
    done
  fi
  if grep -qF -e "$token" -e "$secret" "$tmp/keeper.err" "$tmp/keeper.out"; then
    failed+=("a secret (the API token or the Redis password) is in the daemon's output")
  fi
fi

# ---- the figures -------------------------------------------------------------------------------
samples=$(($(wc -l <"$csv") - 1))
log=$tmp/keeper.err
starts=$(grep -c "): started new process" "$log" || true)
exits=$(grep -c "): process [0-9]* has finished" "$log" || true)
updates=$(grep -c "] updated orv-" "$log" || true)
loops=$(ctlcall GET /events | jq '[.data[] | select(.event.type == "Restart Loop")] | length' || echo "?")

echo
echo "soak over $((elapsed / 60)) min $((elapsed % 60)) s, $samples samples every $sample_every s" \
  "(after a warm-up of $warmup s); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "crashes caused: $kills SIGKILL, $consumed starts told to crash or exit at once"
echo "the daemon logged $starts agent starts (3 at first) and $exits agent exits, and sent $loops Restart Loop events"
echo "releases: $published published (two programs each); $updates program updates installed (2 of them the first installs)"
echo "download directory at the end: $(find "$tmp/download" -type f 2>/dev/null | wc -l) files," \
  "$(du -sm "$tmp/download" 2>/dev/null | cut -f1) MiB (cached releases and backups stay until the daemon restarts)"
printf '%-12s %12s %12s %16s  %s\n' figure start end "slope per 10 min" verdict
# fit COLUMN LIMIT_SLOPE LIMIT_MARGIN UNIT: least squares after the warm-up; prints the row and
# answers false on growth.
fit() {
  local col=$1 name=$2 kind=$3
  awk -F, -v c="$col" -v w="$warmup" -v name="$name" -v kind="$kind" '
    NR > 1 && $1 >= w { n++; x[n] = $1; y[n] = $c }
    function median(a, from, to,   k, m, i, j, t, v) {
      m = 0
      for (i = from; i <= to; i++) v[++m] = a[i]
      for (i = 2; i <= m; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
      return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
    }
    END {
      if (n < 10) { printf "%-12s %12s %12s %16s  %s\n", name, "-", "-", "-", "too few samples"; exit 0 }
      for (i = 1; i <= n; i++) { sx += x[i]; sy += y[i] }
      mx = sx / n; my = sy / n
      for (i = 1; i <= n; i++) { sxy += (x[i] - mx) * (y[i] - my); sxx += (x[i] - mx) ^ 2 }
      slope = sxx > 0 ? sxy / sxx * 600 : 0
      s = median(y, 1, 5); e = median(y, n - 4, n)
      first = y[1]; for (i = 2; i <= 5; i++) if (y[i] > first) first = y[i]
      if (kind == "kb" || kind == "shown") {
        grow = kind == "kb" && slope > 64 && e - s > 512
        printf "%-12s %9.2f MiB %9.2f MiB %12.1f KiB  %s\n", name, s / 1024, e / 1024, slope,
          kind == "shown" ? "-" : grow ? "GROWS" : "ok"
      } else {
        grow = slope > 0 && e > first
        printf "%-12s %12g %12g %16.2f  %s\n", name, s, e, slope, grow ? "GROWS" : "ok"
      }
      exit (grow ? 3 : 0)
    }' "$csv"
}
grows=()
fit 2 RSS kb || grows+=(RSS)
fit 3 PSS shown
fit 4 dirty shown
fit 5 descriptors count || grows+=(descriptors)
fit 6 threads count || grows+=(threads)
echo "limits: RSS slope > 64 KiB per 10 min with the end > 512 KiB above the start; descriptors and" \
  "threads: slope > 0 with the end above the first samples' largest (PSS and dirty are shown only)"
[ "${#grows[@]}" -eq 0 ] || failed+=("growth of ${grows[*]}")
echo "samples: $csv$([ "${KEEP_TMP:-0}" = 1 ] || echo " (removed at exit; KEEP_TMP=1 keeps it)")"
if [ "${#failed[@]}" -gt 0 ]; then
  for f in "${failed[@]}"; do echo "FAIL: $f"; done
  echo "--- last lines of orv-keeper's output ---"
  tail -n 20 "$tmp/keeper.err"
  exit 1
fi
echo "OK"
exit 0
