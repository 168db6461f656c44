#!/usr/bin/env bash
# Measures what one pg_vardell run costs an operator, as medians over several
# runs: a local-only collection in full mode (PostgreSQL reachable), the same
# in OS mode (psql unusable), and -help; then the time to seal the full-mode
# run's payload for upload.
# Usage: scripts/bench.sh [runs] [freq]   (defaults: 5 runs of 03m; run as root)
#
# Per mode: wall time; the agent's own CPU (its process only, children
# excluded); the CPU of the whole process tree; the agent's own peak resident
# memory; the largest peak resident memory in the tree (the agent with the
# tools it runs, maximum over the runs); the processes the run started; and
# the in-run overhead: wall time divided by the time children were alive plus
# the agent's own sampling sleep (1.00 would mean the agent adds nothing).
# scripts/bench_probe.py takes the figures of one run (ptrace and the kernel's
# process events; without root those columns read n/a). Speed and memory are
# measured here, never in the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-5}
freq=${2:-03m}
[ -x build/pg_vardell ] || bash scripts/build.sh >/dev/null
work=$(mktemp -d /tmp/vardell-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A copy of its own, so that the settings file beside it is the bench's.
cp build/pg_vardell "$work/pg_vardell"
printf '#!/bin/sh\nexit 1\n' >"$work/no-psql"
chmod +x "$work/no-psql"
cd "$work"

# measure LABEL SETTINGS_TEXT ARGS...: runs the agent $runs times with
# SETTINGS_TEXT as its pg_vardell.conf and prints one table row.
measure() {
  local label=$1 settings=$2
  shift 2
  printf '%s' "$settings" >"$work/pg_vardell.conf"
  : >"$work/samples"
  for _ in $(seq "$runs"); do
    /usr/bin/python3 "$root/scripts/bench_probe.py" "$work/out" "$work/pg_vardell" "$@" \
      >>"$work/samples"
  done
  local note
  note=$(grep -o 'Total metrics to collect: [0-9]*\|[0-9]* OS metrics kept\|psql client not found - OS only mode' \
    "$work/out" | tr '\n' ' ' || true)
  awk -v label="$label" -v note="$note" '
    function median(name,   n, i, j, t, v) {
      n = 0
      for (i = 1; i <= NR; i++) if (val[i, name] != "n/a") v[++n] = val[i, name]
      if (n == 0) return "n/a"
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
        t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
      }
      return v[int((n + 1) / 2)]
    }
    {
      for (i = 1; i <= NF; i++) { split($i, kv, "="); val[NR, kv[1]] = kv[2] }
      if (val[NR, "tree_rss"] + 0 > peak) peak = val[NR, "tree_rss"] + 0
      if (val[NR, "own_rss"] + 0 > peak) peak = val[NR, "own_rss"] + 0
      if (val[NR, "status"] != 0) failed++
      base = val[NR, "alive"] + val[NR, "sleep"]
      val[NR, "overhead"] = (val[NR, "alive"] == "n/a" || base <= 0) ? "n/a" : val[NR, "wall"] / base
    }
    END {
      own = median("own_cpu"); over = median("overhead")
      printf "%-14s %8.3f %10s %10.3f %10s %10s %6s %9s  %s%s\n", label, median("wall"),
        own == "n/a" ? own : sprintf("%.1f", own * 1000), median("tree_cpu"),
        median("own_rss"), peak, median("processes"),
        over == "n/a" ? over : sprintf("%.3f", over), note,
        failed ? sprintf(" (%d runs failed)", failed) : ""
    }' "$work/samples"
}

echo "pg_vardell $freq local-only runs, medians over $runs runs ($(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg))"
printf '%-14s %8s %10s %10s %10s %10s %6s %9s  %s\n' mode "wall s" "own CPU ms" "tree CPU s" \
  "own RSS KB" "tree RSS KB" procs overhead notes
measure "full" "" -local-only -freq "$freq"
cp "$work/out" "$work/full.out"
# One database session per run, where this build has the query_mode setting.
if grep -q query_mode "$work/pg_vardell"; then
  measure "full session" "query_mode = session"$'\n' -local-only -freq "$freq"
else
  printf '%-14s %s\n' "full session" "n/a: this build has no query_mode setting"
fi
measure "os" "" -local-only -freq "$freq" -psql-path "$work/no-psql"
measure "-help" "" -help

# Hostile peers: a listener on the Patroni API port (127.0.0.1:8008) that
# answers every request with a 200 MB body, and a psql that prints 200 MB.
# The agent reads neither past its caps (8 MiB reply body, 64 MiB child
# output); the row's own RSS column is what they cost it.
printf '#!/bin/sh\nyes psql | head -c 209715200\n' >"$work/flood-psql"
chmod +x "$work/flood-psql"
/usr/bin/python3 - <<'PY' &
import socketserver
class Flood(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.recv(65536)
        chunk = b"[" * (1 << 20)
        try:
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (200 << 20))
            for _ in range(200):
                self.request.sendall(chunk)
        except OSError:
            pass
socketserver.ThreadingTCPServer.allow_reuse_address = True
with socketserver.ThreadingTCPServer(("127.0.0.1", 8008), Flood) as server:
    server.serve_forever()
PY
flood_pid=$!
trap 'kill "$flood_pid" 2>/dev/null; rm -rf "$work"' EXIT
sleep 0.5
if kill -0 "$flood_pid" 2>/dev/null; then
  measure "hostile" "" -local-only -freq "$freq" -psql-path "$work/flood-psql"
  printf '%-14s %s\n' "" "$(grep -h -o 'ha_patroni_api_[a-z_]*_error' "$work/out" | sort -u | tr '\n' ' ')"
else
  printf '%-14s %s\n' "hostile" "n/a: 127.0.0.1:8008 is taken"
fi
kill "$flood_pid" 2>/dev/null || true

# Sealing (zstd at its best level, AES-256-GCM, Base64) of the last full-mode
# run's payload (everything after the last untitled separator line), timed
# in-process by vardell_seal_bench.
cmake --build "$root/build" --target vardell_seal_bench >/dev/null
sep=$(printf '[INFO] %093d' 0 | tr 0 =)
last=$(grep -n -x -F "$sep" "$work/full.out" | tail -1 | cut -d: -f1)
tail -n +"$((last + 1))" "$work/full.out" >"$work/payload"
"$root/build/vardell_seal_bench" "$work/payload" 15
