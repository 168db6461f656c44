#!/usr/bin/env bash
# Builds build/pg_vardell (and the tests):
#   bash scripts/build.sh          # build/: RelWithDebInfo, the programs and the tests
#   bash scripts/build.sh asan     # build-asan/: AddressSanitizer + UndefinedBehaviorSanitizer
#   bash scripts/build.sh run      # build-run/: only pg_vardell and pg_vardell_central
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
source scripts/ccache-env.sh
case "${1:-}" in
  asan)
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVARDELL_SANITIZE=ON "${launcher[@]}" >/dev/null
    cmake --build build-asan -j"$jobs"
    ;;
  run)
    cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDELL_TESTS=OFF "${launcher[@]}" >/dev/null
    cmake --build build-run -j"$jobs" --target pg_vardell pg_vardell_central
    ;;
  *)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
    cmake --build build -j"$jobs"
    ;;
esac
