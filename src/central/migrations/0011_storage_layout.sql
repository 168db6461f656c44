-- Storage laid out for what each upload writes.
--
-- Newest values: the value lines of a server's metrics (about 30 KB of JSON
-- per server) were merged into its one server_latest row on every upload,
-- which read, parsed, merged, compressed and wrote them whole each time.
-- They now live in one row per server and frequency, overwritten by each
-- run of that frequency: the ingest writes the text it made and reads
-- nothing old, except the lines of a metric that starts failing, kept
-- beside the run's own lines. Readers take each metric's newest entry of
-- the server's rows. server_latest keeps what is small: the runs, the
-- failures and the key figures.
CREATE TABLE latest_lines (
  server_id     text NOT NULL REFERENCES server_latest (server_id) ON DELETE CASCADE,
  frequency     text NOT NULL,
  collected_at  timestamptz NOT NULL,  -- the run's collection time
  -- metric -> [collected (Unix s), frequency, seconds, value line, ...] of
  -- the metrics this run collected, as the service wrote it
  metrics       text NOT NULL,
  failed        text[] NOT NULL DEFAULT '{}',  -- the metrics this run failed
  -- the same entries of the last good run of each failed metric, when this
  -- frequency had one
  kept          jsonb NOT NULL DEFAULT '{}',
  PRIMARY KEY (server_id, frequency)
);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_settings WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)) THEN
    ALTER TABLE latest_lines ALTER COLUMN metrics SET COMPRESSION lz4;
    ALTER TABLE latest_lines ALTER COLUMN kept SET COMPRESSION lz4;
  END IF;
END $$;

-- The entries of the run being overwritten (its own lines, or what it
-- kept) for the metrics that failed in the new one.
CREATE FUNCTION latest_kept(metrics text, kept jsonb, failed text[]) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  good jsonb := metrics::jsonb;
  out jsonb := '{}';
  k text;
BEGIN
  FOREACH k IN ARRAY failed LOOP
    IF good ? k THEN
      out := out || jsonb_build_object(k, good -> k);
    ELSIF kept ? k THEN
      out := out || jsonb_build_object(k, kept -> k);
    END IF;
  END LOOP;
  RETURN out;
END $$;

-- A server's newest values as one object, for psql: each metric's newest
-- entry of all its rows, and its failure ("!" metric) while it fails.
CREATE FUNCTION latest_values(sid text) RETURNS jsonb
LANGUAGE sql STABLE AS $$
  SELECT coalesce(jsonb_object_agg(key, value ORDER BY at), '{}') FROM (
    SELECT e.key, e.value, (e.value ->> 0)::float8 AS at
    FROM latest_lines f CROSS JOIN LATERAL jsonb_each(f.metrics::jsonb || f.kept) e WHERE f.server_id = sid
    UNION ALL
    SELECT e.key, e.value, (e.value ->> 0)::float8
    FROM server_latest l CROSS JOIN LATERAL jsonb_each(l.failures) e WHERE l.server_id = sid) x
$$;

-- Each merged entry goes to the row of the frequency that gave it.
INSERT INTO latest_lines (server_id, frequency, collected_at, metrics)
SELECT l.server_id, e.value ->> 1,
       to_timestamp(coalesce((l.runs -> (e.value ->> 1) ->> 0)::float8, max((e.value ->> 0)::float8))),
       jsonb_object_agg(e.key, e.value)::text
FROM server_latest l CROSS JOIN LATERAL jsonb_each(l.metrics) e
WHERE jsonb_typeof(e.value) = 'array' AND jsonb_typeof(e.value -> 1) = 'string'
GROUP BY l.server_id, l.runs, e.value ->> 1;
ALTER TABLE server_latest DROP COLUMN metrics;
