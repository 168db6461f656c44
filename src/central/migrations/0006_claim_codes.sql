-- A server's claim code, like its tokens, is kept only as the SHA-256 digest
-- (lower-case hex) of its text: claiming compares the digest of the code a
-- person types, and a copy of the database gives no codes away.
ALTER TABLE servers ADD COLUMN claim_code_digest text;
UPDATE servers SET claim_code_digest = encode(sha256(convert_to(short_code, 'UTF8')), 'hex');
ALTER TABLE servers ALTER COLUMN claim_code_digest SET NOT NULL;
ALTER TABLE servers DROP COLUMN short_code;
