#!/usr/bin/env bash
# Measures one alert evaluation round: the CPU of judging SERVERS servers
# with the built-in rules and RULES tenant rules per tenant (100 servers a
# tenant), in process, for a first round and a steady one.
# Usage: scripts/bench-alerts.sh [servers] [rules]   (defaults: 10000 20)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target vardell_alerts_bench >/dev/null
build/vardell_alerts_bench "${1:-10000}" "${2:-20}"
