/*
 * Turns each operation on servers, tokens, tenants, payloads and commands into SQL on the caller's
 * Db, and hands back plain values or the database's error. Tokens are written and looked up by
 * digest: registerServer stores them through issueTokens, and findToken, storePayload and
 * lookUpForHealth match a presented token through the same digestOf. The functions keep no state
 * between calls, so steps that belong together share one transaction or one statement.
 * Registration and payload storage read db.lastSqlState() right after a failure to tell a case
 * worth retrying from a final error.
 */
#include "central/store.h"

#include <openssl/rand.h>

#include "base/crypto.h"
#include "base/text.h"
#include "protocol/wire.h"

namespace {

constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Leaves out I, O, 0 and 1, which are easily misread. The 32 characters left give 5 bits each, so
// a code of 8 has 40 random bits.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kIdAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// SQLSTATE of a unique violation and of a row with no partition for it.
constexpr const char* kUniqueViolation = "23505";
constexpr const char* kNoPartition = "23514";

std::string digestOf(const std::string& token) { return sha256Hex(token).value_or(""); }

// Stores both forms an agent may present: the token, and for a token of 64
// bytes or more its shortened transmitted form.
Status insertToken(Db& db, const std::string& server_id, const std::string& token, const char* kind) {
  // A 43-character token is stored once, because the loop ends after a form shorter than 64 bytes.
  // From 64 bytes on, a second row holds the digest of the shortened form, so a single lookup by
  // digest matches whichever form is presented.
  for (const std::string& form : {token, compressTokenForTransmission(token)}) {
    auto r = db.exec(
        "INSERT INTO server_tokens (token_digest, server_id, kind) VALUES ($1, $2, $3)"
        " ON CONFLICT DO NOTHING",
        {digestOf(form), server_id, kind});
    if (!r) return std::unexpected(r.error());
    if (form.size() < 64) break;
  }
  return {};
}

// Draws both tokens into `out` and stores their digests. The table cannot give the plain texts
// back, so `out` has to reach the agent. Both callers have written the server's row earlier in the
// same transaction.
Status issueTokens(Db& db, const std::string& server_id, RegisterResult& out) {
  // 43 characters: 256 random bits, under the 64 bytes at which agents
  // start shortening tokens.
  out.token_main = randomText(43, kTokenAlphabet);
  out.token_back = randomText(43, kTokenAlphabet);
  if (auto s = insertToken(db, server_id, out.token_main, "main"); !s) return s;
  return insertToken(db, server_id, out.token_back, "back");
}

}  // namespace

// `alphabet` must hold 1 to 256 characters: an empty one would divide by zero, and a longer one
// would make `limit` 0 and the loop endless. With the 36 of kIdAlphabet, 256 % 36 is 4 and `limit`
// is 252. Bytes 252 to 255 are dropped, since they would give the first four characters eight byte
// values each against seven for the others.
std::string randomText(size_t n, std::string_view alphabet) {
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  // Rejection sampling keeps every character equally likely.
  size_t limit = 256 - 256 % alphabet.size();
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) return "";
    for (unsigned char b : buf) {
      // The size test discards what is left of the buffer once the text is complete. When
      // rejections leave it short, the outer loop draws another 64 bytes.
      if (b < limit && out.size() < n) out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

Result<std::optional<TokenOwner>> findToken(Db& db, const std::string& presented) {
  // The lookup compares SHA-256 digests, never the token itself: how long a
  // comparison takes can at most tell a caller about the digest of its own
  // guess, which says nothing about any stored token.
  auto r = db.exec(
      "SELECT server_id, kind, revoked_at IS NOT NULL FROM server_tokens WHERE token_digest = $1",
      {digestOf(presented)});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<TokenOwner>();
  // A revoked token is still returned, with its flag set, so the caller must test `revoked` and
  // not just whether an owner came back. PostgreSQL writes a true boolean as "t".
  return std::optional<TokenOwner>(TokenOwner{r->text(0, 0), r->text(0, 1), r->text(0, 2) == "t"});
}

Result<bool> serverKnown(Db& db, const std::string& server_id) {
  auto r = db.exec("SELECT 1 FROM servers WHERE server_id = $1", {server_id});
  if (!r) return std::unexpected(r.error());
  return !r->empty();
}

Result<RegisterResult> registerServer(Db& db, const RegisterRequest& req, const std::string& region,
                                      const std::string& prefix) {
  RegisterResult out;
  out.status = "orphan";
  // With `replace`, bytes that are not valid UTF-8 become the replacement character; the default
  // handler would throw on them.
  std::string profile = req.system_profile.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (int attempt = 0; attempt < 3; ++attempt) {
    out.short_code = randomText(8, kCodeAlphabet);
    Status s = db.transaction([&]() -> Status {
      // The UPDATE finds a row only when identifier and fingerprint both match. A known identifier
      // with another fingerprint falls through to the insert below and gets a new identifier. On a
      // match the tenant and claim time are cleared, which makes the server an orphan again; its
      // region stays as it was.
      if (!req.server_id_ext.empty()) {
        auto known = db.exec(
            "UPDATE servers SET hostname = $2, ip_address = $3, os = $4, pg_version = $5,"
            " machine_id = $6, system_profile = $7, short_code = $8, tenant_email = NULL,"
            " claimed_at = NULL, registered_at = now()"
            " WHERE server_id = $1 AND fingerprint = $9 RETURNING server_id",
            {req.server_id_ext, req.hostname, req.ip_address, req.os, req.pg_version,
             req.machine_id, profile, out.short_code, req.fingerprint});
        if (!known) return std::unexpected(known.error());
        if (!known->empty()) {
          out.server_id_ext = req.server_id_ext;
          // Must run before issueTokens: it revokes whatever live tokens the server has, so
          // afterwards it would take the new ones too.
          auto revoked = db.exec(
              "UPDATE server_tokens SET revoked_at = now() WHERE server_id = $1 AND revoked_at IS NULL",
              {out.server_id_ext});
          if (!revoked) return std::unexpected(revoked.error());
          return issueTokens(db, out.server_id_ext, out);
        }
      }
      // Drawn inside the attempt, like the short code, so that a retry after a clash does not
      // repeat the value that clashed.
      out.server_id_ext = prefix + randomText(12, kIdAlphabet);
      auto added = db.exec(
          "INSERT INTO servers (server_id, region, hostname, ip_address, os, pg_version,"
          " fingerprint, machine_id, short_code, system_profile)"
          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
          {out.server_id_ext, region, req.hostname, req.ip_address, req.os, req.pg_version,
           req.fingerprint, req.machine_id, out.short_code, profile});
      if (!added) return std::unexpected(added.error());
      return issueTokens(db, out.server_id_ext, out);
    });
    if (s) {
      out.claim_url = std::string(kServerPagePath) + out.server_id_ext;
      return out;
    }
    // A clash of random identifiers or tokens: draw again.
    if (db.lastSqlState() != kUniqueViolation) return std::unexpected(s.error());
  }
  return fail("registration: identifiers kept clashing");
}

// The outcome is told by the fields: no owner for an unknown token, an owner without `ack_id` for
// a revoked one, a fresh `ack_id` for a new payload, and the first upload's `ack_id` with
// `duplicate` set for a repeat. The second attempt only follows the making of a missing partition.
Result<StoredPayload> storePayload(Db& db, const std::string& presented, const PayloadRecord& p) {
  StoredPayload out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.ack_id = "ack_" + randomText(20, kIdAlphabet);
    // One statement, committed when it returns: the token's owner, and when
    // the token is live the acknowledgement row, which decides: the payload
    // is written only when that row is new. A concurrent upload of the same
    // payload waits on the row and writes nothing. An upload costs a round
    // trip less than looking the token up first.
    auto stored = db.exec(
        "WITH owner AS ("
        " SELECT server_id, kind, revoked_at IS NOT NULL AS revoked FROM server_tokens WHERE token_digest = $1),"
        " ack AS ("
        " INSERT INTO payload_acks (server_id, sha256, ack_id, received_at)"
        " SELECT server_id, $2, $3, now() FROM owner WHERE NOT revoked"
        " ON CONFLICT DO NOTHING RETURNING server_id, ack_id, received_at),"
        " stored AS ("
        " INSERT INTO payloads (server_id, received_at, sha256, ack_id, frequency, collector_id,"
        " original_size, payload)"
        " SELECT server_id, received_at, $2, ack_id, $4, $5, $6, $7 FROM ack RETURNING ack_id)"
        " SELECT server_id, kind, revoked, coalesce((SELECT ack_id FROM stored), '') FROM owner",
        {digestOf(presented), p.sha256, out.ack_id, p.frequency, p.collector_id, std::to_string(p.text->size()),
         SqlParam::bytes(*p.text)});
    if (stored) {
      if (stored->empty()) return StoredPayload{};
      out.owner = TokenOwner{stored->text(0, 0), stored->text(0, 1), stored->text(0, 2) == "t"};
      if (out.owner->revoked) return StoredPayload{out.owner, "", false};
      // Text in this column means the payload row was written with this attempt's ack_id, which
      // `out` already holds. It is empty when the acknowledgement row existed before.
      if (!stored->text(0, 3).empty()) return out;
      // This has to be a separate statement: one that waited on a concurrent upload still reads
      // from its earlier snapshot and would not see the row that upload committed.
      auto first = db.exec("SELECT ack_id FROM payload_acks WHERE server_id = $1 AND sha256 = $2",
                           {out.owner->server_id, p.sha256});
      if (!first) return std::unexpected(first.error());
      if (first->empty()) return fail("acknowledgement vanished");
      out.ack_id = first->text(0, 0);
      out.duplicate = true;
      return out;
    }
    // Only a missing partition is worth another try, and only once; a second miss returns the
    // database's error.
    if (db.lastSqlState() != kNoPartition || attempt > 0) return std::unexpected(stored.error());
    // The day turned before the hourly upkeep made its partition.
    auto made = db.exec("SELECT payloads_ensure_partition((now() AT TIME ZONE 'UTC')::date)");
    if (!made) return std::unexpected(made.error());
  }
  return fail("payload not stored");
}

// For a revoked token the inner SELECT gives NULL, which equals no server, so the command stays
// queued while the owner is still reported. SKIP LOCKED makes a concurrent check pass over a
// command another one is taking and pick the next, or none, without waiting.
Result<HealthLookup> lookUpForHealth(Db& db, const std::string& presented) {
  // The token's owner and its command in one statement: a command is taken
  // only for a token that is not revoked, and at most one row comes back
  // (digests are unique).
  auto r = db.exec(
      "WITH owner AS ("
      " SELECT server_id, kind, revoked_at IS NOT NULL AS revoked FROM server_tokens"
      " WHERE token_digest = $1),"
      " taken AS ("
      " UPDATE commands SET delivered_at = now() WHERE (server_id, command_id) = ("
      "  SELECT server_id, command_id FROM commands"
      "  WHERE server_id = (SELECT server_id FROM owner WHERE NOT revoked) AND delivered_at IS NULL"
      "  ORDER BY command_id LIMIT 1 FOR UPDATE SKIP LOCKED)"
      " RETURNING word)"
      " SELECT server_id, kind, revoked, coalesce((SELECT word FROM taken), '') FROM owner",
      {digestOf(presented)});
  if (!r) return std::unexpected(r.error());
  HealthLookup out;
  if (r->empty()) return out;
  out.owner = TokenOwner{r->text(0, 0), r->text(0, 1), r->text(0, 2) == "t"};
  out.cmd = r->text(0, 3);
  return out;
}

// The INSERT takes its row from `servers`, so an unknown server inserts nothing and shows up as an
// empty RETURNING set.
Status queueCommand(Db& db, const std::string& server_id, const std::string& word) {
  auto r = db.exec(
      "INSERT INTO commands (server_id, word) SELECT server_id, $2 FROM servers WHERE server_id = $1"
      " RETURNING command_id",
      {server_id, word});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return fail("no server " + server_id);
  return {};
}

// The address is trimmed and lower-cased exactly as in associateServer; if the two differed, a
// stored tenant could not be found when claiming.
Status addTenant(Db& db, const std::string& email) {
  auto r = db.exec("INSERT INTO tenants (email) VALUES ($1) ON CONFLICT DO NOTHING",
                   {toLower(trimSpace(email))});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The join needs both rows, so the result is also false when the server is unknown.
Result<bool> associateServer(Db& db, const std::string& server_id, const std::string& email) {
  auto r = db.exec(
      "UPDATE servers SET tenant_email = t.email, claimed_at = now() FROM tenants t"
      " WHERE servers.server_id = $1 AND t.email = $2 RETURNING servers.server_id",
      {server_id, toLower(trimSpace(email))});
  if (!r) return std::unexpected(r.error());
  return !r->empty();
}

Status storeProfile(Db& db, const std::string& server_id, const std::string& profile) {
  auto r = db.exec("INSERT INTO pg_profiles (server_id, profile) VALUES ($1, $2)", {server_id, profile});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<ServerRow>> listServers(Db& db) {
  auto r = db.exec(
      "SELECT s.server_id, s.hostname, s.region, coalesce(s.tenant_email, 'orphan'),"
      " coalesce(to_char((SELECT max(a.received_at) FROM payload_acks a"
      "   WHERE a.server_id = s.server_id) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '-')"
      " FROM servers s ORDER BY s.server_id");
  if (!r) return std::unexpected(r.error());
  std::vector<ServerRow> rows;
  for (int i = 0; i < r->size(); ++i) {
    rows.push_back({r->text(i, 0), r->text(i, 1), r->text(i, 2), r->text(i, 3), r->text(i, 4)});
  }
  return rows;
}

// The lateral join yields no row for a server without payloads, so such a server is absent from
// the result.
Result<std::vector<LatestPayload>> latestPayloads(Db& db) {
  auto r = db.exec(
      "SELECT s.server_id, s.hostname, extract(epoch FROM p.received_at)::float8::text,"
      " encode(p.payload, 'hex')"
      " FROM servers s CROSS JOIN LATERAL (SELECT received_at, payload FROM payloads"
      "   WHERE server_id = s.server_id ORDER BY received_at DESC LIMIT 1) p"
      " ORDER BY s.server_id");
  if (!r) return std::unexpected(r.error());
  std::vector<LatestPayload> rows;
  for (int i = 0; i < r->size(); ++i) {
    std::string hex = r->text(i, 3), text;
    text.reserve(hex.size() / 2);
    // The payload travels as hex, which keeps its bytes intact in a text column. Each pair of
    // digits becomes one byte: "4a6f" gives 74 and 111, the text "Jo".
    for (size_t k = 0; k + 1 < hex.size(); k += 2) text.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    rows.push_back({r->text(i, 0), r->text(i, 1), std::strtod(r->text(i, 2).c_str(), nullptr), std::move(text)});
  }
  return rows;
}
