-- Servers, their tokens, tenants, payloads, commands and PostgreSQL profiles.
-- Every table that holds a server's data carries server_id in its primary key,
-- so the schema can be spread by server_id over a distributed PostgreSQL.

CREATE TABLE tenants (
  email       text PRIMARY KEY,          -- lower case
  created_at  timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE servers (
  server_id       text PRIMARY KEY,
  region          text NOT NULL,
  hostname        text NOT NULL,
  ip_address      text NOT NULL,
  os              text NOT NULL,
  pg_version      text NOT NULL,
  fingerprint     text NOT NULL,
  machine_id      text NOT NULL,
  short_code      text NOT NULL,
  system_profile  text NOT NULL,         -- JSON object as received
  tenant_email    text REFERENCES tenants (email),  -- NULL: orphan
  registered_at   timestamptz NOT NULL DEFAULT now(),
  claimed_at      timestamptz
);

-- Tokens are kept only as SHA-256 digests of the form the agent presents.
CREATE TABLE server_tokens (
  token_digest  text NOT NULL,
  server_id     text NOT NULL REFERENCES servers (server_id) ON DELETE CASCADE,
  kind          text NOT NULL CHECK (kind IN ('main', 'back')),
  issued_at     timestamptz NOT NULL DEFAULT now(),
  revoked_at    timestamptz,
  PRIMARY KEY (server_id, token_digest)
);
CREATE UNIQUE INDEX server_tokens_by_digest ON server_tokens (token_digest);

-- One row per distinct payload of a server: the acknowledgement that a
-- repeated upload gets again. Not partitioned, so the key needs no date.
CREATE TABLE payload_acks (
  server_id    text NOT NULL,
  sha256       text NOT NULL,
  ack_id       text NOT NULL,
  received_at  timestamptz NOT NULL,
  PRIMARY KEY (server_id, sha256)
);
CREATE INDEX payload_acks_by_time ON payload_acks (server_id, received_at);

-- Payloads kept whole (exact bytes), one partition per UTC day.
CREATE TABLE payloads (
  server_id      text NOT NULL,
  received_at    timestamptz NOT NULL,
  sha256         text NOT NULL,
  ack_id         text NOT NULL,
  frequency      text NOT NULL,
  collector_id   text NOT NULL,
  original_size  integer NOT NULL,
  payload        bytea NOT NULL,
  PRIMARY KEY (server_id, received_at, sha256)
) PARTITION BY RANGE (received_at);

CREATE TABLE commands (
  server_id     text NOT NULL REFERENCES servers (server_id) ON DELETE CASCADE,
  command_id    bigint GENERATED ALWAYS AS IDENTITY,
  word          text NOT NULL,
  queued_at     timestamptz NOT NULL DEFAULT now(),
  delivered_at  timestamptz,
  PRIMARY KEY (server_id, command_id)
);

CREATE TABLE pg_profiles (
  server_id    text NOT NULL REFERENCES servers (server_id) ON DELETE CASCADE,
  profile_id   bigint GENERATED ALWAYS AS IDENTITY,
  received_at  timestamptz NOT NULL DEFAULT now(),
  profile      text NOT NULL,  -- the "pg_profile" object as received
  PRIMARY KEY (server_id, profile_id)
);

-- The partition of one UTC day, created when missing. Several service
-- instances may ask at once: an advisory lock makes them take turns.
CREATE FUNCTION payloads_ensure_partition(day date) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  part text := 'payloads_' || to_char(day, 'YYYYMMDD');
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('payloads_partitions'));
  IF to_regclass(part) IS NULL THEN
    EXECUTE format('CREATE TABLE %I PARTITION OF payloads FOR VALUES FROM (%L) TO (%L)',
                   part, day::timestamp AT TIME ZONE 'UTC', (day + 1)::timestamp AT TIME ZONE 'UTC');
  END IF;
END $$;

-- Drops the day partitions older than `keep_days` days (and the
-- acknowledgements of their payloads); returns how many were dropped.
CREATE FUNCTION payloads_drop_old_partitions(keep_days integer) RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
  cutoff date := (now() AT TIME ZONE 'UTC')::date - keep_days;
  part record;
  dropped integer := 0;
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('payloads_partitions'));
  FOR part IN
    SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
    WHERE i.inhparent = 'payloads'::regclass AND c.relname ~ '^payloads_[0-9]{8}$'
      AND to_date(substr(c.relname, 10), 'YYYYMMDD') < cutoff
  LOOP
    EXECUTE format('DROP TABLE %I', part.relname);
    dropped := dropped + 1;
  END LOOP;
  DELETE FROM payload_acks WHERE received_at < cutoff::timestamp AT TIME ZONE 'UTC';
  RETURN dropped;
END $$;

-- The value blocks of a stored payload, one row per value line, split on
-- read (cheaper at ingest than a row per value). A line ending in a
-- "%.3f" field stands alone unless the next line is a bare duration or
-- carries the same metric name. block counts from 1; a block without value
-- lines has a NULL metric.
CREATE FUNCTION payload_values(payload bytea)
RETURNS TABLE (block integer, metric text, value text, seconds numeric, failed boolean)
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  secs_re constant text := '^[0-9]+\.[0-9]{3}$';
  lines text[];
  last_body integer;
  i integer := 2;
  b integer := 0;
  line text;
  nxt text;
  name text;
  tail text;
  pending text[] := '{}';
  pname text;
BEGIN
  BEGIN
    lines := string_to_array(convert_from(payload, 'UTF8'), E'\n');
  EXCEPTION WHEN others THEN
    lines := string_to_array(encode(payload, 'escape'), E'\n');
  END;
  last_body := coalesce(array_length(lines, 1), 0) - 2;
  WHILE i <= last_body LOOP
    line := lines[i];
    IF line ~ secs_re THEN
      b := b + 1;
      IF cardinality(pending) = 0 THEN
        block := b; metric := NULL; value := NULL; seconds := line::numeric; failed := false;
        RETURN NEXT;
      ELSE
        pname := split_part(pending[1], '|', 1);
        FOREACH nxt IN ARRAY pending LOOP
          block := b; metric := pname; value := substr(nxt, length(pname) + 2);
          seconds := line::numeric; failed := false;
          RETURN NEXT;
        END LOOP;
      END IF;
      pending := '{}';
    ELSE
      name := split_part(line, '|', 1);
      tail := regexp_replace(line, '^.*\|', '');
      nxt := CASE WHEN i < last_body THEN lines[i + 1] END;
      IF cardinality(pending) = 0 AND position('|' IN substr(line, length(name) + 2)) > 0
         AND tail ~ secs_re
         AND (nxt IS NULL OR (nxt !~ secs_re AND split_part(nxt, '|', 1) <> name)) THEN
        b := b + 1;
        block := b; metric := name;
        value := substr(line, length(name) + 2, length(line) - length(name) - length(tail) - 2);
        seconds := tail::numeric; failed := value = 'ERROR';
        RETURN NEXT;
      ELSE
        pending := pending || line;
      END IF;
    END IF;
    i := i + 1;
  END LOOP;
END $$;

-- Every value line of every stored payload, for per-metric reading:
--   SELECT * FROM payload_metric_values WHERE server_id = $1 AND metric = 'CPU_USAGE'
--     AND received_at > now() - interval '1 day';
CREATE VIEW payload_metric_values AS
SELECT p.server_id, p.received_at, p.frequency, v.block, v.metric, v.value, v.seconds, v.failed
FROM payloads p CROSS JOIN LATERAL payload_values(p.payload) v;
