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
#   databases; FLEET_ONLY=metrics measures only /metrics, FLEET_ONLY=agents
#   only the agents' load beside the fleet page (below); FLEET_COMPARE_BIN
#   another build measured on the same fleet in turns with this one, before
#   it, FLEET_TURNS times each, default 1; FLEET_DATABASES=N gives every
#   payload of the history N more databases, each line about the database
#   postgres copied under another name (bench_db_01, ...), as a host with
#   many databases sends them)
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
# 7 d, 30 d) and its drill-down pages (7 d), the API's latest values and a
# 7-day series. Then, on a service of its own, /metrics as Prometheus asks
# for it (gzip): the 8 shards, one in plain text too (and that both give
# the same text), the service's CPU per shard and its memory after 10
# rounds of the 8 shards, then after 10 answers of the whole fleet; and the
# storage per upload of the history.
#
# FLEET_ONLY=agents: while the load generator of scripts/bench-central.sh
# sends what FLEET_AGENTS servers send (default 500; health and upload each
# on a new TLS connection, FLEET_AGENT_CLIENTS clients, default 32, for
# FLEET_AGENT_SECONDS, default 60), 8 signed-in clients load the fleet
# page one after another: the agents' p50/p99 and uploads per second, and
# the page's latency.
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
-- The payloads' texts first, in a table of their own: a schema that keeps
-- payloads compressed gets them as its ingest stores them (below).
CREATE UNLOGGED TABLE bench_staged AS
SELECT 'srvB' || lpad(i::text, 12, '0') AS server_id,
       date_trunc('hour', now()) + (now() - date_trunc('hour', now())) * random() AS received_at,
       md5(i::text) AS sha256, 'ack_' || i AS ack_id, '03m' AS frequency, 'AALL' AS collector_id,
       length(p) AS original_size, p AS payload
FROM template, generate_series(2, :servers) AS i;
-- One server's history: every 3 minutes, arriving 5 s after collection.
INSERT INTO bench_staged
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
SELECT server_id, sha256, ack_id, received_at, payload_ack_day(payload_stamp_day(payload), received_at) FROM bench_staged;
\else
INSERT INTO payload_acks (server_id, sha256, ack_id, received_at)
SELECT server_id, sha256, ack_id, received_at FROM bench_staged;
\endif
SELECT NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'payloads'::regclass AND attname = 'codec')
       AS payloads_as_text \gset
\if :payloads_as_text
INSERT INTO payloads (server_id, received_at, sha256, ack_id, frequency, collector_id, original_size, payload)
SELECT * FROM bench_staged;
\endif
SQL
# Kept as the zstd frame the agent sends (at its best level), with the
# header's stamp beside it, as the ingest stores a payload.
if [ "$(q -c "SELECT count(*) FROM pg_attribute WHERE attrelid = 'payloads'::regclass AND attname = 'codec'")" = 1 ]; then
  (cd "$root" && cmake --build build --target vardell_payload_codec >/dev/null)
  q -c "COPY (SELECT server_id, received_at, sha256, ack_id, frequency, collector_id, original_size, 'zstd',
               to_char(to_timestamp(substr(convert_from(substring(payload FROM 1 FOR 37), 'UTF8'), 6, 12),
                                    'DDMMYYHH24MISS'), 'YYYY-MM-DD HH24:MI:SS')::timestamp, payload
             FROM bench_staged) TO STDOUT" |
    "$root/build/vardell_payload_codec" copy |
    q -c "COPY payloads (server_id, received_at, sha256, ack_id, frequency, collector_id, original_size, codec, stamp,
                         payload) FROM STDIN"
fi
q -c "DROP TABLE bench_staged"
echo "fleet of $servers servers and $days days of history written in $(elapsed "$start") s"
start=$(date +%s.%N)
"$central" -config central.conf init-db
echo "init-db (newest values merged, history decoded) took $(elapsed "$start") s"
# Every payload of the history is a copy, so its texts never change; a real
# PostgreSQL's uptime does with every run: a text fact each, as decoding
# writes them, for the events the server page reads.
q -v template="$template" -v days="$days" <<'SQL'
CREATE TEMP TABLE uptime AS
SELECT :'template'::text AS server_id, 'pg_uptime'::text AS metric, date_trunc('hour', t) AS hour,
       extract(epoch FROM t)::float8 AS ts, E'uptime\x1f{}'::text AS key,
       justify_hours(t - (now() - (:days || ' days')::interval - interval '1 day'))::text AS value
FROM generate_series(now() - (:days || ' days')::interval, now() - interval '1 hour', interval '3 minutes') AS t;
-- Where an hour's facts are one row, the hour's rows are written again
-- whole, as decoding would have written them.
SELECT to_regclass('text_facts_by_hour') IS NOT NULL AS packed_facts \gset
\if :packed_facts
CREATE TEMP TABLE facts AS SELECT server_id, metric, hour, ts, key, value FROM text_facts UNION ALL SELECT * FROM uptime;
TRUNCATE text_facts_by_hour;
INSERT INTO text_facts_by_hour (server_id, hour, metrics, ts, keys, vals)
SELECT server_id, hour, array_agg(metric ORDER BY ts, metric, key), array_agg(ts ORDER BY ts, metric, key),
       array_agg(key ORDER BY ts, metric, key), array_agg(value ORDER BY ts, metric, key)
FROM facts GROUP BY server_id, hour;
\else
INSERT INTO text_facts (server_id, metric, hour, ts, key, value) SELECT * FROM uptime;
\endif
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

# The service, from build $1 (default the one measured).
start_service() {
  "${1:-$central}" -config central.conf serve >service.log 2>&1 &
  service_pid=$!
  for _ in $(seq 200); do grep -q '^listening https' service.log && break; sleep 0.05; done
  port=$(sed -n 's/^listening https 127.0.0.1://p' service.log)
  base="https://127.0.0.1:$port"
}
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}
# The service's CPU seconds so far, user and system.
service_cpu() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$service_pid/stat"; }
memory() {
  printf '%-44s %s MiB now, %s MiB at most\n' "$1" \
    "$(awk '/^VmRSS/{printf "%.1f", $2/1024}' "/proc/$service_pid/status")" \
    "$(awk '/^VmHWM/{printf "%.1f", $2/1024}' "/proc/$service_pid/status")"
}

# Median and worst of five, in milliseconds, and the answer's size (as sent:
# gzip where the client asked for it).
timed() {
  local label=$1
  shift
  local times=() size=0 code t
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
page_cookie="Cookie: __Host-vardell-session=$cookie"
metrics_auth="Authorization: Bearer $metrics_token"

pages() {
  # The fleet page: its first 100 rows, worst first, and other views of it
  # (each filter and order applied in the database over the whole fleet).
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
}

# /metrics as Prometheus asks for it (Accept-Encoding: gzip, which curl
# --compressed sends and undoes), on a service of its own: the shards
# timed, then its memory after ten rounds of the eight shards (two at a
# time), with the CPU per shard over those rounds, then after ten answers
# of the whole fleet each.
metrics() {
  start_service "$1"
  for k in 0 1 2 3 4 5 6 7; do
    timed "/metrics?shard=$k&of=8" --compressed -H "$metrics_auth" "$base/metrics?shard=$k&of=8"
  done
  timed "/metrics?shard=1&of=8, plain text" -H "$metrics_auth" "$base/metrics?shard=1&of=8"
  curl -sS --cacert cert.pem --compressed -H "$metrics_auth" "$base/metrics?shard=1&of=8" >shard.gz.txt
  curl -sS --cacert cert.pem -H "$metrics_auth" "$base/metrics?shard=1&of=8" >shard.txt
  printf '%-44s %s\n' "shard 1, gzip and plain text" \
    "$(cmp -s shard.gz.txt shard.txt && echo "the same $(wc -c <shard.txt) bytes" || echo DIFFERENT)"
  rm -f shard.gz.txt shard.txt
  local cpu0 cpu1
  cpu0=$(service_cpu)
  for _ in $(seq 10); do
    for k in 0 2 4 6; do
      curl -sS --cacert cert.pem -o /dev/null --compressed -H "$metrics_auth" "$base/metrics?shard=$k&of=8" &
      other=$!
      curl -sS --cacert cert.pem -o /dev/null --compressed -H "$metrics_auth" "$base/metrics?shard=$((k + 1))&of=8"
      wait "$other"  # not the service, started in the background too
    done
  done
  cpu1=$(service_cpu)
  printf '%-44s %.2f s\n' "service CPU per shard (80 scrapes)" "$(echo "($cpu1 - $cpu0) / 80" | bc -l)"
  memory "service memory after 10 rounds of 8 shards"
  timed "/metrics, whole fleet (one answer)" --compressed -H "$metrics_auth" "$base/metrics"
  for _ in 1 2 3 4 5; do
    curl -sS --cacert cert.pem -o /dev/null --compressed -H "$metrics_auth" "$base/metrics"
  done
  memory "and after 10 answers of the whole fleet"
  stop_service
}

# An agents' load beside the fleet page: the load generator of
# scripts/bench-central.sh with FLEET_AGENTS servers of its own (health and
# upload on a new TLS connection each, FLEET_AGENT_CLIENTS clients) for
# FLEET_AGENT_SECONDS, while 8 signed-in clients load the fleet page's
# first rows one after another; the agents' p99 (health + upload), their
# uploads per second and the page's latency.
agents() {
  start_service "$1"
  local i
  page_pids=()
  for i in 1 2 3 4 5 6 7 8; do
    (while [ -e "$work/pages.on" ]; do
       curl -sS --cacert cert.pem -o /dev/null -w '%{http_code} %{time_total}\n' -H "$page_cookie" "$base/tvx/fleet" || true
     done >"pages.$i") &
    page_pids+=($!)
  done
  local load_at_start
  load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
  SSL_CERT_FILE="$work/cert.pem" VARDELL_BENCH_DB="$db" "$root/build/vardell_central_load" "127.0.0.1:$port" \
    "bench-fleet-passphrase-35-chars!!!!" payload.txt "$agent_servers" "$agent_seconds" "$agent_clients" \
    "$service_pid" >load.out
  rm -f "$work/pages.on"
  for i in "${page_pids[@]}"; do wait "$i"; done
  val() { sed -n "s/^$1 //p" load.out; }
  printf '%-44s %s\n' "load average as the agents started" "$load_at_start"
  printf '%-44s %s ms / %s ms\n' "agents' p50 / p99 (health + upload)" "$(val p50_ms)" "$(val p99_ms)"
  printf '%-44s %.1f (%s refused, %s failed)\n' "accepted uploads per second" \
    "$(echo "$(val accepted) / $(val seconds)" | bc -l)" "$(val refused)" "$(val failed)"
  printf '%-44s %s s over %s s\n' "service CPU" "$(val service_cpu_s)" "$(val seconds)"
  cat pages.* | awk '$1 == 200 {print $2}' | sort -n | awk '{a[NR] = $1} END {
    if (!NR) exit
    p50 = int(NR * 0.5) + 1; p99 = int(NR * 0.99) + 1; if (p99 > NR) p99 = NR
    printf "%-44s %d loads: p50 %.0f ms, p99 %.0f ms, worst %.0f ms\n", "fleet page, 8 clients", NR,
           a[p50] * 1000, a[p99] * 1000, a[NR] * 1000}'
  printf '%-44s %s\n' "fleet page answers other than 200" "$(cat pages.* | awk '$1 != 200' | wc -l)"
  stop_service
}

# FLEET_ONLY=metrics or agents measures only that; FLEET_COMPARE_BIN
# another build measured in turns with this one (it first), FLEET_TURNS
# times each (default 1).
only=${FLEET_ONLY:-}
turns=${FLEET_TURNS:-1}
builds() {
  for ((turn = 0; turn < turns; turn++)); do
    if [ -n "${FLEET_COMPARE_BIN:-}" ]; then
      echo "-- $(realpath "$FLEET_COMPARE_BIN") (load average $(cut -d' ' -f1-3 /proc/loadavg))"
      "$1" "$(realpath "$FLEET_COMPARE_BIN")"
      echo "-- $central (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    fi
    "$1" "$central"
  done
}
if [ -z "$only" ]; then
  start_service
  pages
  stop_service
fi
if [ -z "$only" ] || [ "$only" = metrics ]; then builds metrics; fi
if [ "$only" = agents ]; then
  agent_servers=${FLEET_AGENTS:-500}
  agent_seconds=${FLEET_AGENT_SECONDS:-60}
  agent_clients=${FLEET_AGENT_CLIENTS:-32}
  cmake --build "$root/build" --target vardell_central_load >/dev/null
  echo "register_per_min = $agent_servers" >>central.conf
  agents_turn() { touch "$work/pages.on"; agents "$1"; }
  builds agents_turn
  exit 0
fi
[ "$only" = metrics ] && exit 0

# Storage per upload of the history: its payloads, their acknowledgements,
# its samples and text facts, as the rows' sizes, and on disk all in (each
# table's heap, TOAST and indexes, the history's share of the payloads and
# acknowledgements of the whole fleet), per payload.
facts_table=$(q -c "SELECT coalesce(to_regclass('text_facts_by_hour')::text, 'text_facts')")
q <<SQL
CREATE TEMP TABLE parts AS
SELECT p.relname AS parent,
       pg_total_relation_size(p.oid) + coalesce(sum(pg_total_relation_size(i.inhrelid)), 0) AS bytes
FROM pg_class p LEFT JOIN pg_inherits i ON i.inhparent = p.oid
WHERE p.relname IN ('payloads', 'payload_acks', 'samples', '$facts_table') AND p.relnamespace = 'public'::regnamespace
GROUP BY p.relname, p.oid;
SELECT format('%-44s %s uploads: payload %s B, acknowledgement %s B, samples %s B, text facts %s B per upload',
              'storage of the history (rows)', n,
              round(pay / n), round(ack / n), round(smp / n), round(txt / n))
FROM (SELECT (SELECT count(*) FROM payloads WHERE server_id = '$template') AS n,
             (SELECT sum(pg_column_size(p.*)) FROM payloads p WHERE server_id = '$template') AS pay,
             (SELECT sum(pg_column_size(a.*)) FROM payload_acks a WHERE server_id = '$template') AS ack,
             (SELECT coalesce(sum(pg_column_size(s.*)), 0) FROM samples s WHERE server_id = '$template') AS smp,
             (SELECT coalesce(sum(pg_column_size(t.*)), 0) FROM $facts_table t WHERE server_id = '$template') AS txt) x;
SELECT format('%-44s payload %s B, acknowledgement %s B, samples %s B, text facts %s B: %s B per upload',
              'storage of the history (on disk, all in)',
              round(pay), round(ack), round(smp), round(txt), round(pay + ack + smp + txt))
FROM (SELECT (SELECT bytes FROM parts WHERE parent = 'payloads') / (SELECT count(*) FROM payloads) AS pay,
             (SELECT bytes FROM parts WHERE parent = 'payload_acks') / (SELECT count(*) FROM payload_acks) AS ack,
             coalesce((SELECT bytes FROM parts WHERE parent = 'samples'), 0) / h.n AS smp,
             coalesce((SELECT bytes FROM parts WHERE parent = '$facts_table'), 0) / h.n AS txt
      FROM (SELECT count(*) AS n FROM payloads WHERE server_id = '$template') h) x;
SELECT format('%-44s %s', 'tables on disk, whole database',
              string_agg(format('%s %s', c, pg_size_pretty(s)), ', ' ORDER BY s DESC))
FROM (SELECT parent c, bytes s FROM parts
      UNION ALL SELECT 'server_latest', pg_total_relation_size('server_latest')
      UNION ALL SELECT 'latest_lines', pg_total_relation_size(to_regclass('latest_lines'))) t WHERE s IS NOT NULL;
SQL
