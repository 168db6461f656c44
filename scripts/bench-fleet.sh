#!/usr/bin/env bash
# Measures the read side of pg_vardell_central with a large fleet, filled
# directly in the database rather than by thousands of agents.
# Usage: scripts/bench-fleet.sh [servers] [days]
#   (defaults: 10000 servers, 7 days; run as root after scripts/pg-test-setup.sh;
#   CENTRAL_BIN another build of the service to measure; FLEET_RUNS=N makes
#   the history of N real runs taken in turn, so that its values change from
#   run to run as a host's do, instead of one payload repeated; FLEET_PAYLOAD
#   a payload file to use instead of a new local run's, so that builds are
#   compared on the same payload: its size follows the local cluster's
#   databases; FLEET_DATABASES=N gives every payload of the history N more
#   databases, each line about the database postgres copied under another
#   name (bench_db_01, ...), as a host with many databases sends them)
#
# It makes a throw-away database, takes a real 03m payload from a
# local-only agent run and stores it as every server's newest payload (each
# server one payload, arrived this hour), and as one server's history: a
# payload every 3 minutes for `days` days, each with its own collection
# stamp. init-db then merges the newest values and decodes the history into
# samples, as an upgrade does. The servers have four regions, two tags each
# and every third an alias. With the service started it times (median
# and worst of 5, client side): the fleet page (its first 100 rows, a
# search, two filters, a later page by host), that server's page (24 h,
# 7 d, 30 d) and its drill-down pages (7 d), the
# API's latest values and a 7-day series, /metrics whole and in 8 shards;
# then the service's memory after 10 rounds of the 8 shards, and the
# storage per upload of the history. The whole fleet in one answer is timed
# first, so the memory figure includes what it kept.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
servers=${1:-10000}
days=${2:-7}
name=fleet
source "$root/scripts/bench-setup.sh"
q() { psql -X -q -At -v ON_ERROR_STOP=1 -d "$db" "$@"; }
elapsed() { local s=$1; awk -v a="$(date +%s.%N)" -v b="$s" 'BEGIN {printf "%.1f", a - b}'; }
metrics_token="bench-fleet-metrics-token-0123456789"
cat >central.conf <<CONF
listen = 127.0.0.1:0
tls_cert = $work/cert.pem
tls_key = $work/key.pem
database = dbname=$db
envelope_passphrase = bench-fleet-passphrase-35-chars!!!!
release_dir = $work/release
metrics_token = $metrics_token
metrics_cache_s = 0
CONF
chmod 600 central.conf
"$central" -config central.conf init-db >/dev/null

if [ -n "${FLEET_PAYLOAD:-}" ]; then cp "$FLEET_PAYLOAD" payload.txt; fi

# The runs the history is made of: the payload, and FLEET_RUNS - 1 more
# local runs, four at a time, each in a directory of its own.
runs=${FLEET_RUNS:-1}
q -c "CREATE TABLE bench_runs (n integer PRIMARY KEY, p bytea NOT NULL)"
for ((i = 1; i < runs; i += 4)); do
  for ((j = i; j < i + 4 && j < runs; j++)); do
    (mkdir -p "run$j" && cd "run$j" && ../pg_vardell -local-only -freq 03m >run.out 2>&1 || true) &
  done
  wait
done
for ((j = 0; j < runs; j++)); do
  f=payload.txt
  if [ "$j" -gt 0 ]; then
    f=run$j/payload.txt
    awk '/^#AALL/{p=1} p{print} /^#F/{if(p) exit}' "run$j/run.out" >"$f"
    [ -s "$f" ] || { echo "no payload in local run $j" >&2; exit 1; }
  fi
  if [ "${FLEET_DATABASES:-0}" -gt 0 ]; then
    # (only lines of a block of several: a line standing alone, ending in
    # its seconds, would become a block without its duration line)
    awk -F'|' -v n="$FLEET_DATABASES" 'BEGIN {OFS = "|"} {line[NR] = $0}
      END {
        for (k = 1; k <= NR; k++) {
          print line[k]
          $0 = line[k]
          if (NF < 3 || $1 !~ /^[A-Z_]+$/ || $2 != "postgres") continue
          name = $1; m = split(line[k + 1], next_line, "|")
          if (next_line[1] != name && line[k + 1] !~ /^[0-9]+\.[0-9][0-9][0-9]$/) continue
          for (i = 1; i <= n; i++) {$2 = sprintf("bench_db_%02d", i); print}
        }
      }' "$f" >"$f.many" && mv "$f.many" "$f"
  fi
  q -v n="$j" -v payload="$(cat "$f")" <<'SQL'
INSERT INTO bench_runs VALUES (:n, convert_to(:'payload' || E'\n', 'UTF8'));
SQL
done

# The fleet: a tenant, its servers, each with the payload as its newest
# (arrived this hour, so not decoded into samples: only the history is).
start=$(date +%s.%N)
template=srvB000000000001
q -v payload="$(cat payload.txt)" -v servers="$servers" -v days="$days" -v template="$template" <<'SQL'
INSERT INTO tenants (email) VALUES ('bench@example.test');
INSERT INTO servers (server_id, region, hostname, ip_address, os, pg_version, fingerprint, machine_id,
                     claim_code_digest, system_profile, tenant_email, timezone, alias, tags)
SELECT 'srvB' || lpad(i::text, 12, '0'), (ARRAY['br', 'us', 'eu', 'ap'])[1 + i % 4], 'db' || i, '10.0.0.1',
       'Debian 12', '15', lpad(to_hex(i), 16, '0'), 'm' || i, md5('CODE' || i), '{}', 'bench@example.test', 'UTC',
       CASE WHEN i % 3 = 0 THEN 'shop ' || i ELSE '' END,
       ARRAY['env=' || (ARRAY['prod', 'test'])[1 + i % 2], 'team' || i % 20]
FROM generate_series(1, :servers) AS i;
-- The payload with its header and footer stamps set to a collection time.
-- (the shell's $(...) took the payload's last line break)
CREATE TEMP TABLE template AS SELECT convert_to(:'payload' || E'\n', 'UTF8') AS p;
CREATE FUNCTION pg_temp.stamped(p bytea, t timestamptz) RETURNS bytea LANGUAGE sql AS $$
  SELECT overlay(p PLACING convert_to(to_char(t AT TIME ZONE 'UTC', 'DDMMYYHH24MISS'), 'UTF8') FROM 6 FOR 12) $$;
SELECT payloads_ensure_partition(d::date)
FROM generate_series((now() AT TIME ZONE 'UTC')::date - :days - 1, (now() AT TIME ZONE 'UTC')::date, interval '1 day') d;
INSERT INTO payloads (server_id, received_at, sha256, ack_id, frequency, collector_id, original_size, payload)
SELECT 'srvB' || lpad(i::text, 12, '0'), date_trunc('hour', now()) + (now() - date_trunc('hour', now())) * random(),
       md5(i::text), 'ack_' || i, '03m', 'AALL', length(p), p
FROM template, generate_series(2, :servers) AS i;
-- One server's history: every 3 minutes, arriving 5 s after collection.
INSERT INTO payloads (server_id, received_at, sha256, ack_id, frequency, collector_id, original_size, payload)
SELECT :'template', t + interval '5 seconds', md5(t::text), 'ack_' || md5(t::text), '03m', 'AALL', length(r.p),
       pg_temp.stamped(r.p, t)
FROM generate_series(now() - (:days || ' days')::interval, now() - interval '1 minute',
                     interval '3 minutes') WITH ORDINALITY AS t(t, i)
JOIN bench_runs r ON r.n = t.i % (SELECT count(*) FROM bench_runs);
DROP TABLE bench_runs;
-- (acknowledgements filed by day where the schema has them)
SELECT to_regproc('payload_ack_day') IS NOT NULL AS acks_by_day \gset
\if :acks_by_day
INSERT INTO payload_acks (server_id, sha256, ack_id, received_at, day)
SELECT server_id, sha256, ack_id, received_at, payload_ack_day(payload_stamp_day(payload), received_at) FROM payloads;
\else
INSERT INTO payload_acks (server_id, sha256, ack_id, received_at)
SELECT server_id, sha256, ack_id, received_at FROM payloads;
\endif
SQL
echo "fleet of $servers servers and $days days of history written in $(elapsed "$start") s"
start=$(date +%s.%N)
"$central" -config central.conf init-db
echo "init-db (newest values merged, history decoded) took $(elapsed "$start") s"
# Every payload of the history is a copy, so its texts never change; a real
# PostgreSQL's uptime does with every run: a text fact each, as decoding
# writes them, for the events the server page reads.
q -v template="$template" -v days="$days" <<'SQL'
INSERT INTO text_facts (server_id, metric, hour, ts, key, value)
SELECT :'template', 'pg_uptime', date_trunc('hour', t), extract(epoch FROM t), E'uptime\x1f{}',
       justify_hours(t - (now() - (:days || ' days')::interval - interval '1 day'))::text
FROM generate_series(now() - (:days || ' days')::interval, now() - interval '1 hour', interval '3 minutes') AS t;
SQL

# Every 100th server has a firing alert (every 200th a critical one), which
# the fleet page counts and puts first. The evaluation lease is held by no
# instance of this run, so no round replaces them (the alerts' own cost is
# what scripts/bench-alerts.sh measures).
q -v servers="$servers" <<'SQL'
INSERT INTO alert_lease (holder, expires_at) VALUES ('bench-fleet', now() + interval '1 day');
INSERT INTO alert_state (server_id, alert_key, tenant_email, alertname, severity, labels, state, active_since,
                         firing_since)
SELECT 'srvB' || lpad(i::text, 12, '0'), 'bench', 'bench@example.test', 'CacheHitLow',
       CASE WHEN i % 200 = 0 THEN 'critical' ELSE 'warning' END, '{}', 'firing', now(), now()
FROM generate_series(100, :servers, 100) AS i;
SQL

# A page session (the cookie's digest, as sign-in stores it) and an API token.
cookie=$(head -c 32 /dev/urandom | base64 | tr -d '/+=' | head -c 43)
digest=$(printf '%s' "$cookie" | sha256sum | cut -d' ' -f1)
q -c "INSERT INTO tenant_sessions (tenant_email, session_digest, csrf_token, expires_at)
      VALUES ('bench@example.test', '$digest', 'csrf', now() + interval '1 hour')"
token=$("$central" -config central.conf token add bench@example.test bench)

"$central" -config central.conf serve >service.log 2>&1 &
service_pid=$!
for _ in $(seq 200); do grep -q '^listening https' service.log && break; sleep 0.05; done
port=$(sed -n 's/^listening https 127.0.0.1://p' service.log)
base="https://127.0.0.1:$port"

# Median and worst of five, in milliseconds, and the answer's size.
timed() {
  local label=$1
  shift
  local times=() size=0 code
  for _ in 1 2 3 4 5; do
    read -r code t size < <(curl -sS --cacert cert.pem -o /dev/null -w '%{http_code} %{time_total} %{size_download}\n' "$@")
    [ "$code" = 200 ] || { echo "$label: HTTP $code" >&2; return 1; }
    times+=("$t")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v l="$label" -v s="$size" \
    '{a[NR]=$1} END {printf "%-44s median %7.0f ms  worst %7.0f ms  %9.1f KiB\n", l, a[3]*1000, a[5]*1000, s/1024}'
}
to=$(date +%s)
from=$((to - days * 86400))
# The fleet page: its first 100 rows, worst first, and other views of it
# (each filter and order applied in the database over the whole fleet).
page_cookie="Cookie: __Host-vardell-session=$cookie"
timed "fleet page, first 100 of $servers" -H "$page_cookie" "$base/tvx/fleet"
timed "fleet page, search 'db12'" -H "$page_cookie" "$base/tvx/fleet?q=db12"
timed "fleet page, region and tag" -H "$page_cookie" "$base/tvx/fleet?region=eu&tag=env%3Dprod"
timed "fleet page, stale ones" -H "$page_cookie" "$base/tvx/fleet?state=stale"
timed "fleet page, firing alerts" -H "$page_cookie" "$base/tvx/fleet?state=alerting"
timed "fleet page, by host, page 50" -H "$page_cookie" "$base/tvx/fleet?sort=host&page=50"
timed "server page (24 h of 03m history)" -H "$page_cookie" "$base/tvx/server/$template"
timed "server page, range 7 d" -H "$page_cookie" "$base/tvx/server/$template?range=7d"
timed "server page, range 30 d" -H "$page_cookie" "$base/tvx/server/$template?range=30d"
for page in databases statements locks replication backups pooler; do
  timed "$page page, range 7 d" -H "$page_cookie" "$base/tvx/server/$template/$page?range=7d"
done
timed "API latest" -H "Authorization: Bearer $token" "$base/tvx/api/v1/latest?server=$template"
timed "API series, $days days, gauge" -H "Authorization: Bearer $token" \
  "$base/tvx/api/v1/series?server=$template&metric=cpu_usage&field=user_ratio&from=$from&to=$to"
timed "API series, $days days, counter per database" -H "Authorization: Bearer $token" \
  "$base/tvx/api/v1/series?server=$template&metric=connection_pool_stats&field=xact_commit_total&from=$from&to=$to"
timed "/metrics, whole fleet (one answer)" -H "Authorization: Bearer $metrics_token" "$base/metrics"
for k in 0 1 2 3 4 5 6 7; do
  timed "/metrics?shard=$k&of=8" -H "Authorization: Bearer $metrics_token" "$base/metrics?shard=$k&of=8"
done
# Memory as Prometheus scrapes it: ten rounds of the eight shards, two at a time.
for _ in $(seq 10); do
  for k in 0 2 4 6; do
    curl -sS --cacert cert.pem -o /dev/null -H "Authorization: Bearer $metrics_token" "$base/metrics?shard=$k&of=8" &
    other=$!
    curl -sS --cacert cert.pem -o /dev/null -H "Authorization: Bearer $metrics_token" "$base/metrics?shard=$((k + 1))&of=8"
    wait "$other"  # not the service, started in the background too
  done
done
printf '%-44s %s MiB now, %s MiB at most\n' "service memory after 10 rounds of 8 shards" \
  "$(awk '/^VmRSS/{printf "%.1f", $2/1024}' "/proc/$service_pid/status")" \
  "$(awk '/^VmHWM/{printf "%.1f", $2/1024}' "/proc/$service_pid/status")"

# Storage per upload of the history: its payloads, their acknowledgements,
# its samples and text facts, as the rows' sizes, and on disk all in (each
# table's heap, TOAST and indexes, the history's share of the payloads and
# acknowledgements of the whole fleet), per payload.
q <<SQL
CREATE TEMP TABLE parts AS
SELECT p.relname AS parent,
       pg_total_relation_size(p.oid) + coalesce(sum(pg_total_relation_size(i.inhrelid)), 0) AS bytes
FROM pg_class p LEFT JOIN pg_inherits i ON i.inhparent = p.oid
WHERE p.relname IN ('payloads', 'payload_acks', 'samples', 'text_facts') AND p.relnamespace = 'public'::regnamespace
GROUP BY p.relname, p.oid;
SELECT format('%-44s %s uploads: payload %s B, acknowledgement %s B, samples %s B, text facts %s B per upload',
              'storage of the history (rows)', n,
              round(pay / n), round(ack / n), round(smp / n), round(txt / n))
FROM (SELECT (SELECT count(*) FROM payloads WHERE server_id = '$template') AS n,
             (SELECT sum(pg_column_size(p.*)) FROM payloads p WHERE server_id = '$template') AS pay,
             (SELECT sum(pg_column_size(a.*)) FROM payload_acks a WHERE server_id = '$template') AS ack,
             (SELECT coalesce(sum(pg_column_size(s.*)), 0) FROM samples s WHERE server_id = '$template') AS smp,
             (SELECT coalesce(sum(pg_column_size(t.*)), 0) FROM text_facts t WHERE server_id = '$template') AS txt) x;
SELECT format('%-44s payload %s B, acknowledgement %s B, samples %s B, text facts %s B: %s B per upload',
              'storage of the history (on disk, all in)',
              round(pay), round(ack), round(smp), round(txt), round(pay + ack + smp + txt))
FROM (SELECT (SELECT bytes FROM parts WHERE parent = 'payloads') / (SELECT count(*) FROM payloads) AS pay,
             (SELECT bytes FROM parts WHERE parent = 'payload_acks') / (SELECT count(*) FROM payload_acks) AS ack,
             coalesce((SELECT bytes FROM parts WHERE parent = 'samples'), 0) / h.n AS smp,
             coalesce((SELECT bytes FROM parts WHERE parent = 'text_facts'), 0) / h.n AS txt
      FROM (SELECT count(*) AS n FROM payloads WHERE server_id = '$template') h) x;
SELECT format('%-44s %s', 'tables on disk, whole database',
              string_agg(format('%s %s', c, pg_size_pretty(s)), ', ' ORDER BY s DESC))
FROM (SELECT parent c, bytes s FROM parts
      UNION ALL SELECT 'server_latest', pg_total_relation_size('server_latest')
      UNION ALL SELECT 'latest_lines', pg_total_relation_size(to_regclass('latest_lines'))) t WHERE s IS NOT NULL;
SQL
