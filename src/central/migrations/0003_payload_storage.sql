-- How a stored payload is kept. The ingest writes one payload of several
-- kilobytes per upload, and under a fleet's load pglz took about a seventh
-- of the database's CPU and each payload went out of line into TOAST
-- chunks, three more rows and index entries per upload:
--   * lz4 where the server was built with it, several times faster;
--   * storage MAIN: compressed and kept in the row (about 4 KB for a
--     typical payload), out of line only when it cannot fit in a page.
-- Day partitions made from now on take both from the parent; rows already
-- written keep how they were written, and read back the same.
DO $$
DECLARE
  lz4 boolean := EXISTS (SELECT 1 FROM pg_settings
                         WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals));
  rel regclass;
BEGIN
  FOR rel IN SELECT 'payloads'::regclass
             UNION ALL SELECT i.inhrelid::regclass FROM pg_inherits i WHERE i.inhparent = 'payloads'::regclass LOOP
    EXECUTE format('ALTER TABLE %s ALTER COLUMN payload SET STORAGE MAIN', rel);
    IF lz4 THEN
      EXECUTE format('ALTER TABLE %s ALTER COLUMN payload SET COMPRESSION lz4', rel);
    END IF;
  END LOOP;
END $$;
