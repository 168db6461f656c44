#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/*_fuzzer.cc) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz/, then runs each for the given
# number of seconds (default 10):
#   bash scripts/fuzz.sh          # smoke run, about 10 s per harness
#   bash scripts/fuzz.sh 600      # 10 minutes per harness
#   bash scripts/fuzz.sh 60 iostat_fuzzer   # one harness
# Each harness starts from its corpus in fuzz/corpus/<name> plus the test
# fixtures that fit it; new inputs it finds stay in build-fuzz/corpus/<name>.
# A crash leaves its input in build-fuzz/crashes/ and fails the script: fix
# the parser and add the input to fuzz/corpus/<name>.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}
only=${2:-}
cxx=${VARDELL_FUZZ_CXX:-clang++-16}

source scripts/ccache-env.sh
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DVARDELL_FUZZ=ON -DVARDELL_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc 2>/dev/null || echo 2)" >/dev/null

# Test fixtures and shipped files that seed each harness.
declare -A seeds=(
  [iostat_fuzzer]="tests/fixtures/iostat/*"
  [proc_files_fuzzer]="tests/fixtures/host/**"
  [patroni_list_fuzzer]="tests/fixtures/patroni/*.txt"
  [patroni_api_fuzzer]="tests/fixtures/patroni/*.json"
  [backup_info_fuzzer]="tests/fixtures/backup/info_*.txt"
  [settings_fuzzer]="packaging/pg_vardell.conf.example"
)

shopt -s globstar nullglob
status=0
mkdir -p build-fuzz/crashes
# Each harness is single-threaded: as many run at once as there are cores
# (VARDELL_FUZZ_JOBS), each for its full time; results are told in order.
fuzz_jobs=${VARDELL_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
names=()
for harness_path in build-fuzz/*_fuzzer; do
  harness=$(basename "$harness_path")
  name=${harness%_fuzzer}
  [ -z "$only" ] || [ "$only" = "$harness" ] || [ "$only" = "$name" ] || continue
  corpus="build-fuzz/corpus/$name"
  seed_dir="build-fuzz/seeds/$name"
  mkdir -p "$corpus" "$seed_dir" "fuzz/corpus/$name"
  for pattern in ${seeds[$harness]:-}; do
    for f in $pattern; do
      if [ -f "$f" ]; then cp "$f" "$seed_dir/$(echo "$f" | tr / _)"; fi
    done
  done
  while [ "$(jobs -rp | wc -l)" -ge "$fuzz_jobs" ]; do wait -n || true; done
  rm -f "build-fuzz/$name.status"
  (
    rc=0
    "$harness_path" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=1024 \
      -artifact_prefix="build-fuzz/crashes/$name-" "$corpus" "fuzz/corpus/$name" "$seed_dir" \
      >"build-fuzz/$name.log" 2>&1 || rc=$?
    echo "$rc" > "build-fuzz/$name.status"
  ) &
  names+=("$name")
done
wait
for name in "${names[@]}"; do
  log="build-fuzz/$name.log"
  if [ "$(cat "build-fuzz/$name.status" 2>/dev/null)" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ok, ${runs:-?} runs in ${seconds}s"
  else
    echo "fuzz $name: FAILED (log: $log)"
    grep -m5 -E 'ERROR|runtime error|Test unit written' "$log" || tail -5 "$log"
    status=1
  fi
done
exit $status
