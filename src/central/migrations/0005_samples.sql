-- Every metric's history as typed samples, decoded once from the stored
-- payloads by the upkeep, an hour of arrivals at a time: one row per server,
-- metric and hour received, holding the collection times of the runs that
-- carried the metric (Unix seconds), its series keys ("field" and the line's
-- labels as a JSON object, joined by a unit separator) and a matrix of
-- values, series by series (NaN where a run lacked the series): a series
-- that holds still over the hour is one value repeated, which the column's
-- compression takes almost for nothing. A series
-- read over days touches one row an hour, not one per payload; writing costs
-- one row per metric and hour, not one per upload.
CREATE TABLE samples (
  server_id  text NOT NULL,
  metric     text NOT NULL,
  hour       timestamptz NOT NULL,   -- the hour the payloads arrived in
  times      float8[] NOT NULL,
  keys       text[] NOT NULL,
  vals       float8[] NOT NULL,      -- cardinality(keys) x cardinality(times), series by series
  PRIMARY KEY (server_id, metric, hour)
) PARTITION BY RANGE (hour);

-- Text facts (versions, settings, states) where they change: the first
-- value of each series in an hour, and each change after it.
CREATE TABLE text_facts (
  server_id  text NOT NULL,
  metric     text NOT NULL,
  hour       timestamptz NOT NULL,
  ts         float8 NOT NULL,
  key        text NOT NULL,
  value      text NOT NULL
) PARTITION BY RANGE (hour);
CREATE INDEX text_facts_by_server ON text_facts (server_id, metric, hour);

-- Arrivals before this instant have been decoded into samples. NULL: none yet.
CREATE TABLE samples_progress (
  one        boolean PRIMARY KEY DEFAULT true CHECK (one),
  done_until timestamptz
);
INSERT INTO samples_progress VALUES (true, NULL);

-- The collection time of a stored payload: its header's stamp read in the
-- server's time zone, never after its arrival; the arrival when the stamp
-- is unreadable.
CREATE FUNCTION payload_collected_at(payload bytea, zone text, received timestamptz) RETURNS timestamptz
LANGUAGE plpgsql STABLE AS $$
DECLARE
  stamp text;
BEGIN
  stamp := substr(convert_from(substring(payload FROM 1 FOR 37), 'UTF8'), 6, 12);
  RETURN least(to_char(to_timestamp(stamp, 'DDMMYYHH24MISS'), 'YYYY-MM-DD HH24:MI:SS')::timestamp
               AT TIME ZONE zone, received);
EXCEPTION WHEN others THEN
  RETURN received;
END $$;

-- The day partitions of both tables, made and dropped with the payloads'.
CREATE FUNCTION samples_ensure_partition(day date) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  t text;
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('samples_partitions'));
  FOREACH t IN ARRAY ARRAY['samples', 'text_facts'] LOOP
    IF to_regclass(t || '_' || to_char(day, 'YYYYMMDD')) IS NULL THEN
      EXECUTE format('CREATE TABLE %I PARTITION OF %I FOR VALUES FROM (%L) TO (%L)',
                     t || '_' || to_char(day, 'YYYYMMDD'), t,
                     day::timestamp AT TIME ZONE 'UTC', (day + 1)::timestamp AT TIME ZONE 'UTC');
    END IF;
  END LOOP;
END $$;

CREATE FUNCTION samples_drop_old_partitions(keep_days integer) RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
  cutoff date := (now() AT TIME ZONE 'UTC')::date - keep_days;
  part record;
  dropped integer := 0;
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('samples_partitions'));
  FOR part IN
    SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
    WHERE i.inhparent IN ('samples'::regclass, 'text_facts'::regclass)
      AND c.relname ~ '_[0-9]{8}$'
      AND to_date(right(c.relname, 8), 'YYYYMMDD') < cutoff
  LOOP
    EXECUTE format('DROP TABLE %I', part.relname);
    dropped := dropped + 1;
  END LOOP;
  RETURN dropped;
END $$;

-- Every sample, one row each, for Grafana's PostgreSQL data source and for
-- psql. `hour` is the hour the sample's payload arrived: a condition on it
-- (as well as on ts) lets PostgreSQL read only those hours.
CREATE VIEW metric_samples AS
SELECT s.server_id, sv.hostname AS host, s.metric,
       split_part(k.key, E'\x1f', 1) AS field,
       split_part(k.key, E'\x1f', 2)::jsonb AS labels,
       to_timestamp(t.ts) AS ts,
       s.vals[(k.j - 1) * cardinality(s.times) + t.i] AS value,
       s.hour
FROM samples s
JOIN servers sv ON sv.server_id = s.server_id
CROSS JOIN LATERAL unnest(s.times) WITH ORDINALITY AS t(ts, i)
CROSS JOIN LATERAL unnest(s.keys) WITH ORDINALITY AS k(key, j)
WHERE s.vals[(k.j - 1) * cardinality(s.times) + t.i] <> 'NaN'::float8;

-- Read-only tokens of the JSON API, one set per tenant, kept only as the
-- SHA-256 digest of the token (like the agents' tokens).
CREATE TABLE api_tokens (
  tenant_email  text NOT NULL REFERENCES tenants (email) ON DELETE CASCADE,
  name          text NOT NULL,
  token_digest  text NOT NULL UNIQUE,
  created_at    timestamptz NOT NULL DEFAULT now(),
  revoked_at    timestamptz,
  PRIMARY KEY (tenant_email, name)
);
