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

-- History: one row per server and hour instead of one per server, metric
-- and hour. Rows of a metric and hour were mostly under 2 kB, which
-- PostgreSQL stores uncompressed, each with its own copy of the hour's
-- collection times and an index entry; an hour's row of all metrics holds
-- the times once and its series keys and values compressed (lz4, fast to
-- read back). `metrics` are the hour's metric names, `starts` the first of
-- each one's keys (1-based, and one past the last key at the end), `vals`
-- the matrix of cardinality(keys) x cardinality(times) values, series by
-- series, NaN where a run lacked the series. A host's series seldom change
-- from hour to hour, and their keys are as many bytes as the values: an
-- hour whose metrics, starts and keys are those of an earlier hour of the
-- same UTC day (the same partition, dropped with it) names that hour in
-- `keys_hour` and holds none of its own.
CREATE TABLE samples_by_hour (
  server_id  text NOT NULL,
  hour       timestamptz NOT NULL,   -- the hour the payloads arrived in
  times      float8[] NOT NULL,
  metrics    text[],
  starts     integer[],
  keys       text[],
  vals       float8[] NOT NULL,
  keys_hour  timestamptz,            -- NULL: metrics, starts and keys are this row's
  PRIMARY KEY (server_id, hour),
  CHECK ((keys_hour IS NULL) = (keys IS NOT NULL AND metrics IS NOT NULL AND starts IS NOT NULL))
) PARTITION BY RANGE (hour);
DO $$
DECLARE
  day date;
BEGIN
  IF EXISTS (SELECT 1 FROM pg_settings WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)) THEN
    ALTER TABLE samples_by_hour ALTER COLUMN keys SET COMPRESSION lz4;
    ALTER TABLE samples_by_hour ALTER COLUMN vals SET COMPRESSION lz4;
    ALTER TABLE samples_by_hour ALTER COLUMN metrics SET COMPRESSION lz4;
  END IF;
  FOR day IN SELECT to_date(right(c.relname, 8), 'YYYYMMDD')
             FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
             WHERE i.inhparent = 'samples'::regclass AND c.relname ~ '_[0-9]{8}$' LOOP
    EXECUTE format('CREATE TABLE %I PARTITION OF samples_by_hour FOR VALUES FROM (%L) TO (%L)',
                   'samples_by_hour_' || to_char(day, 'YYYYMMDD'),
                   day::timestamp AT TIME ZONE 'UTC', (day + 1)::timestamp AT TIME ZONE 'UTC');
  END LOOP;
END $$;

-- The rows of each server's hour put together on the hour's times.
WITH u AS (
  SELECT server_id, hour, array_agg(DISTINCT ts ORDER BY ts) AS times
  FROM samples CROSS JOIN LATERAL unnest(times) AS ts GROUP BY server_id, hour),
m AS (
  SELECT o.server_id, o.hour, o.metric, o.keys,
         (1 + coalesce(sum(cardinality(o.keys)) OVER w, 0))::int AS start,
         ARRAY(SELECT coalesce(o.vals[(k.j - 1) * cardinality(o.times) + array_position(o.times, t.ts)], 'NaN'::float8)
               FROM generate_subscripts(o.keys, 1) AS k(j) CROSS JOIN unnest(u.times) WITH ORDINALITY AS t(ts, i)
               ORDER BY k.j, t.i) AS block
  FROM samples o JOIN u ON u.server_id = o.server_id AND u.hour = o.hour
  WHERE cardinality(o.keys) > 0
  WINDOW w AS (PARTITION BY o.server_id, o.hour ORDER BY o.metric ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING))
INSERT INTO samples_by_hour (server_id, hour, times, metrics, starts, keys, vals)
SELECT h.server_id, h.hour, u.times, h.metrics, h.starts, k.keys, v.vals
FROM (SELECT server_id, hour, array_agg(metric ORDER BY metric) AS metrics,
             array_agg(start ORDER BY metric) || max(start + cardinality(keys)) AS starts
      FROM m GROUP BY server_id, hour) h
JOIN u ON u.server_id = h.server_id AND u.hour = h.hour
JOIN (SELECT m.server_id, m.hour, array_agg(x.key ORDER BY m.metric, x.j) AS keys
      FROM m CROSS JOIN LATERAL unnest(m.keys) WITH ORDINALITY AS x(key, j) GROUP BY m.server_id, m.hour) k
  ON k.server_id = h.server_id AND k.hour = h.hour
JOIN (SELECT m.server_id, m.hour, array_agg(x.val ORDER BY m.metric, x.n) AS vals
      FROM m CROSS JOIN LATERAL unnest(m.block) WITH ORDINALITY AS x(val, n) GROUP BY m.server_id, m.hour) v
  ON v.server_id = h.server_id AND v.hour = h.hour;

DROP VIEW metric_samples;
DROP TABLE samples;
ALTER TABLE samples_by_hour RENAME TO samples;
DO $$
DECLARE
  part record;
BEGIN
  FOR part IN SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
              WHERE i.inhparent = 'samples'::regclass LOOP
    EXECUTE format('ALTER TABLE %I RENAME TO %I', part.relname, 'samples_' || right(part.relname, 8));
  END LOOP;
END $$;

-- Every sample, one row each, for Grafana's PostgreSQL data source and for
-- psql. `hour` is the hour the sample's payload arrived: a condition on it
-- (as well as on ts) lets PostgreSQL read only those hours, and one on
-- metric reads only that metric's part of each. Each row's arrays are read
-- from their compressed form once (the lateral copy), not once per value.
CREATE VIEW metric_samples AS
SELECT s.server_id, sv.hostname AS host, d.metrics[m.i] AS metric,
       split_part(d.keys[j], E'\x1f', 1) AS field,
       split_part(d.keys[j], E'\x1f', 2)::jsonb AS labels,
       to_timestamp(v.ts) AS ts,
       v.value,
       s.hour
FROM samples s
JOIN servers sv ON sv.server_id = s.server_id
JOIN samples k ON k.server_id = s.server_id AND k.hour = coalesce(s.keys_hour, s.hour)
CROSS JOIN LATERAL (SELECT k.metrics || '{}'::text[] AS metrics, k.starts || '{}'::integer[] AS starts,
                           k.keys || '{}'::text[] AS keys, s.vals || '{}'::float8[] AS vals,
                           cardinality(s.times) AS nt OFFSET 0) d
CROSS JOIN LATERAL generate_subscripts(d.metrics, 1) AS m(i)
CROSS JOIN LATERAL generate_series(d.starts[m.i], d.starts[m.i + 1] - 1) AS j
CROSS JOIN LATERAL unnest(d.vals[(j - 1) * d.nt + 1:j * d.nt], s.times) AS v(value, ts)
WHERE v.value <> 'NaN'::float8;

-- Acknowledgements, one partition per day, dropped with the payloads'
-- instead of deleted row by row. A repeated upload must find the first
-- one's acknowledgement, so the day is one the payload itself gives: its
-- header's date stamp (the host's calendar), moved into the days around
-- its arrival that always have partitions (the day before to the day
-- after). The same payload sent again lands on the same day unless it
-- was stamped more than a day from both arrivals.
CREATE FUNCTION payload_stamp_day(payload bytea) RETURNS date
LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  RETURN to_date(substr(convert_from(substring(payload FROM 1 FOR 37), 'UTF8'), 6, 6), 'DDMMYY');
EXCEPTION WHEN others THEN
  RETURN NULL;
END $$;

CREATE FUNCTION payload_ack_day(stamp date, received timestamptz) RETURNS date
LANGUAGE sql IMMUTABLE AS $$
  SELECT least(greatest(coalesce(stamp, r), r - 1), r + 1) FROM (SELECT (received AT TIME ZONE 'UTC')::date AS r) x
$$;

ALTER TABLE payload_acks RENAME TO payload_acks_unpartitioned;
CREATE TABLE payload_acks (
  server_id    text NOT NULL,
  sha256       text NOT NULL,
  ack_id       text NOT NULL,
  received_at  timestamptz NOT NULL,
  day          date NOT NULL,
  PRIMARY KEY (server_id, day, sha256)
) PARTITION BY RANGE (day);

-- The partitions of one UTC day, payloads and acknowledgements, made when
-- missing. Several service instances may ask at once: an advisory lock
-- makes them take turns.
CREATE OR REPLACE FUNCTION payloads_ensure_partition(day date) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  part text := 'payloads_' || to_char(day, 'YYYYMMDD');
  acks text := 'payload_acks_' || to_char(day, 'YYYYMMDD');
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('payloads_partitions'));
  IF to_regclass(part) IS NULL THEN
    EXECUTE format('CREATE TABLE %I PARTITION OF payloads FOR VALUES FROM (%L) TO (%L)',
                   part, day::timestamp AT TIME ZONE 'UTC', (day + 1)::timestamp AT TIME ZONE 'UTC');
  END IF;
  IF to_regclass(acks) IS NULL THEN
    EXECUTE format('CREATE TABLE %I PARTITION OF payload_acks FOR VALUES FROM (%L) TO (%L)', acks, day, day + 1);
  END IF;
END $$;

CREATE TEMP TABLE acks_moved ON COMMIT DROP AS
SELECT a.server_id, a.sha256, a.ack_id, a.received_at,
       payload_ack_day((SELECT payload_stamp_day(p.payload) FROM payloads p
                        WHERE p.server_id = a.server_id AND p.sha256 = a.sha256 LIMIT 1), a.received_at) AS day
FROM payload_acks_unpartitioned a;
SELECT payloads_ensure_partition(d)
FROM (SELECT DISTINCT day AS d FROM acks_moved
      UNION SELECT to_date(right(c.relname, 8), 'YYYYMMDD') FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
            WHERE i.inhparent = 'payloads'::regclass AND c.relname ~ '^payloads_[0-9]{8}$') days;
INSERT INTO payload_acks (server_id, sha256, ack_id, received_at, day)
SELECT server_id, sha256, ack_id, received_at, day FROM acks_moved ON CONFLICT DO NOTHING;
DROP TABLE payload_acks_unpartitioned;

-- When a command's answer arrived: as before, with the acknowledgements'
-- days from the day before the delivery's on (an acknowledgement's day is
-- at most a day before its arrival's), which their key starts with.
CREATE OR REPLACE FUNCTION command_answered_at(sid text, word text, delivered timestamptz) RETURNS timestamptz
LANGUAGE sql STABLE AS $$
  SELECT CASE
    WHEN delivered IS NULL OR word = 'suspend' THEN NULL
    WHEN word = 'profile' THEN
      (SELECT min(received_at) FROM pg_profiles WHERE server_id = sid AND received_at >= delivered)
    WHEN word = 'reregister' THEN
      (SELECT registered_at FROM servers WHERE server_id = sid AND registered_at >= delivered)
    ELSE
      (SELECT min(received_at) FROM payload_acks
       WHERE server_id = sid AND day >= (delivered AT TIME ZONE 'UTC')::date - 1 AND received_at >= delivered)
  END
$$;

-- Payloads out of line again (storage EXTENDED, still lz4): kept in its row,
-- a payload of 4 to 8 KB compressed filled a page of 8 KB alone, up to half
-- of it left empty; out of line its chunks of 2 KB fill the pages of the
-- TOAST table, for a few dozen bytes of chunk headers and index entries.
-- Day partitions made from now on take it from the parent; rows already
-- written stay as they were.
DO $$
DECLARE
  rel regclass;
BEGIN
  FOR rel IN SELECT 'payloads'::regclass
             UNION ALL SELECT i.inhrelid::regclass FROM pg_inherits i WHERE i.inhparent = 'payloads'::regclass LOOP
    EXECUTE format('ALTER TABLE %s ALTER COLUMN payload SET STORAGE EXTENDED', rel);
  END LOOP;
END $$;
