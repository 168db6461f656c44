#!/usr/bin/env bash
# Installs what is needed, builds, and runs one local-only collection of the
# 03m frequency; the payload is printed after the statistics.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what building and running need: no test tools, no tests.
bash scripts/install-deps.sh run
bash scripts/build.sh run
# Start the local PostgreSQL cluster when it is installed but down, so the
# run collects PostgreSQL metrics too (without it the run is OS-only).
if command -v pg_ctlcluster >/dev/null && ! pg_lsclusters -h 2>/dev/null | grep -q ' online '; then
  pg_ctlcluster 15 main start || true
fi
mkdir -p build-run/local
cd build-run/local
exec ../pg_vardell -local-only -freq 03m
