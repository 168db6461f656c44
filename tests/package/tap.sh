# Sourced by the package tests: numbered "ok"/"not ok" lines and quiet runs.
n=0
failed=0
check() {  # check "description" command...
  local what=$1; shift
  n=$((n + 1))
  if "$@"; then echo "ok $n - $what"; else echo "not ok $n - $what"; failed=$((failed + 1)); fi
}

# Runs a command silently, showing its output only when it fails.
quiet() {
  local out
  out=$("$@" 2>&1) || { echo "$out" >&2; return 1; }
}
