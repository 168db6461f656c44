#!/usr/bin/env bash
# Builds build/pg_vardell (and the tests). Pass "asan" to build the
# AddressSanitizer + UndefinedBehaviorSanitizer tree in build-asan instead.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
if [ "${1:-}" = "asan" ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVARDELL_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$jobs"
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs"
fi
