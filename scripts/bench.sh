#!/usr/bin/env bash
# Measures one local-only collection: wall time and peak resident memory,
# over a few runs, in full mode (PostgreSQL reachable) and in OS mode; then
# the time to seal that run's payload for upload.
# Usage: scripts/bench.sh [runs] [freq]   (defaults: 5 runs of 03m)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
freq=${2:-03m}
root=$(pwd)
bin=$root/build/pg_vardell
[ -x "$bin" ] || bash scripts/build.sh >/dev/null
work=$(mktemp -d /tmp/vardell-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\nexit 1\n' >"$work/no-psql"
chmod +x "$work/no-psql"

measure() {
  local label=$1
  shift
  local times=() rss=()
  for _ in $(seq "$runs"); do
    # GNU time: elapsed seconds and the peak RSS (KB) of the agent, its
    # children included (psql, su, top ... run one at a time).
    /usr/bin/time -f '%e %M' -o "$work/t" "$bin" -local-only -freq "$freq" "$@" \
      >"$work/out" 2>/dev/null
    read -r t m <"$work/t"
    times+=("$t")
    rss+=("$m")
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  local peak
  peak=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
  local metrics
  metrics=$(grep -o '📊 Total metrics:[^|]*\|Total metrics to collect: [0-9]*\|[0-9]* OS metrics kept' \
    "$work/out" | head -1)
  printf '%-10s %-34s median %6ss  peak RSS %6s KB  (%s runs)\n' "$label" "$metrics" "$median" \
    "$peak" "$runs"
}

cd "$work"
measure "full" 
measure "os-only" -psql-path "$work/no-psql"

# Sealing (zstd at its best level, AES-256-GCM, Base64) of the payload of one
# full-mode run, timed in-process over several runs.
cmake --build "$root/build" --target vardell_seal_bench >/dev/null
"$bin" -local-only -freq "$freq" >"$work/out" 2>/dev/null
sep=$(printf '[INFO] %093d' 0 | tr 0 =)
# The payload is everything after the last untitled separator line.
last=$(grep -n -x -F "$sep" "$work/out" | tail -1 | cut -d: -f1)
tail -n +"$((last + 1))" "$work/out" >"$work/payload"
"$root/build/vardell_seal_bench" "$work/payload" 15
