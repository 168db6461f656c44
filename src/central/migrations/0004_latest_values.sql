-- Each server's newest value of every metric, whatever run carried it: a
-- run of one frequency never blanks what a run of another gave. The ingest
-- merges each accepted payload into its server's row in the statement that
-- stores it, so readers (the fleet, the server page, the exposition) read
-- one row per server instead of parsing payloads.
--
-- Times are collection times: the payload's header stamp, in the host's
-- local time, read in the time zone of the host's profile.
ALTER TABLE servers ADD COLUMN timezone text NOT NULL DEFAULT 'UTC';

-- A zone name as a host reports it, when PostgreSQL knows it; else UTC.
CREATE FUNCTION valid_timezone(zone text) RETURNS text
LANGUAGE plpgsql STABLE AS $$
BEGIN
  IF zone IS NULL OR zone = '' OR length(zone) > 64 THEN
    RETURN 'UTC';
  END IF;
  PERFORM now() AT TIME ZONE zone;
  RETURN zone;
EXCEPTION WHEN others THEN
  RETURN 'UTC';
END $$;

CREATE FUNCTION profile_timezone(profile text) RETURNS text
LANGUAGE plpgsql STABLE AS $$
BEGIN
  RETURN valid_timezone(profile::jsonb ->> 'timezone');
EXCEPTION WHEN others THEN
  RETURN 'UTC';
END $$;

UPDATE servers SET timezone = profile_timezone(system_profile);

CREATE TABLE server_latest (
  server_id       text PRIMARY KEY REFERENCES servers (server_id) ON DELETE CASCADE,
  received_at     timestamptz NOT NULL,  -- the newest payload merged
  collected_at    timestamptz NOT NULL,  -- its collection time
  -- frequency -> [collected (Unix s), received (Unix s), attempted, succeeded, failed, collection seconds]
  runs            jsonb NOT NULL,
  -- metric -> [collected (Unix s), frequency, seconds, value line, ...] of its last good run
  metrics         jsonb NOT NULL,
  -- "!" || metric -> [collected, frequency, seconds] while its latest run fails
  failures        jsonb NOT NULL DEFAULT '{}',
  failed_metrics  integer NOT NULL DEFAULT 0,
  -- The fleet's key figures, each from the newest run that gave it.
  cpu_pct         float8,
  memory_pct      float8,
  connections     float8,
  max_connections float8,
  lag_s           float8,
  disk_pct        float8,
  disk_mount      text
);
-- Rewritten on every upload: compressed with lz4 where the server has it
-- (several times cheaper than pglz, as for the payloads).
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_settings WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)) THEN
    ALTER TABLE server_latest ALTER COLUMN metrics SET COMPRESSION lz4;
    ALTER TABLE server_latest ALTER COLUMN runs SET COMPRESSION lz4;
    ALTER TABLE server_latest ALTER COLUMN failures SET COMPRESSION lz4;
  END IF;
END $$;
