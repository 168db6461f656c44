-- What a tenant calls its servers, and what the fleet page searches, filters
-- and sorts by in the database.
--
-- An alias ('' when none) and tags (lower case, see the server page's form)
-- per server, set by its tenant.
ALTER TABLE servers ADD COLUMN alias text NOT NULL DEFAULT '';
ALTER TABLE servers ADD COLUMN tags text[] NOT NULL DEFAULT '{}';

-- A tenant's fleet, and its servers of one host name (told apart on the
-- page by alias or identifier).
CREATE INDEX servers_by_tenant ON servers (tenant_email, hostname) WHERE removed_at IS NULL;
-- The tag filter.
CREATE INDEX servers_by_tag ON servers USING gin (tags) WHERE removed_at IS NULL;
-- The claim page finds the server by the code typed alone.
CREATE INDEX servers_by_claim_code ON servers (claim_code_digest) WHERE removed_at IS NULL;
