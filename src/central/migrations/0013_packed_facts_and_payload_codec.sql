-- Text facts: one row per server and hour instead of one per change. A
-- host whose texts change on every run (the lines of blocked queries keyed
-- by process, a server's uptime) wrote a row of some 150 bytes and an index
-- entry per change, about as much per upload as its samples. An hour's row
-- holds its changes in four arrays, one entry per change in the order they
-- were collected, compressed together (lz4 where the server has it): the
-- metric names and keys repeat from change to change and take almost
-- nothing. `text_facts` stays what readers know, a view with a row per
-- change.
CREATE TABLE text_facts_by_hour (
  server_id  text NOT NULL,
  hour       timestamptz NOT NULL,  -- the hour the payloads arrived in
  metrics    text[] NOT NULL,
  ts         float8[] NOT NULL,     -- collection times (Unix s)
  keys       text[] NOT NULL,
  vals       text[] NOT NULL,
  PRIMARY KEY (server_id, hour),
  CHECK (cardinality(metrics) = cardinality(ts) AND cardinality(ts) = cardinality(keys)
         AND cardinality(keys) = cardinality(vals))
) PARTITION BY RANGE (hour);
DO $$
DECLARE
  day date;
BEGIN
  IF EXISTS (SELECT 1 FROM pg_settings WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)) THEN
    ALTER TABLE text_facts_by_hour ALTER COLUMN metrics SET COMPRESSION lz4;
    ALTER TABLE text_facts_by_hour ALTER COLUMN ts SET COMPRESSION lz4;
    ALTER TABLE text_facts_by_hour ALTER COLUMN keys SET COMPRESSION lz4;
    ALTER TABLE text_facts_by_hour ALTER COLUMN vals SET COMPRESSION lz4;
  END IF;
  FOR day IN SELECT to_date(right(c.relname, 8), 'YYYYMMDD')
             FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
             WHERE i.inhparent = 'text_facts'::regclass AND c.relname ~ '_[0-9]{8}$' LOOP
    EXECUTE format('CREATE TABLE %I PARTITION OF text_facts_by_hour FOR VALUES FROM (%L) TO (%L)',
                   'text_facts_by_hour_' || to_char(day, 'YYYYMMDD'),
                   day::timestamp AT TIME ZONE 'UTC', (day + 1)::timestamp AT TIME ZONE 'UTC');
  END LOOP;
END $$;

-- The rows of each server's hour, in the order they were collected.
INSERT INTO text_facts_by_hour (server_id, hour, metrics, ts, keys, vals)
SELECT server_id, hour, array_agg(metric ORDER BY ts, metric, key), array_agg(ts ORDER BY ts, metric, key),
       array_agg(key ORDER BY ts, metric, key), array_agg(value ORDER BY ts, metric, key)
FROM text_facts GROUP BY server_id, hour;
DROP TABLE text_facts;

CREATE VIEW text_facts AS
SELECT f.server_id, u.metric, f.hour, u.ts, u.key, u.value
FROM text_facts_by_hour f CROSS JOIN LATERAL unnest(f.metrics, f.ts, f.keys, f.vals) AS u(metric, ts, key, value);

-- The day partitions of the samples and the text facts, made and dropped
-- with the payloads'.
CREATE OR REPLACE FUNCTION samples_ensure_partition(day date) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  t text;
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('samples_partitions'));
  FOREACH t IN ARRAY ARRAY['samples', 'text_facts_by_hour'] LOOP
    IF to_regclass(t || '_' || to_char(day, 'YYYYMMDD')) IS NULL THEN
      EXECUTE format('CREATE TABLE %I PARTITION OF %I FOR VALUES FROM (%L) TO (%L)',
                     t || '_' || to_char(day, 'YYYYMMDD'), t,
                     day::timestamp AT TIME ZONE 'UTC', (day + 1)::timestamp AT TIME ZONE 'UTC');
    END IF;
  END LOOP;
END $$;

-- Payloads compressed by the service, as a zstd frame: the agent sends each
-- payload as one zstd frame at its best level inside the envelope, and that
-- frame, whose content the ingest has just read and checked, is stored as
-- it came (3.1 kB for a payload of 7.7 kB that lz4 made 4.6 kB, for no
-- compression work in the service). `codec` tells how `payload` holds
-- the text: 'raw' the text itself (every row written before, and a payload
-- whose frame would not be smaller), 'zstd' one zstd frame of it, whose
-- content is `original_size` bytes. PostgreSQL no longer compresses the
-- column (storage EXTERNAL): a frame does not shrink again. A row of up to
-- half a page stays whole in its page (toast_tuple_target, set on each day
-- partition): two fill a page, where a frame of 3 kB out of line in two
-- TOAST chunks of 2 kB and 1 kB left as much empty, and paid for the
-- chunks' headers and index entries; a larger one goes out of line, where
-- one row would hold a page alone. Rows already written keep the form
-- they were written in.
ALTER TABLE payloads ADD COLUMN codec text NOT NULL DEFAULT 'raw' CHECK (codec IN ('raw', 'zstd'));
-- The header's collection stamp on the host's clock, as the ingest read it
-- (NULL when unreadable, and for rows written before, whose header is in
-- their raw text): what reads the collection time of a compressed payload.
ALTER TABLE payloads ADD COLUMN stamp timestamp;
DO $$
DECLARE
  rel regclass;
BEGIN
  FOR rel IN SELECT 'payloads'::regclass
             UNION ALL SELECT i.inhrelid::regclass FROM pg_inherits i WHERE i.inhparent = 'payloads'::regclass LOOP
    EXECUTE format('ALTER TABLE %s ALTER COLUMN payload SET STORAGE EXTERNAL', rel);
    IF rel <> 'payloads'::regclass THEN
      EXECUTE format('ALTER TABLE %s SET (toast_tuple_target = 4080)', rel);
    END IF;
  END LOOP;
END $$;

-- The partitions of one UTC day, payloads and acknowledgements, made when
-- missing (as before, a payloads partition now with its rows' target).
CREATE OR REPLACE FUNCTION payloads_ensure_partition(day date) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  part text := 'payloads_' || to_char(day, 'YYYYMMDD');
  acks text := 'payload_acks_' || to_char(day, 'YYYYMMDD');
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('payloads_partitions'));
  IF to_regclass(part) IS NULL THEN
    EXECUTE format('CREATE TABLE %I PARTITION OF payloads FOR VALUES FROM (%L) TO (%L) WITH (toast_tuple_target = 4080)',
                   part, day::timestamp AT TIME ZONE 'UTC', (day + 1)::timestamp AT TIME ZONE 'UTC');
  END IF;
  IF to_regclass(acks) IS NULL THEN
    EXECUTE format('CREATE TABLE %I PARTITION OF payload_acks FOR VALUES FROM (%L) TO (%L)', acks, day, day + 1);
  END IF;
END $$;

-- The collection time of a stored payload (the text's header stamp read in
-- the server's time zone, never after its arrival; the arrival when the
-- stamp is unreadable), whatever its codec: from a row's columns, and from
-- a row for psql (payload_collected_at(p, s.timezone)).
CREATE FUNCTION payload_collected_at(stamp timestamp, codec text, payload bytea, zone text, received timestamptz)
RETURNS timestamptz
LANGUAGE sql STABLE AS $$
  SELECT CASE
    WHEN stamp IS NOT NULL THEN least(stamp AT TIME ZONE zone, received)
    WHEN codec = 'raw' THEN payload_collected_at(payload, zone, received)
    ELSE received
  END
$$;
CREATE FUNCTION payload_collected_at(p payloads, zone text) RETURNS timestamptz
LANGUAGE sql STABLE AS $$
  SELECT payload_collected_at(p.stamp, p.codec, p.payload, zone, p.received_at)
$$;

-- payload_values() splits a payload's text; the view gives it the payloads
-- stored as text. A compressed one is read through the service (its
-- download on the server page), which gives its exact bytes.
CREATE OR REPLACE VIEW payload_metric_values AS
SELECT p.server_id, p.received_at, p.frequency, v.block, v.metric, v.value, v.seconds, v.failed
FROM payloads p CROSS JOIN LATERAL payload_values(p.payload) v
WHERE p.codec = 'raw';
