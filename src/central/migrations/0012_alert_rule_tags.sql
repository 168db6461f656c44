-- A tenant rule may be scoped to the servers that carry a tag when it is
-- judged, in place of one server: a tag added or removed on the server page
-- moves the server into or out of the rule without editing the rule.
ALTER TABLE alert_rules ADD COLUMN tag text;  -- NULL: no tag scope
ALTER TABLE alert_rules ADD CONSTRAINT alert_rules_one_scope CHECK (server_id IS NULL OR tag IS NULL);
