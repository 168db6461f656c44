# Sourced by the central service's benchmarks, from the checkout's root with
# `root` set to it and `name` to the benchmark's name: a work directory and
# a throw-away database (both removed on exit, with the service when
# `service_pid` is set), a real 03m payload from a local-only agent run
# (payload.txt) and an ECDSA P-256 certificate for 127.0.0.1 (cheap TLS
# handshakes). Leaves the shell in the work directory.
[ -x build/pg_vardell ] && [ -x build/pg_vardell_central ] || bash scripts/build.sh >/dev/null
central=$(realpath "${CENTRAL_BIN:-build/pg_vardell_central}")
work=$(mktemp -d "/tmp/vardell-bench-$name.XXXXXX")
db="vardell_${name}_$$"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# A real 03m payload: the lines a local-only run prints from the header to the footer.
cp "$root/build/pg_vardell" ./pg_vardell
./pg_vardell -local-only -freq 03m >run.out 2>&1 || true
awk '/^#AALL/{p=1} p{print} /^#F/{if(p) exit}' run.out >payload.txt
[ -s payload.txt ] || { echo "no payload in the local run's output" >&2; exit 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem \
  -days 2 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" >/dev/null 2>&1
psql -X -q -d postgres -c "CREATE DATABASE $db" >/dev/null
