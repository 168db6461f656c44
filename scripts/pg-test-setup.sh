#!/usr/bin/env bash
# Prepares the local PostgreSQL 15 cluster (15/main) for the SQL collector
# tests: pg_stat_statements loaded at start-up and function calls tracked,
# room for the connections of the central service's tests run side by side
# (each service keeps pools of its own, and ctest runs dozens at once), and
# room in the statement statistics for the statements of all their
# throw-away databases, so that none evicts the entry a test looks for;
# and, for the central service's tests, a login role "root" with CREATEDB, so
# tests running as root make and drop their own databases over the socket,
# and the dashboards' read-only role vardell_reader that init-db grants
# the samples view to.
# Run as root; safe to run again. Restarts the cluster only when it is running
# without pg_stat_statements loaded or with fewer connections; a stopped
# cluster picks the file up on start.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "pg-test-setup.sh must run as root" >&2
  exit 1
fi

conf_dir=/etc/postgresql/15/main/conf.d
conf_file=$conf_dir/vardell-tests.conf
wanted="shared_preload_libraries = 'pg_stat_statements'
track_functions = 'all'
max_connections = 600
pg_stat_statements.max = 20000"

mkdir -p "$conf_dir"
if [ ! -f "$conf_file" ] || [ "$(cat "$conf_file")" != "$wanted" ]; then
  printf '%s\n' "$wanted" >"$conf_file"
  chmod 0644 "$conf_file"
fi

cd /
if pg_ctlcluster 15 main status >/dev/null 2>&1; then
  loaded=$(runuser -u postgres -- psql -X -At -c "SHOW shared_preload_libraries" 2>/dev/null || true)
  slots=$(runuser -u postgres -- psql -X -At -c "SHOW max_connections" 2>/dev/null || echo 0)
  kept=$(runuser -u postgres -- psql -X -At -c "SHOW pg_stat_statements.max" 2>/dev/null || echo 0)
  if [ "$slots" -lt 600 ] || [ "$kept" -lt 20000 ]; then loaded=""; fi
  case "$loaded" in
    *pg_stat_statements*)
      runuser -u postgres -- psql -X -q -At -c "SELECT pg_reload_conf()" >/dev/null ;;
    *)
      pg_ctlcluster 15 main restart ;;
  esac
fi

if pg_ctlcluster 15 main status >/dev/null 2>&1; then
  runuser -u postgres -- psql -X -q -At -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'root') THEN
    CREATE ROLE root LOGIN CREATEDB;
  ELSE
    ALTER ROLE root LOGIN CREATEDB;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vardell_reader') THEN
    CREATE ROLE vardell_reader NOLOGIN;
  END IF;
END $$;
SQL
fi
