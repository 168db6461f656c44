#!/usr/bin/env bash
# Measures one alert evaluation round: SERVERS servers (100 per tenant) with
# the built-in rules and RULES tenant rules per tenant. First in process
# (the CPU of judging only), then against a throw-away database seeded with
# the same fleet (whole rounds as the service runs them: read, judge, write).
# Usage: scripts/bench-alerts.sh [servers] [rules]   (defaults: 10000 20;
# run as root after scripts/pg-test-setup.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cmake --build build --target vardell_alerts_bench pg_vardell_central >/dev/null
db="vardell_alerts_bench_$$"
work=$(mktemp -d /tmp/vardell-bench-alerts.XXXXXX)
cleanup() {
  psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
psql -X -q -d postgres -c "CREATE DATABASE $db" >/dev/null
printf 'database = dbname=%s\n' "$db" >"$work/central.conf"
"$root/build/pg_vardell_central" -config "$work/central.conf" init-db >/dev/null
"$root/build/vardell_alerts_bench" "${1:-10000}" "${2:-20}" "dbname=$db"
