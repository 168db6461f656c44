#!/usr/bin/env bash
# Installs what is needed, builds the normal and the sanitizer trees, starts a
# PostgreSQL cluster for the run, and runs every test: the whole suite as
# root in both trees, then the PostgreSQL tests again as the postgres account
# (queries go through su as root, straight to psql as postgres).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/build.sh asan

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
ctest --test-dir build --output-on-failure -j1 2>&1 | tee -a "$log" || status=1
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j1 2>&1 | tee -a "$log" || status=1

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
for tree in build build-asan; do
  (cd "$copy" && runuser -u postgres -- env VARDELL_TEST_PG=1 \
      VARDELL_TEST_BINARY="$copy/$tree/pg_vardell" VARDELL_TEST_SOURCE_DIR="$copy" \
      "$copy/$tree/vardell_tests" --gtest_filter="$pg_filter" --gtest_brief=1) 2>&1 | tee -a "$pg_log" || status=1
done

# The Debian package: build, contents, install, local run, upgrade, removal.
echo "== Debian package"
bash tests/package/package_test.sh 2>&1 | tee -a "$log" || status=1
echo "== Debian package of the central service"
bash tests/package/central_package_test.sh 2>&1 | tee -a "$log" || status=1
# A short run of every fuzz harness (scripts/fuzz.sh 600 is the long run).
echo "== Fuzz smoke run"
bash scripts/fuzz.sh "${VARDELL_FUZZ_SMOKE_SECONDS:-10}" 2>&1 | tee -a "$log" || status=1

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
echo "tests: $passed passed, $failed failed"
exit $status
