#!/usr/bin/env bash
# Measures pg_vardell_central under the load of a fleet, on this machine with
# the local PostgreSQL cluster (the load generator runs here too).
# Usage: scripts/bench-central.sh [servers] [seconds] [clients] [hostile]
#   (defaults: 500 servers, 60 s, 32 concurrent clients; run as root after
#   scripts/pg-test-setup.sh; CENTRAL_WORKERS sets the service's workers,
#   CENTRAL_BIN another build of the service to measure, for comparisons,
#   CENTRAL_CPUS the CPUs the service may use: taskset -c, e.g. 0,1 for a
#   two-core server)
#
# It makes a throw-away database, an ECDSA P-256 certificate (cheap TLS
# handshakes), takes a real 03m payload from a local-only agent run, starts
# the service, registers the servers and then, for the given time, sends per
# upload one health request and one ingest POST, each on a new TLS
# connection, every envelope distinct (sealed before the window). It
# reports accepted uploads per second, p50 and p99 latency (health +
# ingest), the CPU seconds of the service, of the PostgreSQL backends of its
# database (not the cluster's other users) and of the generator over the
# load, the service's peak RSS, and the payloads stored against those
# accepted.
#
# With "hostile", attackers run beside the fleet for the window: 16 clients
# guess a real tenant's password on the sign-in page as a browser would
# (the form, its CSRF token and cookie, a wrong password) and 8 stream 8 MB
# bodies with bearer tokens no agent holds to the ingest route, one attempt
# after another; their answers are printed by status.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
servers=${1:-500}
seconds=${2:-60}
clients=${3:-32}
hostile=${4:-}
name=central
source "$root/scripts/bench-setup.sh"
cmake --build "$root/build" --target vardell_central_load >/dev/null
passphrase="bench-central-passphrase-35-chars!!"
cat >central.conf <<CONF
listen = 127.0.0.1:0
tls_cert = $work/cert.pem
tls_key = $work/key.pem
database = dbname=$db
envelope_passphrase = $passphrase
release_dir = $work/release
workers = ${CENTRAL_WORKERS:-8}
CONF
# Every server registers from this one address: a build that limits
# registrations per source is given room for all of them.
if grep -q register_per_min "$central"; then
  echo "register_per_min = $((servers > 100000 ? 100000 : servers))" >>central.conf
fi
chmod 600 central.conf
"$central" -config central.conf init-db >/dev/null
attack=()
if [ "$hostile" = hostile ]; then
  email=dba@bench.example
  printf 'the-right-password-of-the-bench\n' | "$central" -config central.conf tenant add "$email" >/dev/null
  attack=(16 8 "$email")
fi
${CENTRAL_CPUS:+taskset -c "$CENTRAL_CPUS"} "$central" -config central.conf serve >service.log 2>&1 &
service_pid=$!
for _ in $(seq 200); do grep -q '^listening https' service.log && break; sleep 0.05; done
port=$(sed -n 's/^listening https 127.0.0.1://p' service.log)

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
SSL_CERT_FILE="$work/cert.pem" VARDELL_BENCH_DB="$db" "$root/build/vardell_central_load" "127.0.0.1:$port" "$passphrase" payload.txt "$servers" "$seconds" \
  "$clients" "$service_pid" "${attack[@]}" >load.out
rss_kb=$(awk '/^VmHWM/{print $2}' "/proc/$service_pid/status")
stored=$(psql -X -At -d "$db" -c "SELECT count(*) FROM payloads")
distinct=$(psql -X -At -d "$db" -c "SELECT count(DISTINCT (server_id, sha256)) FROM payloads")

val() { sed -n "s/^$1 //p" load.out; }
printf '%-34s %s\n' "load average as the run started" "$load_at_start"
accepted=$(val accepted); secs=$(val seconds)
printf '%-34s %s\n' "payload bytes" "$(wc -c <payload.txt)"
printf '%-34s %s\n' "servers / concurrent clients" "$servers / $clients"
printf '%-34s %s\n' "uploads accepted" "$accepted in ${secs}s"
printf '%-34s %.1f\n' "accepted uploads per second" "$(echo "$accepted / $secs" | bc -l)"
printf '%-34s %s\n' "refused / failed" "$(val refused) / $(val failed)"
printf '%-34s %s ms / %s ms\n' "p50 / p99 (health + ingest)" "$(val p50_ms)" "$(val p99_ms)"
printf '%-34s %s s (%.0f%% of one core)\n' "service CPU" "$(val service_cpu_s)" \
  "$(echo "$(val service_cpu_s) / $secs * 100" | bc -l)"
printf '%-34s %s s (%.0f%% of one core)\n' "PostgreSQL CPU" "$(val postgres_cpu_s)" \
  "$(echo "$(val postgres_cpu_s) / $secs * 100" | bc -l)"
printf '%-34s %s s (sealing done before the window)\n' "load generator CPU" "$(val generator_cpu_s)"
printf '%-34s %.1f MiB\n' "service peak RSS" "$(echo "$rss_kb / 1024" | bc -l)"
printf '%-34s %s stored (%s distinct) / %s accepted\n' "payloads" "$stored" "$distinct" "$accepted"
if [ "$hostile" = hostile ]; then
  answers() { sed -n "s/^$1_\([0-9]*\) \([0-9]*\)/\1: \2/p" load.out | sed 's/^0:/no answer:/' | paste -sd' '; }
  printf '%-34s %s\n' "sign-in guesses answered" "$(answers signin)"
  printf '%-34s %s\n' "8 MB bogus-token bodies answered" "$(answers stream)"
fi
