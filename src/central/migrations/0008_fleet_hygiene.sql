-- What keeps the fleet and the database clean of what nobody wants.
--
-- A server a tenant removed from its fleet: its tokens are revoked, it is
-- nobody's and no one can claim it again; the upkeep deletes it with all its
-- data after orphan_days, as it does a server never claimed.
ALTER TABLE servers ADD COLUMN removed_at timestamptz;
-- The upkeep's sweep looks for the servers nobody holds, oldest first.
CREATE INDEX servers_unclaimed ON servers (registered_at) WHERE tenant_email IS NULL;

-- The envelope key every instance on this database must share, as an
-- HMAC-SHA256 of a fixed label under the key (never the passphrase or the
-- key): an instance started with another passphrase would refuse every
-- upload, so it refuses to start instead.
CREATE TABLE envelope_key_check (
  one          boolean PRIMARY KEY DEFAULT true CHECK (one),
  key_check    text NOT NULL,
  recorded_at  timestamptz NOT NULL DEFAULT now()
);

-- Expired day partitions are dropped by the upkeep one at a time, each
-- giving up at once when a reader holds the table (see maintainPartitions):
-- a drop that waited for its lock would hold every upload queued behind it.
DROP FUNCTION payloads_drop_old_partitions(integer);
DROP FUNCTION samples_drop_old_partitions(integer);
