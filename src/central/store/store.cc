#include "central/store/store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "central/store/latest_sql.h"
#include "central/store/payload_codec.h"
#include "central/store/secrets.h"
#include "protocol/wire.h"

namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kIdAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// SQLSTATE of a unique violation and of a row with no partition for it.
constexpr const char* kUniqueViolation = "23505";
constexpr const char* kNoPartition = "23514";

// A PostgreSQL array literal of texts: each element quoted, with its
// quotes and backslashes escaped, so any text reads back unchanged.
std::string sqlTextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Stores both forms an agent may present: the token, and for a token of 64
// bytes or more its shortened transmitted form.
Status insertToken(Db& db, const std::string& server_id, const std::string& token, const char* kind) {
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

Status issueTokens(Db& db, const std::string& server_id, RegisterResult& out) {
  // 43 characters: 256 random bits, under the 64 bytes at which agents
  // start shortening tokens.
  out.token_main = randomText(43, kTokenAlphabet);
  out.token_back = randomText(43, kTokenAlphabet);
  if (auto s = insertToken(db, server_id, out.token_main, "main"); !s) return s;
  return insertToken(db, server_id, out.token_back, "back");
}

// The merge of a payload's newest values into its server's rows, as CTEs
// after one named `ack` that gives the server_id and received_at of the
// payload; $4 is its frequency and $8 to $21 its LatestUpdate.
//
// A server's row (`server_latest`) holds what is small: each frequency's
// newest run, the failures (under "!", kept until a later success of the
// metric clears them) and the key figures, merged. The metrics' value
// lines, most of the bytes, live in one row per server and frequency
// (`latest_lines`), overwritten by each run of that frequency: nothing old
// is read, parsed or merged to write them. The lines of a metric that
// failed in this run are kept beside them (`kept`), taken from the row
// being overwritten only when the failed set differs from the previous
// run's; readers take each metric's newest entry of all rows. The
// payload's collection time is written where the byte 0x01 stands (which
// JSON text never holds). A payload collected before the newest one of its
// frequency already merged (a late arrival) is stored but changes nothing.
// A collection time after the payload's arrival (a host clock ahead) counts
// as its arrival.
constexpr const char* kMergeLatest =
        " run AS ("
        " SELECT a.server_id, a.received_at,"
        "  least(coalesce($8::timestamp AT TIME ZONE s.timezone, a.received_at), a.received_at) AS collected_at"
        " FROM ack a JOIN servers s ON s.server_id = a.server_id),"
        " latest AS ("
        " INSERT INTO server_latest AS l (server_id, received_at, collected_at, runs, failures,"
        "  failed_metrics, cpu_pct, memory_pct, connections, max_connections, lag_s, disk_pct, disk_mount)"
        " SELECT r.server_id, r.received_at, r.collected_at,"
        "  jsonb_build_object($4::text, jsonb_build_array(extract(epoch FROM r.collected_at),"
        "   extract(epoch FROM r.received_at)) || $9::jsonb),"
        "  replace($11, E'\\x01', extract(epoch FROM r.collected_at)::text)::jsonb,"
        "  $13::int, $14, $15, $16, $17, $18, $19, nullif($20, '')"
        " FROM run r"
        " ON CONFLICT (server_id) DO UPDATE SET"
        "  received_at = greatest(l.received_at, EXCLUDED.received_at),"
        "  collected_at = greatest(l.collected_at, EXCLUDED.collected_at),"
        "  runs = l.runs || EXCLUDED.runs,"
        "  failures = (l.failures - $12::text[]) || EXCLUDED.failures,"
        "  failed_metrics = (SELECT count(*) FROM jsonb_object_keys((l.failures - $12::text[]) || EXCLUDED.failures)),"
        "  cpu_pct = coalesce(EXCLUDED.cpu_pct, l.cpu_pct), memory_pct = coalesce(EXCLUDED.memory_pct, l.memory_pct),"
        "  connections = coalesce(EXCLUDED.connections, l.connections),"
        "  max_connections = coalesce(EXCLUDED.max_connections, l.max_connections),"
        "  lag_s = coalesce(EXCLUDED.lag_s, l.lag_s), disk_pct = coalesce(EXCLUDED.disk_pct, l.disk_pct),"
        "  disk_mount = coalesce(EXCLUDED.disk_mount, l.disk_mount)"
        " WHERE extract(epoch FROM EXCLUDED.collected_at) >= coalesce((l.runs -> $4::text ->> 0)::float8, 0)"
        " RETURNING 1),"
        " lines AS ("
        " INSERT INTO latest_lines AS f (server_id, frequency, collected_at, metrics, failed, kept)"
        " SELECT r.server_id, $4, r.collected_at, replace($10, E'\\x01', extract(epoch FROM r.collected_at)::text),"
        "  $21::text[], '{}' FROM run r WHERE EXISTS (SELECT 1 FROM latest)"
        " ON CONFLICT (server_id, frequency) DO UPDATE SET"
        "  collected_at = EXCLUDED.collected_at, metrics = EXCLUDED.metrics, failed = EXCLUDED.failed,"
        "  kept = CASE WHEN cardinality(EXCLUDED.failed) = 0 THEN '{}'::jsonb"
        "   WHEN EXCLUDED.failed = f.failed THEN f.kept"
        "   ELSE latest_kept(f.metrics, f.kept, EXCLUDED.failed) END"
        " WHERE EXCLUDED.collected_at >= f.collected_at"
        " RETURNING 1)";


// An object's text, "{}" for none.
std::string_view jsonObject(const std::string& text) { return text.empty() ? std::string_view("{}") : text; }

// The key figures as statement parameters ("" for NULL).
std::vector<std::string> figureTexts(const LatestUpdate& l) {
  std::vector<std::string> out;
  for (const std::optional<double>* v :
       {&l.cpu_pct, &l.memory_pct, &l.connections, &l.max_connections, &l.lag_s, &l.disk_pct}) {
    out.push_back(*v ? fmt::format("{}", **v) : "");
  }
  return out;
}

}  // namespace

Result<std::optional<TokenOwner>> findToken(Db& db, const std::string& presented) {
  // The lookup compares SHA-256 digests, never the token itself: how long a
  // comparison takes can at most tell a caller about the digest of its own
  // guess, which says nothing about any stored token.
  auto r = db.exec(
      "SELECT server_id, kind, revoked_at IS NOT NULL FROM server_tokens WHERE token_digest = $1",
      {digestOf(presented)});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<TokenOwner>();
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
  std::string profile = req.system_profile.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (int attempt = 0; attempt < 3; ++attempt) {
    out.status = "orphan";
    out.short_code = randomText(8, kCodeAlphabet);
    std::string code_digest = digestOf(out.short_code);
    Status s = db.transaction([&]() -> Status {
      if (!req.server_id_ext.empty()) {
        // The server keeps its tenant: anyone can send a host's identifier,
        // machine id and host name (a clone of the host has them all), so a
        // registration must not free a claimed server for another tenant to
        // claim. A new claim code replaces the old one either way.
        auto known = db.exec(
            "UPDATE servers SET hostname = $2, ip_address = $3, os = $4, pg_version = $5,"
            " machine_id = $6, system_profile = $7, claim_code_digest = $8,"
            " registered_at = now(), timezone = profile_timezone($7)"
            " WHERE server_id = $1 AND fingerprint = $9 AND removed_at IS NULL RETURNING tenant_email IS NOT NULL",
            {req.server_id_ext, req.hostname, req.ip_address, req.os, req.pg_version,
             req.machine_id, profile, code_digest, req.fingerprint});
        if (!known) return std::unexpected(known.error());
        if (!known->empty()) {
          out.server_id_ext = req.server_id_ext;
          if (known->text(0, 0) == "t") out.status = "claimed";
          auto revoked = db.exec(
              "UPDATE server_tokens SET revoked_at = now() WHERE server_id = $1 AND revoked_at IS NULL",
              {out.server_id_ext});
          if (!revoked) return std::unexpected(revoked.error());
          return issueTokens(db, out.server_id_ext, out);
        }
      }
      out.server_id_ext = prefix + randomText(12, kIdAlphabet);
      auto added = db.exec(
          "INSERT INTO servers (server_id, region, hostname, ip_address, os, pg_version,"
          " fingerprint, machine_id, claim_code_digest, system_profile, timezone)"
          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, profile_timezone($10))",
          {out.server_id_ext, region, req.hostname, req.ip_address, req.os, req.pg_version,
           req.fingerprint, req.machine_id, code_digest, profile});
      if (!added) return std::unexpected(added.error());
      return issueTokens(db, out.server_id_ext, out);
    });
    if (s) {
      out.claim_url = claimPath(out.server_id_ext, out.short_code);
      return out;
    }
    // A clash of random identifiers or tokens: draw again.
    if (db.lastSqlState() != kUniqueViolation) return std::unexpected(s.error());
  }
  return fail("registration: identifiers kept clashing");
}

Result<StoredPayload> storePayload(Db& db, const std::string& presented, const PayloadRecord& p) {
  static const LatestUpdate kNothing;
  const LatestUpdate& l = p.latest ? *p.latest : kNothing;
  std::string cleared = sqlTextArray(l.cleared), failed = sqlTextArray(l.failed);
  std::string failure_count = std::to_string(l.failure_count);
  std::vector<std::string> figures = figureTexts(l);
  auto figure = [&](int i) { return figures[i].empty() ? SqlParam(std::nullopt) : SqlParam(figures[i]); };
  // One statement, committed when it returns: the token's owner, and when
  // the token is live the acknowledgement row, which decides: the payload
  // is written, and merged into its server's newest values, only when that
  // row is new. A concurrent upload of the same payload waits on the row
  // and writes nothing. An upload costs a round trip less than looking the
  // token up first.
  static const std::string kStoreSql =
        "WITH owner AS ("
        " SELECT server_id, kind, revoked_at IS NOT NULL AS revoked FROM server_tokens WHERE token_digest = $1),"
        " ack AS ("
        " INSERT INTO payload_acks (server_id, sha256, ack_id, received_at, day)"
        " SELECT server_id, $2, $3, now(), payload_ack_day($8::timestamp::date, now()) FROM owner WHERE NOT revoked"
        " ON CONFLICT DO NOTHING RETURNING server_id, ack_id, received_at),"
        " stored AS ("
        " INSERT INTO payloads (server_id, received_at, sha256, ack_id, frequency, collector_id,"
        " original_size, payload, codec, stamp)"
        " SELECT server_id, received_at, $2, ack_id, $4, $5, $6, $7, $22, $8::timestamp FROM ack RETURNING ack_id),"
        + std::string(kMergeLatest) +
        " SELECT server_id, kind, revoked, coalesce((SELECT ack_id FROM stored), ''),"
        "  (SELECT count(*) FROM latest) FROM owner";
  StoredForm form = storedForm(*p.text, p.frame);
  StoredPayload out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.ack_id = "ack_" + randomText(20, kIdAlphabet);
    auto stored = db.exec(
        kStoreSql.c_str(),
        {digestOf(presented), p.sha256, out.ack_id, p.frequency, p.collector_id, std::to_string(p.text->size()),
         SqlParam::bytes(*form.bytes), l.collected_local.empty() ? SqlParam(std::nullopt) : SqlParam(l.collected_local),
         l.run.empty() ? std::string_view("[]") : std::string_view(l.run), jsonObject(l.metrics_json),
         jsonObject(l.failures_json), cleared, failure_count, figure(0), figure(1), figure(2), figure(3), figure(4),
         figure(5), l.disk_mount, failed, form.codec});
    if (stored) {
      if (stored->empty()) return StoredPayload{};
      out.owner = TokenOwner{stored->text(0, 0), stored->text(0, 1), stored->text(0, 2) == "t"};
      if (out.owner->revoked) return StoredPayload{out.owner, "", false};
      if (!stored->text(0, 3).empty()) return out;
      // The acknowledgement that refused this one is on the day this one
      // was given (the day may have turned since: one either side).
      auto first = db.exec(
          "SELECT ack_id FROM payload_acks WHERE server_id = $1 AND sha256 = $2"
          " AND day BETWEEN payload_ack_day($3::timestamp::date, now()) - 1 AND payload_ack_day($3::timestamp::date, now()) + 1",
          {out.owner->server_id, p.sha256,
           l.collected_local.empty() ? SqlParam(std::nullopt) : SqlParam(l.collected_local)});
      if (!first) return std::unexpected(first.error());
      if (first->empty()) return fail("acknowledgement vanished");
      out.ack_id = first->text(0, 0);
      out.duplicate = true;
      return out;
    }
    if (db.lastSqlState() != kNoPartition || attempt > 0) return std::unexpected(stored.error());
    // The day turned before the hourly upkeep made its partitions (the
    // acknowledgement's day may be the one before or after).
    auto made = db.exec(
        "SELECT payloads_ensure_partition((now() AT TIME ZONE 'UTC')::date + d) FROM generate_series(-1, 1) AS d");
    if (!made) return std::unexpected(made.error());
  }
  return fail("payload not stored");
}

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

Result<std::string> queueCommand(Db& db, const std::string& server_id, const std::string& word) {
  auto r = db.exec(
      "INSERT INTO commands (server_id, word) SELECT server_id, $2 FROM servers WHERE server_id = $1"
      " RETURNING command_id",
      {server_id, word});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return fail("no server " + server_id);
  return r->text(0, 0);
}

Result<CommandSweep> settleCommands(Db& db, int periods, int default_minutes) {
  // One statement: the waiting rows are locked (another instance's pass
  // skips them), their answers looked up once, and the expired ones that
  // are not repeats queued again as new commands naming them.
  auto r = db.exec(
      "WITH waiting AS ("
      " SELECT c.server_id, c.command_id, c.delivered_at, c.requeue_of,"
      "  command_answered_at(c.server_id, c.word, c.delivered_at) AS answer"
      " FROM commands c"
      " WHERE c.delivered_at IS NOT NULL AND c.answered_at IS NULL AND c.expired_at IS NULL"
      "  AND c.word <> 'suspend'"
      " FOR UPDATE OF c SKIP LOCKED),"
      " due AS ("
      " SELECT w.server_id, w.command_id FROM waiting w LEFT JOIN server_latest l ON l.server_id = w.server_id"
      " WHERE w.answer IS NULL AND w.delivered_at + $1::int * interval '1 minute' * coalesce("
      "  (SELECT min(frequency_minutes(k)) FROM jsonb_object_keys(l.runs) AS k), $2::int)::float8 < now()),"
      " answered AS ("
      " UPDATE commands c SET answered_at = w.answer FROM waiting w"
      " WHERE c.server_id = w.server_id AND c.command_id = w.command_id AND w.answer IS NOT NULL RETURNING 1),"
      " expired AS ("
      " UPDATE commands c SET expired_at = now() FROM due d"
      " WHERE c.server_id = d.server_id AND c.command_id = d.command_id"
      " RETURNING c.server_id, c.command_id, c.word, c.requeue_of),"
      " again AS ("
      " INSERT INTO commands (server_id, word, requeue_of)"
      " SELECT server_id, word, command_id FROM expired WHERE requeue_of IS NULL ORDER BY command_id"
      " RETURNING 1)"
      " SELECT (SELECT count(*) FROM answered), (SELECT count(*) FROM again),"
      "  (SELECT count(*) FROM expired WHERE requeue_of IS NOT NULL)",
      {std::to_string(periods), std::to_string(default_minutes)});
  if (!r) return std::unexpected(r.error());
  return CommandSweep{std::atoi(r->text(0, 0).c_str()), std::atoi(r->text(0, 1).c_str()),
                      std::atoi(r->text(0, 2).c_str())};
}

Result<std::optional<std::vector<CommandRow>>> serverCommands(Db& db, const std::string& server_id) {
  auto known = serverKnown(db, server_id);
  if (!known) return std::unexpected(known.error());
  if (!*known) return std::optional<std::vector<CommandRow>>();
  // An answer that arrived since the upkeep's last pass shows at once.
  auto utc = [](const char* column) {
    return fmt::format("coalesce(to_char({} AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '-')", column);
  };
  static const std::string kSql =
      "SELECT c.command_id, c.word,"
      " CASE WHEN c.delivered_at IS NULL THEN 'queued'"
      "  WHEN c.answered_at IS NOT NULL THEN 'answered'"
      "  WHEN c.expired_at IS NOT NULL THEN CASE WHEN a.command_id IS NULL THEN 'lost' ELSE 'requeued' END"
      "  WHEN x.answer IS NOT NULL THEN 'answered'"
      "  ELSE 'delivered' END, " +
      utc("c.queued_at") + ", " + utc("c.delivered_at") + ", " + utc("coalesce(c.answered_at, x.answer)") + ", " +
      utc("c.expired_at") +
      ", coalesce(c.requeue_of::text, ''), coalesce(a.command_id::text, '')"
      " FROM commands c"
      " LEFT JOIN commands a ON a.server_id = c.server_id AND a.requeue_of = c.command_id"
      " CROSS JOIN LATERAL (SELECT CASE WHEN c.answered_at IS NULL AND c.expired_at IS NULL"
      "  THEN command_answered_at(c.server_id, c.word, c.delivered_at) END AS answer) x"
      " WHERE c.server_id = $1 ORDER BY c.command_id";
  auto r = db.exec(kSql.c_str(), {server_id});
  if (!r) return std::unexpected(r.error());
  std::vector<CommandRow> out;
  for (int i = 0; i < r->size(); ++i) {
    out.push_back({r->text(i, 0), r->text(i, 1), r->text(i, 2), r->text(i, 3), r->text(i, 4), r->text(i, 5),
                   r->text(i, 6), r->text(i, 7), r->text(i, 8)});
  }
  return out;
}

Status addTenant(Db& db, const std::string& email) {
  auto r = db.exec("INSERT INTO tenants (email) VALUES ($1) ON CONFLICT DO NOTHING",
                   {toLower(trimSpace(email))});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<TenantRow>> listTenants(Db& db) {
  auto r = db.exec(
      "SELECT t.email, to_char(t.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'),"
      " (SELECT count(*) FROM servers s WHERE s.tenant_email = t.email),"
      " (SELECT count(*) FROM api_tokens a WHERE a.tenant_email = t.email AND a.revoked_at IS NULL),"
      " (SELECT count(*) FROM tenant_sessions x WHERE x.tenant_email = t.email AND x.expires_at > now()),"
      " t.password_hash IS NOT NULL"
      " FROM tenants t ORDER BY t.email");
  if (!r) return std::unexpected(r.error());
  std::vector<TenantRow> rows;
  for (int i = 0; i < r->size(); ++i) {
    rows.push_back({r->text(i, 0), r->text(i, 1), std::atol(r->text(i, 2).c_str()),
                    std::atol(r->text(i, 3).c_str()), std::atol(r->text(i, 4).c_str()), r->text(i, 5) == "t"});
  }
  return rows;
}

Result<std::optional<TenantRemoval>> removeTenant(Db& db, const std::string& email) {
  // One statement, so an upload or a sign-in sees the tenant whole or gone:
  // the servers let go and their tokens revoked (as removeServer does), then
  // the tenant, whose sessions and API tokens its foreign keys delete.
  auto r = db.exec(
      "WITH who AS (SELECT email FROM tenants WHERE email = $1 FOR UPDATE),"
      " gone AS ("
      " UPDATE servers SET tenant_email = NULL, removed_at = now()"
      " WHERE tenant_email IN (SELECT email FROM who) RETURNING server_id),"
      " revoked AS ("
      " UPDATE server_tokens SET revoked_at = now()"
      " WHERE server_id IN (SELECT server_id FROM gone) AND revoked_at IS NULL),"
      " counts AS (SELECT"
      " (SELECT count(*) FROM api_tokens WHERE tenant_email IN (SELECT email FROM who) AND revoked_at IS NULL) AS tokens,"
      " (SELECT count(*) FROM tenant_sessions WHERE tenant_email IN (SELECT email FROM who)"
      "  AND expires_at > now()) AS sessions),"
      " deleted AS (DELETE FROM tenants WHERE email IN (SELECT email FROM who)"
      "  AND (SELECT count(*) FROM gone) >= 0 RETURNING email)"
      " SELECT (SELECT count(*) FROM deleted), (SELECT count(*) FROM gone), tokens, sessions FROM counts",
      {toLower(trimSpace(email))});
  if (!r) return std::unexpected(r.error());
  if (r->text(0, 0) == "0") return std::optional<TenantRemoval>();
  return TenantRemoval{std::atol(r->text(0, 1).c_str()), std::atol(r->text(0, 2).c_str()),
                       std::atol(r->text(0, 3).c_str())};
}

Result<ClaimOutcome> claimServer(Db& db, const std::string& server_id, const std::string& email,
                                 const std::optional<std::string>& code) {
  // The condition is checked again on the row the update locks, so of two
  // tenants claiming one orphan at once only the first gets it. The claim
  // time is the first claim's. Only digests of codes are compared.
  std::string code_digest = code ? digestOf(normalClaimCode(*code)) : "";
  auto r = db.exec(
      "WITH tenant AS (SELECT email FROM tenants WHERE email = $2),"
      " target AS (SELECT ($3::text IS NULL OR claim_code_digest = $3) AS code_ok FROM servers WHERE server_id = $1 AND removed_at IS NULL),"
      " claimed AS ("
      " UPDATE servers s SET tenant_email = t.email,"
      "  claimed_at = CASE WHEN s.tenant_email IS NULL THEN now() ELSE s.claimed_at END"
      " FROM tenant t WHERE s.server_id = $1 AND ($3::text IS NULL OR s.claim_code_digest = $3)"
      "  AND (s.tenant_email IS NULL OR s.tenant_email = t.email) AND s.removed_at IS NULL"
      " RETURNING s.server_id)"
      " SELECT EXISTS (SELECT 1 FROM tenant), EXISTS (SELECT 1 FROM target),"
      "  coalesce((SELECT code_ok FROM target), false), EXISTS (SELECT 1 FROM claimed)",
      {server_id, toLower(trimSpace(email)), code ? SqlParam(code_digest) : SqlParam(std::nullopt)});
  if (!r) return std::unexpected(r.error());
  if (r->text(0, 0) != "t") return ClaimOutcome::kNoTenant;
  if (r->text(0, 1) != "t") return ClaimOutcome::kNoServer;
  if (r->text(0, 2) != "t") return ClaimOutcome::kWrongCode;
  return r->text(0, 3) == "t" ? ClaimOutcome::kClaimed : ClaimOutcome::kOtherTenant;
}

std::string normalClaimCode(std::string_view typed) {
  std::string out;
  for (char c : typed.substr(0, 64)) {
    if (c == ' ' || c == '-' || c == '\t') continue;
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return out;
}

std::string claimPath(const std::string& server_id, const std::string& code) {
  return std::string(kServerPagePath) + server_id + "?" + kClaimCodeParam + "=" + code;
}

Status storeProfile(Db& db, const std::string& server_id, const std::string& profile) {
  return db.transaction([&]() -> Status {
    auto r = db.exec("INSERT INTO pg_profiles (server_id, profile) VALUES ($1, $2)", {server_id, profile});
    if (!r) return std::unexpected(r.error());
    // Only the newest are ever read: older ones go as a new one comes.
    auto pruned = db.exec(
        "DELETE FROM pg_profiles WHERE server_id = $1 AND profile_id <= ("
        " SELECT profile_id FROM pg_profiles WHERE server_id = $1 ORDER BY profile_id DESC"
        " OFFSET $2::int LIMIT 1)",
        {server_id, std::to_string(kKeptProfiles)});
    if (!pruned) return std::unexpected(pruned.error());
    return {};
  });
}

Result<bool> removeServer(Db& db, const std::string& server_id, const std::string& email) {
  // The tokens are revoked in the statement that lets the server go, so no
  // upload of it lands after the tenant saw it gone.
  auto r = db.exec(
      "WITH gone AS ("
      " UPDATE servers SET tenant_email = NULL, removed_at = now()"
      " WHERE server_id = $1 AND tenant_email = $2 AND removed_at IS NULL RETURNING server_id),"
      " revoked AS ("
      " UPDATE server_tokens SET revoked_at = now()"
      " WHERE server_id IN (SELECT server_id FROM gone) AND revoked_at IS NULL)"
      " SELECT count(*) FROM gone",
      {server_id, email});
  if (!r) return std::unexpected(r.error());
  return r->text(0, 0) != "0";
}

Result<int> expireOrphans(Db& db, int orphan_days, int limit) {
  // The servers are deleted first, each rechecked on its locked row: one
  // claimed meanwhile stays, with its data. What has no foreign key to the
  // server (the partitioned payloads, samples and facts, the
  // acknowledgements) is deleted in the same statement.
  auto r = db.exec(
      "WITH gone AS ("
      " DELETE FROM servers WHERE server_id IN ("
      "  SELECT server_id FROM servers WHERE tenant_email IS NULL"
      "  AND coalesce(removed_at, registered_at) < now() - make_interval(days => $1::int)"
      "  ORDER BY registered_at LIMIT $2::int FOR UPDATE SKIP LOCKED)"
      " AND tenant_email IS NULL RETURNING server_id),"
      " p AS (DELETE FROM payloads WHERE server_id IN (SELECT server_id FROM gone)),"
      " a AS (DELETE FROM payload_acks WHERE server_id IN (SELECT server_id FROM gone)),"
      " s AS (DELETE FROM samples WHERE server_id IN (SELECT server_id FROM gone)),"
      " f AS (DELETE FROM text_facts_by_hour WHERE server_id IN (SELECT server_id FROM gone))"
      " SELECT count(*) FROM gone",
      {std::to_string(orphan_days), std::to_string(limit)});
  if (!r) return std::unexpected(r.error());
  return std::atoi(r->text(0, 0).c_str());
}

Result<std::string> recordEnvelopeKeyCheck(Db& db, const std::string& key_check) {
  // The first instance's check is kept; every later one is compared with it.
  auto r = db.exec(
      "WITH added AS ("
      " INSERT INTO envelope_key_check (key_check) VALUES ($1) ON CONFLICT DO NOTHING RETURNING key_check)"
      " SELECT key_check FROM added UNION ALL SELECT key_check FROM envelope_key_check LIMIT 1",
      {key_check});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return fail("envelope key check vanished");
  return r->text(0, 0);
}

Result<std::vector<ServerRow>> listServers(Db& db) {
  auto r = db.exec(
      "SELECT s.server_id, s.hostname, s.region,"
      " CASE WHEN s.removed_at IS NOT NULL THEN 'removed' ELSE coalesce(s.tenant_email, 'orphan') END,"
      " coalesce(to_char((SELECT max(p.received_at) FROM payloads p"
      "   WHERE p.server_id = s.server_id) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '-')"
      " FROM servers s ORDER BY s.server_id");
  if (!r) return std::unexpected(r.error());
  std::vector<ServerRow> rows;
  for (int i = 0; i < r->size(); ++i) {
    rows.push_back({r->text(i, 0), r->text(i, 1), r->text(i, 2), r->text(i, 3), r->text(i, 4)});
  }
  return rows;
}

Result<std::vector<LatestValues>> latestValues(Db& db, int shard, int of, const std::string& after, int limit) {
  static const std::string kSql =
      "SELECT s.server_id, s.hostname, extract(epoch FROM l.received_at)::float8::text, l.runs::text, " +
      std::string(kLatestMetrics) +
      " FROM servers s JOIN server_latest l ON l.server_id = s.server_id"
      " WHERE mod(abs(hashtext(s.server_id)::bigint), $2::int) = $1::int AND s.server_id > $3"
      " AND s.removed_at IS NULL"
      " ORDER BY s.server_id LIMIT $4::int";
  auto r = db.exec(
      kSql.c_str(),
      {std::to_string(shard), std::to_string(of), after, std::to_string(limit)});
  if (!r) return std::unexpected(r.error());
  std::vector<LatestValues> rows;
  rows.reserve(static_cast<size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    rows.push_back({r->text(i, 0), r->text(i, 1), std::strtod(r->text(i, 2).c_str(), nullptr), r->text(i, 3),
                    r->text(i, 4)});
  }
  return rows;
}

Result<std::vector<StoredRun>> runsToBackfill(Db& db) {
  auto r = db.exec(
      "SELECT p.server_id, p.received_at::text, p.frequency, p.payload, p.codec, p.original_size::text FROM servers s"
      " CROSS JOIN LATERAL (SELECT DISTINCT ON (frequency) server_id, received_at, frequency, payload, codec,"
      "  original_size"
      "  FROM payloads WHERE server_id = s.server_id ORDER BY frequency, received_at DESC) p"
      " WHERE NOT EXISTS (SELECT 1 FROM server_latest l WHERE l.server_id = s.server_id)"
      " ORDER BY p.server_id, p.received_at",
      {}, true);
  if (!r) return std::unexpected(r.error());
  std::vector<StoredRun> out;
  for (int i = 0; i < r->size(); ++i) {
    auto text = payloadText(r->bytes(i, 4), r->bytes(i, 3), std::strtoull(r->bytes(i, 5).c_str(), nullptr, 10));
    if (!text) return std::unexpected(text.error());
    out.push_back({r->bytes(i, 0), r->bytes(i, 1), r->bytes(i, 2), std::move(*text)});
  }
  return out;
}

Status mergeLatest(Db& db, const StoredRun& run, const LatestUpdate& l) {
  // The ingest's merge, after an `ack` made of the stored payload; the
  // parameters the ingest's own CTEs use are typed and left unread.
  static const std::string kSql =
      "WITH ack AS (SELECT $1::text AS server_id, $2::timestamptz AS received_at, $3::text AS unused3,"
      " $5::text AS unused5, $6::text AS unused6, $7::text AS unused7),"
      + std::string(kMergeLatest) + " SELECT count(*) FROM latest";
  std::string cleared = sqlTextArray(l.cleared), failed = sqlTextArray(l.failed);
  std::string failure_count = std::to_string(l.failure_count);
  std::vector<std::string> figures = figureTexts(l);
  auto figure = [&](int i) { return figures[i].empty() ? SqlParam(std::nullopt) : SqlParam(figures[i]); };
  auto r = db.exec(kSql.c_str(),
                   {run.server_id, run.received_at, "", run.frequency, "", "", "",
                    l.collected_local.empty() ? SqlParam(std::nullopt) : SqlParam(l.collected_local),
                    l.run.empty() ? std::string_view("[]") : std::string_view(l.run), jsonObject(l.metrics_json),
                    jsonObject(l.failures_json), cleared, failure_count, figure(0), figure(1), figure(2), figure(3),
                    figure(4), figure(5), l.disk_mount, failed});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<FleetLatest>> fleetRows(Db& db, const std::string& tenant) {
  auto r = db.exec(
      "SELECT sv.server_id, sv.hostname, sv.region, extract(epoch FROM now() - l.received_at),"
      " extract(epoch FROM now()), coalesce(l.runs::text, '{}'), coalesce(l.failed_metrics, 0),"
      " l.cpu_pct, l.memory_pct, l.connections, l.max_connections, l.lag_s, l.disk_pct, coalesce(l.disk_mount, '')"
      " FROM servers sv LEFT JOIN server_latest l ON l.server_id = sv.server_id WHERE sv.tenant_email = $1",
      {tenant});
  if (!r) return std::unexpected(r.error());
  std::vector<FleetLatest> out;
  for (int i = 0; i < r->size(); ++i) {
    FleetLatest f;
    f.server_id = r->text(i, 0);
    f.hostname = r->text(i, 1);
    f.region = r->text(i, 2);
    f.age_s = r->number(i, 3);
    f.now_unix = r->number(i, 4).value_or(0);
    f.runs = r->text(i, 5);
    f.failed_metrics = std::atoi(r->text(i, 6).c_str());
    readKeyFigures(*r, i, 7, f);
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::optional<ServerLatestRow>> serverLatest(Db& db, const std::string& server_id) {
  static const std::string kSql = "SELECT l.runs::text, " + std::string(kLatestMetrics) +
                                  ", extract(epoch FROM now()) FROM server_latest l WHERE l.server_id = $1";
  auto r = db.exec(kSql.c_str(), {server_id});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<ServerLatestRow>();
  return std::optional<ServerLatestRow>(
      ServerLatestRow{r->text(0, 0), r->text(0, 1), std::strtod(r->text(0, 2).c_str(), nullptr)});
}

namespace {

std::string sqlNumberArray(const std::vector<double>& values) {
  std::string out = "{";
  for (double v : values) {
    if (out.size() > 1) out += ',';
    out += std::isfinite(v) ? fmt::format("{}", v) : std::string("NaN");
  }
  return out + "}";
}

std::string unixText(double t) { return fmt::format("{}", t); }

}  // namespace

Result<std::optional<double>> nextSamplesHour(Db& db) {
  auto r = db.exec(
      "SELECT extract(epoch FROM h)::float8::text FROM ("
      " SELECT coalesce(done_until, (SELECT date_trunc('hour', min(received_at)) FROM payloads)) AS h"
      " FROM samples_progress) x WHERE h IS NOT NULL AND h + interval '1 hour' <= now()");
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<double>();
  return std::optional<double>(std::strtod(r->text(0, 0).c_str(), nullptr));
}

Result<std::vector<std::string>> serversReceivedIn(Db& db, double hour) {
  auto r = db.exec(
      "SELECT DISTINCT server_id FROM payloads WHERE received_at >= to_timestamp($1::float8)"
      " AND received_at < to_timestamp($1::float8) + interval '1 hour' ORDER BY 1",
      {unixText(hour)});
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(r->text(i, 0));
  return out;
}

Result<std::vector<CollectedPayload>> payloadsReceivedIn(Db& db, const std::string& server_id, double from,
                                                         std::optional<double> to, double collected_from) {
  std::string until = to ? unixText(*to) : "";
  auto r = db.exec(
      "SELECT extract(epoch FROM c)::float8::text, payload, codec, original_size::text FROM ("
      " SELECT payload_collected_at(p.stamp, p.codec, p.payload, s.timezone, p.received_at) AS c, p.payload, p.codec,"
      "  p.original_size"
      " FROM payloads p JOIN servers s ON s.server_id = p.server_id"
      " WHERE p.server_id = $1 AND p.received_at >= to_timestamp($2::float8)"
      " AND ($3::float8 IS NULL OR p.received_at < to_timestamp($3::float8))) x"
      " WHERE c >= to_timestamp($4::float8) ORDER BY c",
      {server_id, unixText(from), to ? SqlParam(until) : SqlParam(std::nullopt), unixText(collected_from)}, true);
  if (!r) return std::unexpected(r.error());
  std::vector<CollectedPayload> out;
  out.reserve(static_cast<size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    auto text = payloadText(r->bytes(i, 2), r->bytes(i, 1), std::strtoull(r->bytes(i, 3).c_str(), nullptr, 10));
    if (!text) return std::unexpected(text.error());
    out.push_back({std::strtod(r->bytes(i, 0).c_str(), nullptr), std::move(*text)});
  }
  return out;
}

Status insertSamples(Db& db, const std::string& server_id, double hour, const std::vector<SamplesRow>& rows,
                     const std::vector<TextFactRow>& facts) {
  // One row for the server's hour: the collection times of all its runs,
  // its metrics in name order with the first of each one's series keys,
  // and one matrix of values, series by series (NaN where a run lacked the
  // series): a series read over days touches one row an hour, and the
  // matrix compresses as one value. Keys as an earlier hour of the day had
  // them are named by that hour (keys_hour) instead of stored again.
  std::vector<const SamplesRow*> sorted;
  std::vector<double> times;
  for (const SamplesRow& row : rows) {
    if (row.keys.empty() || row.times.empty()) continue;
    sorted.push_back(&row);
    times.insert(times.end(), row.times.begin(), row.times.end());
  }
  std::sort(sorted.begin(), sorted.end(), [](const SamplesRow* a, const SamplesRow* b) { return a->metric < b->metric; });
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  std::vector<std::string> metrics, keys;
  std::vector<double> vals;
  std::string starts = "{";
  for (const SamplesRow* row : sorted) {
    metrics.push_back(row->metric);
    starts += std::to_string(keys.size() + 1) + ",";
    std::vector<size_t> at;  // each of the row's times on the hour's
    for (double t : row->times) {
      at.push_back(static_cast<size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin()));
    }
    for (size_t c = 0; c < row->keys.size(); ++c) {
      keys.push_back(row->keys[c]);
      size_t first = vals.size();
      vals.resize(first + times.size(), std::numeric_limits<double>::quiet_NaN());
      for (size_t t = 0; t < row->times.size(); ++t) {
        double v = row->vals[c * row->times.size() + t];
        if (!std::isnan(v)) vals[first + at[t]] = v;
      }
    }
  }
  starts += std::to_string(keys.size() + 1) + "}";
  std::vector<std::string> fact_metrics, fact_times, fact_keys, fact_values;
  std::vector<const TextFactRow*> in_order;
  for (const TextFactRow& f : facts) in_order.push_back(&f);
  std::stable_sort(in_order.begin(), in_order.end(),
                   [](const TextFactRow* a, const TextFactRow* b) { return a->ts < b->ts; });
  for (const TextFactRow* fp : in_order) {
    const TextFactRow& f = *fp;
    fact_metrics.push_back(f.metric);
    fact_times.push_back(unixText(f.ts));
    fact_keys.push_back(f.key);
    fact_values.push_back(f.value);
  }
  std::string h = unixText(hour);
  return db.transaction([&]() -> Status {
    auto part = db.exec("SELECT samples_ensure_partition((to_timestamp($1::float8) AT TIME ZONE 'UTC')::date)", {h});
    if (!part) return std::unexpected(part.error());
    // A server's hour is written whole or not at all; written again (after
    // a crash between servers), the first one stays.
    auto done = db.exec("SELECT 1 FROM samples WHERE server_id = $1 AND hour = to_timestamp($2::float8) LIMIT 1",
                        {server_id, h});
    if (!done) return std::unexpected(done.error());
    if (!done->empty()) return {};
    if (!metrics.empty()) {
      // The series keys of an earlier hour of the same UTC day, when they
      // are these, are named instead of written again.
      auto put = db.exec(
          "WITH same AS ("
          " SELECT hour FROM samples WHERE server_id = $1 AND keys_hour IS NULL"
          " AND hour >= date_trunc('day', to_timestamp($2::float8) AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'"
          " AND hour < to_timestamp($2::float8)"
          " AND metrics = $4::text[] AND starts = $5::int[] AND keys = $6::text[]"
          " ORDER BY hour DESC LIMIT 1)"
          " INSERT INTO samples (server_id, hour, times, metrics, starts, keys, vals, keys_hour)"
          " SELECT $1, to_timestamp($2::float8), $3::float8[], CASE WHEN s.hour IS NULL THEN $4::text[] END,"
          "  CASE WHEN s.hour IS NULL THEN $5::int[] END, CASE WHEN s.hour IS NULL THEN $6::text[] END,"
          "  $7::float8[], s.hour"
          " FROM (SELECT 1) one LEFT JOIN same s ON true",
          {server_id, h, sqlNumberArray(times), sqlTextArray(metrics), starts, sqlTextArray(keys),
           sqlNumberArray(vals)});
      if (!put) return std::unexpected(put.error());
    }
    if (facts.empty()) return {};
    // The hour's changes in one row, in the order they were collected.
    auto put_facts = db.exec(
        "INSERT INTO text_facts_by_hour (server_id, hour, metrics, ts, keys, vals)"
        " VALUES ($1, to_timestamp($2::float8), $3::text[], $4::float8[], $5::text[], $6::text[])"
        " ON CONFLICT DO NOTHING",
        {server_id, h, sqlTextArray(fact_metrics), sqlTextArray(fact_times), sqlTextArray(fact_keys),
         sqlTextArray(fact_values)});
    if (!put_facts) return std::unexpected(put_facts.error());
    return {};
  });
}

Status markSamplesDone(Db& db, double until) {
  auto r = db.exec("UPDATE samples_progress SET done_until = to_timestamp($1::float8)", {unixText(until)});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<double> samplesDoneUntil(Db& db) {
  auto r = db.exec("SELECT coalesce(extract(epoch FROM done_until)::float8, 0)::text FROM samples_progress");
  if (!r) return std::unexpected(r.error());
  return r->empty() ? 0.0 : std::strtod(r->text(0, 0).c_str(), nullptr);
}

Result<bool> withSamplesLock(Db& db, const std::function<Status()>& body) {
  auto got = db.exec("SELECT pg_try_advisory_lock(hashtext('samples_decoding'))");
  if (!got) return std::unexpected(got.error());
  if (got->text(0, 0) != "t") return false;
  Status s = body();
  auto released = db.exec("SELECT pg_advisory_unlock(hashtext('samples_decoding'))");
  if (!s) return std::unexpected(s.error());
  if (!released) return std::unexpected(released.error());
  return true;
}

namespace {

// Cells of binary results, as PostgreSQL sends them: big-endian numbers,
// arrays as their dimensions and then each element's length and bytes.
struct BinaryReader {
  const unsigned char* p;
  const unsigned char* end;
  bool ok = true;
  bool need(size_t n) {
    if (ok && static_cast<size_t>(end - p) >= n) return true;
    ok = false;
    return false;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    p += 4;
    return v;
  }
  double f64() {
    if (!need(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    p += 8;
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
  }
  // The elements of an array of any dimensions, in storage order; `each`
  // gets each one's bytes (a NULL element is skipped).
  template <typename F>
  void elements(F&& each) {
    int ndim = static_cast<int>(u32());
    u32();  // has NULLs
    u32();  // element type
    size_t n = ndim > 0 ? 1 : 0;
    for (int d = 0; d < ndim; ++d) {
      n *= u32();
      u32();  // lower bound
    }
    for (size_t i = 0; i < n && ok; ++i) {
      auto len = static_cast<int32_t>(u32());
      if (len < 0) continue;
      if (!need(static_cast<size_t>(len))) return;
      each(p, static_cast<size_t>(len));
      p += len;
    }
  }
};

BinaryReader binaryCell(std::string_view cell) {
  auto* b = reinterpret_cast<const unsigned char*>(cell.data());
  return {b, b + cell.size()};
}

// Into `out`, whose room is kept from one row to the next. A float8
// array's elements are a length (8, or -1 for NULL) and 8 bytes each.
void binaryNumbers(std::string_view cell, std::vector<double>& out) {
  out.clear();
  BinaryReader r = binaryCell(cell);
  int ndim = static_cast<int>(r.u32());
  r.u32();  // has NULLs
  r.u32();  // element type
  size_t n = ndim > 0 ? 1 : 0;
  for (int d = 0; d < ndim; ++d) {
    n *= r.u32();
    r.u32();  // lower bound
  }
  if (!r.ok) return;
  out.reserve(std::min(n, static_cast<size_t>(r.end - r.p) / 4));
  const unsigned char* p = r.p;
  for (size_t i = 0; i < n && r.end - p >= 4; ++i) {
    uint32_t len;
    std::memcpy(&len, p, 4);
    len = std::byteswap(len);
    p += 4;
    if (len == 0xffffffffu) continue;
    if (len != 8 || r.end - p < 8) break;
    uint64_t bits;
    std::memcpy(&bits, p, 8);
    out.push_back(std::bit_cast<double>(std::byteswap(bits)));
    p += 8;
  }
}

std::vector<std::string> binaryTexts(std::string_view cell) {
  std::vector<std::string> out;
  BinaryReader r = binaryCell(cell);
  r.elements([&](const unsigned char* at, size_t len) { out.emplace_back(reinterpret_cast<const char*>(at), len); });
  return out;
}

// The decoded hours of some fields of a server's metric (no fields: every
// one): for each hour in order, its times, the fields' keys and their
// values (keys x times), given to `each`.
Status readSampleHours(Db& db, const std::string& server_id, const std::string& metric,
                       const std::vector<std::string>& fields, double from, double to,
                       const std::function<void(const std::vector<double>& times, const std::vector<std::string>& keys,
                                                const std::vector<double>& vals)>& each) {
  // Rows are filed by the hour their payloads arrived, which is never
  // before they were collected and seldom long after. Each row holding its
  // keys (the others name one) is read once for the positions of the
  // field's keys among the metric's, and its keys are sent with it (or,
  // for one before the range, with each hour naming it). Of each hour only the metric's part of the
  // matrix is copied out of its compressed form, once, and of that only
  // the field's series are sent, one array a row, in binary: numbers as
  // text, and a result row per series, cost the database more than
  // reading the rows. (The key rows are read first, once each: inlined
  // into the join, their keys were decompressed again for every hour.)
  auto r = db.exec(
      "WITH k AS MATERIALIZED ("
      " SELECT k.hour, k.starts[p.m] AS first, k.starts[p.m + 1] - k.starts[p.m] AS n, f.js, f.keys"
      " FROM samples k"
      " CROSS JOIN LATERAL (SELECT array_position(k.metrics, $2) AS m) p"
      " CROSS JOIN LATERAL (SELECT array_agg(x.j::int ORDER BY x.j) AS js, array_agg(x.key ORDER BY x.j) AS keys"
      "  FROM unnest(k.keys[k.starts[p.m]:k.starts[p.m + 1] - 1]) WITH ORDINALITY AS x(key, j)"
      "  WHERE cardinality($3::text[]) = 0 OR split_part(x.key, E'\\x1f', 1) = ANY ($3::text[])) f"
      " WHERE k.server_id = $1 AND k.keys_hour IS NULL AND p.m IS NOT NULL AND f.js IS NOT NULL"
      " AND k.hour >= date_trunc('day', to_timestamp($4::float8) AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'"
      " AND k.hour <= to_timestamp($5::float8) + interval '6 hours')"
      " SELECT s.times,"
      "  CASE WHEN s.keys_hour IS NULL OR k.hour < date_trunc('hour', to_timestamp($4::float8)) THEN k.keys END,"
      "  extract(epoch FROM k.hour)::float8,"
      "  CASE WHEN cardinality($3::text[]) = 0 THEN v.vals ELSE"
      "  (SELECT array_agg(v.vals[(u.j - 1) * v.nt + 1 : u.j * v.nt] ORDER BY u.o)"
      "   FROM unnest(k.js) WITH ORDINALITY AS u(j, o)) END,"
      "  extract(epoch FROM s.hour)::float8"
      " FROM samples s"
      " JOIN k ON k.hour = coalesce(s.keys_hour, s.hour)"
      " CROSS JOIN LATERAL (SELECT s.vals[(k.first - 1) * cardinality(s.times) + 1 :"
      "  (k.first - 1 + k.n) * cardinality(s.times)] AS vals, cardinality(s.times) AS nt OFFSET 0) v"
      " WHERE s.server_id = $1"
      " AND s.hour >= date_trunc('hour', to_timestamp($4::float8))"
      " AND s.hour <= to_timestamp($5::float8) + interval '6 hours'",
      {server_id, metric, sqlTextArray(fields), unixText(from), unixText(to)}, true);
  if (!r) return std::unexpected(r.error());
  // Hour by hour, ordered here: ordered by the database, every hour's part
  // of the matrix went through a sort, on disk for a metric of many series.
  std::vector<std::pair<double, int>> order;  // (hour, row)
  for (int i = 0; i < r->size(); ++i) order.emplace_back(binaryCell(r->view(i, 4)).f64(), i);
  std::sort(order.begin(), order.end());
  std::map<double, std::vector<std::string>> keys_of;  // key hour -> its keys
  std::vector<double> times, vals;
  for (const auto& [hour, i] : order) {
    double key_hour = binaryCell(r->view(i, 2)).f64();
    if (!r->isNull(i, 1)) keys_of[key_hour] = binaryTexts(r->view(i, 1));
    auto keys = keys_of.find(key_hour);
    if (keys == keys_of.end() || r->isNull(i, 3)) continue;
    binaryNumbers(r->view(i, 0), times);
    binaryNumbers(r->view(i, 3), vals);
    each(times, keys->second, vals);
  }
  return {};
}

}  // namespace

Result<std::vector<SamplePoint>> samplesOf(Db& db, const std::string& server_id, const std::string& metric,
                                           const std::string& field, double from, double to) {
  std::vector<SamplePoint> out;
  std::vector<std::string> fields;
  if (!field.empty()) fields.push_back(field);
  auto read = readSampleHours(
      db, server_id, metric, fields, from, to,
      [&](const std::vector<double>& times, const std::vector<std::string>& keys, const std::vector<double>& vals) {
        size_t nt = times.size();
        for (size_t c = 0; c < keys.size() && (c + 1) * nt <= vals.size(); ++c) {
          for (size_t j = 0; j < nt; ++j) {
            double v = vals[c * nt + j];
            if (times[j] < from || times[j] > to || std::isnan(v)) continue;
            out.push_back({times[j], keys[c], v});
          }
        }
      });
  if (!read) return std::unexpected(read.error());
  return out;
}

Result<std::vector<KeySamples>> keySamplesOf(Db& db, const std::string& server_id, const std::string& metric,
                                             const std::vector<std::string>& fields, double from, double to) {
  // One field's series are picked by the database; several fields are
  // most of a metric, whose part of each hour is sent whole (picking many
  // series out of it cost the database more than sending the rest) and
  // picked here.
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::vector<std::string> asked = fields.size() == 1 ? fields : std::vector<std::string>{};
  std::vector<KeySamples> out;
  std::unordered_map<std::string, size_t> at;  // key -> its entry
  std::vector<size_t> entries;                 // the hour's keys' entries (kNone: not asked for)
  const std::vector<std::string>* last_keys = nullptr;
  auto read = readSampleHours(
      db, server_id, metric, asked, from, to,
      [&](const std::vector<double>& times, const std::vector<std::string>& keys, const std::vector<double>& vals) {
        if (&keys != last_keys) {
          entries.clear();
          for (const std::string& k : keys) {
            std::string_view field = std::string_view(k).substr(0, k.find('\x1f'));
            if (!fields.empty() && std::find(fields.begin(), fields.end(), field) == fields.end()) {
              entries.push_back(kNone);
              continue;
            }
            auto [it, fresh] = at.try_emplace(k, out.size());
            if (fresh) out.push_back({k, {}});
            entries.push_back(it->second);
          }
          last_keys = &keys;
        }
        size_t nt = times.size();
        for (size_t c = 0; c < keys.size() && (c + 1) * nt <= vals.size(); ++c) {
          if (entries[c] == kNone) continue;
          auto& points = out[entries[c]].points;
          for (size_t j = 0; j < nt; ++j) {
            double v = vals[c * nt + j];
            if (times[j] < from || times[j] > to || std::isnan(v)) continue;
            points.emplace_back(times[j], v);
          }
        }
      });
  if (!read) return std::unexpected(read.error());
  return out;
}

Result<std::string> addApiToken(Db& db, const std::string& email, const std::string& name) {
  std::string token = "pgv_" + randomText(43, kTokenAlphabet);
  auto r = db.exec(
      "INSERT INTO api_tokens (tenant_email, name, token_digest)"
      " SELECT email, $2, $3 FROM tenants WHERE email = $1 RETURNING name",
      {toLower(trimSpace(email)), name, digestOf(token)});
  if (!r) {
    if (db.lastSqlState() == kUniqueViolation) return fail("the tenant already has a token named " + name);
    return std::unexpected(r.error());
  }
  if (r->empty()) return fail("no tenant " + toLower(trimSpace(email)));
  return token;
}

Result<std::vector<ApiTokenRow>> listApiTokens(Db& db, const std::string& email) {
  auto r = db.exec(
      "SELECT name, to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'),"
      " coalesce(to_char(revoked_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '')"
      " FROM api_tokens WHERE tenant_email = $1 ORDER BY name",
      {toLower(trimSpace(email))});
  if (!r) return std::unexpected(r.error());
  std::vector<ApiTokenRow> out;
  for (int i = 0; i < r->size(); ++i) out.push_back({r->text(i, 0), r->text(i, 1), r->text(i, 2)});
  return out;
}

Result<bool> revokeApiToken(Db& db, const std::string& email, const std::string& name) {
  auto r = db.exec(
      "UPDATE api_tokens SET revoked_at = now() WHERE tenant_email = $1 AND name = $2 AND revoked_at IS NULL"
      " RETURNING name",
      {toLower(trimSpace(email)), name});
  if (!r) return std::unexpected(r.error());
  return !r->empty();
}

Result<std::optional<std::string>> apiTokenTenant(Db& db, const std::string& presented) {
  auto r = db.exec("SELECT tenant_email FROM api_tokens WHERE token_digest = $1 AND revoked_at IS NULL",
                   {digestOf(presented)});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->text(0, 0));
}

Result<std::optional<std::string>> tenantServerHost(Db& db, const std::string& server_id, const std::string& email) {
  auto r = db.exec("SELECT hostname FROM servers WHERE server_id = $1 AND tenant_email = $2", {server_id, email});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->text(0, 0));
}

bool databaseAnswers(Db& db) { return db.exec("SELECT 1").has_value(); }

Result<std::optional<ServerFacts>> serverFacts(Db& db, const std::string& server_id) {
  auto r = db.exec(
      "SELECT hostname, region, ip_address, os, pg_version, coalesce(tenant_email, ''),"
      " to_char(registered_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS \"UTC\"'), machine_id"
      " FROM servers WHERE server_id = $1 AND removed_at IS NULL",
      {server_id});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<ServerFacts>();
  return std::optional<ServerFacts>(ServerFacts{r->text(0, 0), r->text(0, 1), r->text(0, 2), r->text(0, 3),
                                                r->text(0, 4), r->text(0, 5), r->text(0, 6), r->text(0, 7)});
}

Result<bool> hasProfile(Db& db, const std::string& server_id) {
  auto r = db.exec("SELECT 1 FROM pg_profiles WHERE server_id = $1 LIMIT 1", {server_id});
  if (!r) return std::unexpected(r.error());
  return !r->empty();
}

Result<std::optional<std::string>> newestPayload(Db& db, const std::string& server_id) {
  auto r = db.exec(
      "SELECT payload, codec, original_size::text FROM payloads WHERE server_id = $1 ORDER BY received_at DESC LIMIT 1",
      {server_id}, true);
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<std::string>();
  auto text = payloadText(r->bytes(0, 1), r->bytes(0, 0), std::strtoull(r->bytes(0, 2).c_str(), nullptr, 10));
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> newestProfile(Db& db, const std::string& server_id) {
  auto r = db.exec("SELECT profile FROM pg_profiles WHERE server_id = $1 ORDER BY profile_id DESC LIMIT 1",
                   {server_id});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->text(0, 0));
}

Result<std::optional<TenantPassword>> tenantPassword(Db& db, const std::string& email) {
  auto r = db.exec("SELECT email, password_hash FROM tenants WHERE email = $1 AND password_hash IS NOT NULL",
                   {toLower(trimSpace(email))});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<TenantPassword>();
  return std::optional<TenantPassword>(TenantPassword{r->text(0, 0), r->text(0, 1)});
}

Result<std::optional<int>> setPasswordHash(Db& db, const std::string& email, const std::string& hash) {
  auto r = db.exec(
      "WITH changed AS (UPDATE tenants SET password_hash = $2 WHERE email = $1 RETURNING email),"
      " ended AS (DELETE FROM tenant_sessions s USING changed c WHERE s.tenant_email = c.email RETURNING 1)"
      " SELECT (SELECT count(*) FROM ended) FROM changed",
      {toLower(trimSpace(email)), hash});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<int>();
  return std::optional<int>(std::atoi(r->text(0, 0).c_str()));
}

Status addSession(Db& db, const std::string& email, const std::string& cookie, const std::string& csrf,
                  int hours) {
  auto added = db.exec(
      "INSERT INTO tenant_sessions (tenant_email, session_digest, csrf_token, expires_at)"
      " VALUES ($1, $2, $3, now() + make_interval(hours => $4::int))",
      {email, digestOf(cookie), csrf, std::to_string(hours)});
  if (!added) return std::unexpected(added.error());
  // Expired sessions of this tenant go when it signs in again.
  auto swept = db.exec("DELETE FROM tenant_sessions WHERE tenant_email = $1 AND expires_at < now()", {email});
  if (!swept) return std::unexpected(swept.error());
  return {};
}

Result<std::optional<PageSession>> storedSession(Db& db, const std::string& cookie) {
  auto r = db.exec(
      "SELECT tenant_email, csrf_token FROM tenant_sessions WHERE session_digest = $1 AND expires_at > now()",
      {digestOf(cookie)});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<PageSession>();
  return std::optional<PageSession>(PageSession{r->text(0, 0), r->text(0, 1)});
}

Status deleteSession(Db& db, const std::string& cookie) {
  auto r = db.exec("DELETE FROM tenant_sessions WHERE session_digest = $1", {digestOf(cookie)});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::map<std::string, std::string>> lastFactsBefore(Db& db, const std::string& server_id, double hour) {
  auto r = db.exec(
      "SELECT DISTINCT ON (metric, key) metric, key, value FROM text_facts"
      " WHERE server_id = $1 AND hour >= to_timestamp($2::float8) - interval '7 days'"
      " AND hour < to_timestamp($2::float8) ORDER BY metric, key, ts DESC",
      {server_id, unixText(hour)});
  if (!r) return std::unexpected(r.error());
  std::map<std::string, std::string> out;
  for (int i = 0; i < r->size(); ++i) out[r->text(i, 0) + '\n' + r->text(i, 1)] = r->text(i, 2);
  return out;
}

Result<std::vector<TextFactRow>> textFactsBetween(Db& db, const std::string& server_id,
                                                  const std::vector<std::string>& metrics, double from, double to) {
  std::string names = "{";
  for (const std::string& m : metrics) {
    if (names.size() > 1) names += ',';
    names += '"' + m + '"';  // catalogue names: no quote or backslash
  }
  names += '}';
  auto r = db.exec(
      "SELECT metric, key, value, ts::text FROM ("
      " (SELECT DISTINCT ON (metric, key) metric, key, value, ts FROM text_facts"
      "  WHERE server_id = $1 AND metric = ANY($2::text[])"
      "  AND hour >= to_timestamp($3::float8) - interval '7 days' AND ts < $3::float8"
      "  ORDER BY metric, key, ts DESC)"
      " UNION ALL"
      " (SELECT metric, key, value, ts FROM text_facts"
      "  WHERE server_id = $1 AND metric = ANY($2::text[])"
      "  AND hour >= date_trunc('hour', to_timestamp($3::float8)) AND ts BETWEEN $3::float8 AND $4::float8)"
      ") f ORDER BY ts",
      {server_id, names, unixText(from), unixText(to)});
  if (!r) return std::unexpected(r.error());
  std::vector<TextFactRow> out;
  out.reserve(static_cast<size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    out.push_back({r->text(i, 0), r->text(i, 1), r->text(i, 2), std::strtod(r->text(i, 3).c_str(), nullptr)});
  }
  return out;
}

Result<std::optional<ZoneOffsets>> zoneOffsets(Db& db, const std::string& server_id, double from, double to) {
  // The zone was checked against the database's list when it was stored.
  auto r = db.exec(
      "SELECT s.timezone, h::text,"
      " extract(epoch FROM (to_timestamp(h) AT TIME ZONE s.timezone) - (to_timestamp(h) AT TIME ZONE 'UTC'))::int::text"
      " FROM servers s, generate_series(floor($2::float8 / 3600)::bigint * 3600,"
      "                                 ceil($3::float8 / 3600)::bigint * 3600, 3600) h"
      " WHERE s.server_id = $1 ORDER BY h",
      {server_id, unixText(from), unixText(to)});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<ZoneOffsets>();
  ZoneOffsets z;
  z.zone = r->text(0, 0);
  z.first_hour = std::strtod(r->text(0, 1).c_str(), nullptr);
  for (int i = 0; i < r->size(); ++i) z.offsets.push_back(std::atoi(r->text(i, 2).c_str()));
  return std::optional<ZoneOffsets>(std::move(z));
}

Result<std::optional<double>> firstPayloadAt(Db& db, const std::string& server_id) {
  auto r = db.exec("SELECT extract(epoch FROM min(received_at))::float8::text FROM payloads WHERE server_id = $1",
                   {server_id});
  if (!r) return std::unexpected(r.error());
  if (r->empty() || r->isNull(0, 0)) return std::optional<double>();
  return std::optional<double>(std::strtod(r->text(0, 0).c_str(), nullptr));
}
