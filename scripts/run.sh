#!/usr/bin/env bash
# The whole loop on this machine, as root, with nothing set by hand:
#   bash scripts/run.sh
# installs what building and running need, builds the agent and the central
# service, creates the service's database in the local PostgreSQL 15 cluster
# (starting it when down), makes a throw-away CA and a certificate for
# 127.0.0.1, starts "pg_vardell_central serve" in the background as the
# pgcentral system user, creates a tenant, runs a copy of the agent once
# against the service (enrollment, upload, claim with -email of the tenant),
# checks that the stored payload's SHA-256 is the run's Hash line, and prints
# the dashboard address, the sign-in and the command that stops the service.
# Everything it makes is kept in $PG_VARDELL_RUN_DIR (default
# /var/tmp/pg_vardell_run) and reused by the next run; a service left running
# by an earlier run is stopped and started again on the new build.
set -euo pipefail
exec </dev/null
cd "$(dirname "$0")/.."
repo=$(pwd)
started=$(date +%s.%N)
state=${PG_VARDELL_RUN_DIR:-/var/tmp/pg_vardell_run}
central_dir=$state/central
agent_dir=$state/agent
user=pgcentral
database=pg_vardell_central
email=owner@example.test

fail() {
  echo "run.sh: FAILED: $*" >&2
  exit 1
}
say() { printf '\n== %s\n' "$*"; }

[ "$(id -u)" -eq 0 ] || fail "run as root (it installs packages and starts PostgreSQL)"

say "Packages"
bash scripts/install-deps.sh run

say "Build (the agent and the central service)"
bash scripts/build.sh run
version=$(sed -n 's/.*kAgentVersion = "\([0-9.]*\)".*/\1/p' src/agent/state.h)

say "PostgreSQL"
if ! pg_lsclusters -h 2>/dev/null | awk '$1 == 15 && $2 == "main"' | grep -q .; then
  pg_createcluster 15 main
fi
if ! pg_lsclusters -h | awk '$1 == 15 && $2 == "main" {print $4}' | grep -q online; then
  pg_ctlcluster 15 main start
fi
pg_port=$(pg_lsclusters -h | awk '$1 == 15 && $2 == "main" {print $3}')
psql_pg() { (cd / && runuser -u postgres -- psql -p "$pg_port" -X -v ON_ERROR_STOP=1 -Atq "$@"); }
# The service's own system user, database role (peer authentication over the
# local socket) and database.
if ! getent passwd "$user" >/dev/null; then
  useradd --system --user-group --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin "$user"
fi
if [ -z "$(psql_pg -c "SELECT 1 FROM pg_roles WHERE rolname = '$user'")" ]; then
  psql_pg -c "CREATE ROLE $user LOGIN"
fi
# The read-only role for dashboards (Grafana, psql): init-db grants it the
# samples view and nothing else; it logs in once given a password.
if [ -z "$(psql_pg -c "SELECT 1 FROM pg_roles WHERE rolname = 'vardell_reader'")" ]; then
  psql_pg -c "CREATE ROLE vardell_reader NOLOGIN"
fi
if [ -z "$(psql_pg -c "SELECT 1 FROM pg_database WHERE datname = '$database'")" ]; then
  psql_pg -c "CREATE DATABASE $database OWNER $user"
fi
echo "database $database (owner $user) in cluster 15/main, port $pg_port"

say "Certificates and settings ($state)"
install -d -m 0755 "$state"
install -d -m 0700 -o "$user" -g "$user" "$central_dir" "$central_dir/release"
install -d -m 0700 "$agent_dir"
cd "$state"
# A throw-away CA and an ECDSA P-256 certificate for 127.0.0.1, made once and
# made again only when about to expire.
if [ ! -s ca.pem ] || [ ! -s ca.key ] || ! openssl x509 -checkend 86400 -noout -in ca.pem >/dev/null; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 30 -subj "/CN=pg_vardell trial CA" 2>/dev/null
  rm -f "$central_dir/server.pem"
fi
chmod 0600 ca.key
chmod 0644 ca.pem
if [ ! -s "$central_dir/server.pem" ] || ! openssl x509 -checkend 86400 -noout -in "$central_dir/server.pem" >/dev/null; then
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$central_dir/server.key" \
    -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "$central_dir/server.pem" \
    -days 30 -extfile server.ext 2>/dev/null
  rm -f server.csr server.ext
fi
openssl verify -CAfile ca.pem "$central_dir/server.pem" >/dev/null || fail "the certificate does not verify"
# Secrets made once: the envelope passphrase the service and the agent share,
# and the tenant's password.
[ -s passphrase ] || (umask 077 && openssl rand -hex 24 > passphrase)
[ -s password ] || (umask 077 && openssl rand -base64 18 | tr -d '\n/+=' > password)
passphrase=$(cat passphrase)
password=$(cat password)

# A service left running by an earlier run is stopped (its own pid only).
if [ -s "$central_dir/service.pid" ]; then
  old=$(cat "$central_dir/service.pid")
  exe=$(readlink "/proc/$old/exe" 2>/dev/null || true)
  if [ "${exe% (deleted)}" = "$central_dir/pg_vardell_central" ]; then
    echo "stopping the service of an earlier run (pid $old)"
    kill "$old"
    for _ in $(seq 100); do [ -e "/proc/$old" ] || break; sleep 0.1; done
    [ ! -e "/proc/$old" ] || fail "the earlier service (pid $old) did not stop"
  fi
  rm -f "$central_dir/service.pid"
fi
# The first free loopback port from 8443.
port=8443
while ss -Hltn "sport = :$port" | grep -q .; do
  port=$((port + 1))
  [ "$port" -lt 8543 ] || fail "no free port from 8443 to 8542"
done
install -m 0755 -o "$user" -g "$user" "$repo/build-run/pg_vardell_central" "$central_dir/"
(umask 077 && cat > "$central_dir/central.conf" <<CONF
# Written by scripts/run.sh for a trial on this machine.
listen = 127.0.0.1:$port
tls_cert = $central_dir/server.pem
tls_key = $central_dir/server.key
database = dbname=$database port=$pg_port
envelope_passphrase = $passphrase
region = br
release_dir = $central_dir/release
CONF
)
chown "$user:$user" "$central_dir/central.conf" "$central_dir/server.key" "$central_dir/server.pem"
chmod 0600 "$central_dir/central.conf" "$central_dir/server.key"
as_service() { setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"; }
central() { as_service "$central_dir/pg_vardell_central" -config "$central_dir/central.conf" "$@"; }
(cd "$central_dir" && central init-db)
# The agent's download site serves this very build, so the agent finds
# itself current.
cp "$repo/build-run/pg_vardell" "$agent_dir/pg_vardell"
chmod 0755 "$agent_dir/pg_vardell"
cp "$agent_dir/pg_vardell" "$central_dir/agent-build"
chown "$user:$user" "$central_dir/agent-build"
(cd "$central_dir" && central release "$central_dir/agent-build" "$version")
rm -f "$central_dir/agent-build"

say "Service"
: > "$central_dir/service.log"
chown "$user:$user" "$central_dir/service.log"
(cd "$central_dir" && exec nohup setpriv --reuid="$user" --regid="$user" --init-groups -- \
   "$central_dir/pg_vardell_central" -config "$central_dir/central.conf" serve \
   >>"$central_dir/service.log" 2>&1 </dev/null) &
pid=$!
echo "$pid" > "$central_dir/service.pid"
for _ in $(seq 150); do
  grep -q "^listening https 127.0.0.1:$port" "$central_dir/service.log" && break
  [ -e "/proc/$pid" ] || { cat "$central_dir/service.log" >&2; fail "the service stopped at start"; }
  sleep 0.1
done
grep -q "^listening https 127.0.0.1:$port" "$central_dir/service.log" ||
  { cat "$central_dir/service.log" >&2; fail "the service is not listening on 127.0.0.1:$port"; }
echo "pg_vardell_central serve: pid $pid, https://127.0.0.1:$port, log $central_dir/service.log"

# The tenant, with the password on standard input; adding it again only sets
# the password again, so an earlier run's tenant can sign in with this one.
printf '%s\n' "$password" | (cd "$central_dir" && central tenant add "$email")
usage=$("$central_dir/pg_vardell_central" 2>&1 || true)
takes_password=no
if grep -qi password <<<"$usage"; then takes_password=yes; fi

say "Agent (one 03m run: enrollment, upload, claim)"
# Every address of the region is the service; the cloud metadata probes go to
# a loopback port that refuses, so none leaves the machine.
refusing=9
while ss -Hltn "sport = :$refusing" | grep -q .; do refusing=$((refusing + 1)); done
(umask 077 && cat > "$agent_dir/pg_vardell.conf" <<CONF
# Written by scripts/run.sh for a trial against the local central service.
br_ingest_hosts = 127.0.0.1:$port,127.0.0.1:$port,127.0.0.1:$port
br_panel_host = 127.0.0.1:$port
br_admin_host = 127.0.0.1:$port
br_download_host = 127.0.0.1:$port
envelope_passphrase = $passphrase
jitter_unit_ms = 0
query_mode = session
cloud_metadata_url = http://127.0.0.1:$refusing
gcp_metadata_url = http://127.0.0.1:$refusing
CONF
)
set +e
agent_out=$(cd "$agent_dir" && SSL_CERT_FILE="$state/ca.pem" ./pg_vardell -freq 03m -region br -email "$email" 2>&1)
agent_status=$?
set -e
printf '%s\n' "$agent_out"
[ "$agent_status" -eq 0 ] || fail "the agent ended with status $agent_status"

say "Checks"
hash=$(printf '%s\n' "$agent_out" | sed -n 's/^\[INFO\] 🔑 Hash: \([0-9a-f]\{64\}\)$/\1/p' | tail -1)
[ -n "$hash" ] || fail "the agent printed no Hash line"
server_id=$(sed -n 's/^server_id_ext = "\(srv[A-Za-z0-9]*\)".*/\1/p' "$agent_dir/pg_vardell.id" | head -1)
[ -n "$server_id" ] || fail "the agent wrote no server identifier"
# The service keeps a payload as the zstd frame it arrived in (codec zstd)
# or as its text (raw): the text's SHA-256 either way, the frame expanded
# with the zstd tool where the machine has it.
stored=$(psql_pg -d "$database" -c "SELECT codec || ' ' || encode(payload, 'hex') FROM payloads
  WHERE server_id = '$server_id' AND sha256 = '$hash'")
[ -n "$stored" ] || fail "no payload of $server_id stored under the run's Hash $hash"
codec=${stored%% *}
if command -v xxd >/dev/null && { [ "$codec" = raw ] || command -v zstd >/dev/null; }; then
  expand=cat
  [ "$codec" = raw ] || expand="zstd -dcq"
  digest=$(printf '%s' "${stored#* }" | xxd -r -p | $expand | sha256sum | cut -d' ' -f1)
  [ "$digest" = "$hash" ] || fail "the stored payload's SHA-256 is $digest, the run's Hash line says $hash"
  echo "stored payload ($codec) SHA-256 = the run's Hash line: $hash"
else
  echo "stored payload ($codec) under the run's Hash line: $hash (no xxd or zstd tool here to expand it)"
fi
owner=$(psql_pg -d "$database" -c "SELECT coalesce(tenant_email, '') FROM servers WHERE server_id = '$server_id'")
[ "$owner" = "$email" ] || fail "server $server_id is claimed by '${owner:-nobody}', not $email"
echo "server $server_id is claimed by $email"
elapsed=$(awk -v a="$(date +%s.%N)" -v b="$started" 'BEGIN {printf "%.1f", a - b}')

say "Done"
echo "Dashboard: https://127.0.0.1:$port/tvx/server/$server_id"
echo "  (the browser must trust the trial CA: $state/ca.pem)"
if [ "$takes_password" = yes ]; then
  echo "Sign in: $email, password $password"
else
  echo "Sign in: $email"
fi
echo "Servers: setpriv --reuid=$user --regid=$user --init-groups -- $central_dir/pg_vardell_central -config $central_dir/central.conf servers"
echo "Stop the service: kill \$(cat $central_dir/service.pid)"
echo "Wall time: $elapsed s"
