-- Sign-in for the pages: a tenant's password (scrypt, with its salt and
-- parameters in the stored text) and its sessions. A session is kept only as
-- the SHA-256 digest of the cookie's value, next to the token its forms carry.
ALTER TABLE tenants ADD COLUMN password_hash text;

CREATE TABLE tenant_sessions (
  tenant_email    text NOT NULL REFERENCES tenants (email) ON DELETE CASCADE,
  session_digest  text NOT NULL,
  csrf_token      text NOT NULL,
  created_at      timestamptz NOT NULL DEFAULT now(),
  expires_at      timestamptz NOT NULL,
  PRIMARY KEY (tenant_email, session_digest)
);
CREATE UNIQUE INDEX tenant_sessions_by_digest ON tenant_sessions (session_digest);
