-- Stored payloads are compressed with lz4 where the server was built with
-- it: the ingest writes one payload of several kilobytes per upload, and
-- pglz took about a seventh of the database's CPU under a fleet's load.
-- Day partitions made from now on take the setting from the parent; rows
-- already written keep the compression they were written with, and read
-- back the same either way.
DO $$
DECLARE
  part record;
BEGIN
  IF EXISTS (SELECT 1 FROM pg_settings WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)) THEN
    ALTER TABLE payloads ALTER COLUMN payload SET COMPRESSION lz4;
    FOR part IN SELECT i.inhrelid::regclass AS name FROM pg_inherits i WHERE i.inhparent = 'payloads'::regclass LOOP
      EXECUTE format('ALTER TABLE %s ALTER COLUMN payload SET COMPRESSION lz4', part.name);
    END LOOP;
  END IF;
END $$;
