#!/usr/bin/env bash
# Installs what is needed, builds the normal and the sanitizer trees, starts a
# PostgreSQL cluster for the run, and runs every test: the whole suite as
# root in both trees, then the PostgreSQL tests again as the postgres account
# (queries go through su as root, straight to psql as postgres).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# ctest runs this many tests at once: each has its own temporary directories,
# ports and databases, and most of them wait on children and sockets rather
# than on the CPU; the few that need the machine alone are marked RUN_SERIAL
# (cmake/test_properties.cmake).
ctest_jobs=${VARDELL_TEST_JOBS:-$(( $(nproc 2>/dev/null || echo 2) * 4 ))}

# Wall time of each step, printed as it ends and again at the end.
timings=()
timed() {
  local label=$1 start rc=0
  shift
  start=$(date +%s.%N)
  "$@" || rc=$?
  local took
  took=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN {printf "%.0f", a - b}')
  timings+=("$(printf '%-32s %5s s' "$label" "$took")")
  echo "== time: $label: $took s"
  return $rc
}
whole_start=$(date +%s.%N)

timed "install packages" bash scripts/install-deps.sh
timed "build build" bash scripts/build.sh
timed "build build-asan" bash scripts/build.sh asan

started_pg=0
stop_pg() {
  if [ "$started_pg" = 1 ]; then pg_ctlcluster 15 main stop || true; fi
}
trap stop_pg EXIT
if ! pg_lsclusters -h | awk '$1 == 15 && $2 == "main" {print $4}' | grep -q online; then
  pg_ctlcluster 15 main start
  started_pg=1
fi
if [ -f scripts/pg-test-setup.sh ]; then bash scripts/pg-test-setup.sh; fi
export VARDELL_TEST_PG=1

status=0
log=$(mktemp /tmp/vardell-test-log.XXXXXX)
pg_log=$(mktemp /tmp/vardell-test-log.XXXXXX)
run_ctest() {
  ctest --test-dir "$1" --output-on-failure -j"$ctest_jobs" 2>&1 | tee -a "$log"
}
timed "ctest build" run_ctest build || status=1
ASAN_OPTIONS=detect_leaks=1 timed "ctest build-asan" run_ctest build-asan || status=1

# The postgres account may not reach this checkout: give it a copy.
pg_filter='*Postgres*'
copy=$(mktemp -d /tmp/vardell-pg-tests.XXXXXX)
trap 'stop_pg; rm -rf "$copy"' EXIT
mkdir -p "$copy/tests"
cp -r tests/fixtures "$copy/tests/" 2>/dev/null || true
for tree in build build-asan; do
  mkdir -p "$copy/$tree"
  cp "$tree/pg_vardell" "$tree/vardell_tests" "$copy/$tree/"
done
chmod -R a+rX "$copy"
echo "== PostgreSQL tests as the postgres account"
run_as_postgres() {
  (cd "$copy" && runuser -u postgres -- env VARDELL_TEST_PG=1 \
      VARDELL_TEST_BINARY="$copy/$1/pg_vardell" VARDELL_TEST_SOURCE_DIR="$copy" \
      "$copy/$1/vardell_tests" --gtest_filter="$pg_filter" --gtest_brief=1) 2>&1 | tee -a "$pg_log"
}
for tree in build build-asan; do
  timed "postgres account $tree" run_as_postgres "$tree" || status=1
done

# The Debian package: build, contents, install, local run, upgrade, removal.
echo "== Debian package"
logged() { "$@" 2>&1 | tee -a "$log"; }
timed "agent package" logged bash tests/package/package_test.sh || status=1
echo "== Debian package of the central service"
timed "central package" logged bash tests/package/central_package_test.sh || status=1
# A short run of every fuzz harness (scripts/fuzz.sh 600 is the long run).
echo "== Fuzz smoke run"
timed "fuzz (build and smoke run)" logged bash scripts/fuzz.sh "${VARDELL_FUZZ_SMOKE_SECONDS:-10}" || status=1

# One closing line over all runs: the ctest summaries plus the gtest runs above.
counts=$(
  sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\2 \1/p' "$log"
  grep -E '^(ok|not ok) [1-9]|^fuzz [a-z_]+: (ok|FAILED)' "$log" |
    awk '{print 1, ($1 == "not" || $3 == "FAILED") ? 1 : 0}'
  grep -h '^\[  PASSED  \] [0-9]* test' "$pg_log" | awk '{print $4, 0}' || true
  grep -h '^ *[0-9]* FAILED TEST' "$pg_log" | awk '{print $1, $1}'
  true
)
read -r passed failed < <(echo "$counts" | awk '{total += $1; bad += $2} END {print total - bad, bad + 0}')
rm -f "$log" "$pg_log"
timings+=("$(printf '%-32s %5s s' total \
  "$(awk -v a="$(date +%s.%N)" -v b="$whole_start" 'BEGIN {printf "%.0f", a - b}')")")
echo "== wall time of each step"
printf '%s\n' "${timings[@]}"
echo "tests: $passed passed, $failed failed"
exit $status
