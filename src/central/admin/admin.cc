#include "central/admin/admin.h"

#include <sys/stat.h>

#include <cctype>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "central/admin/listing.h"
#include "central/history/latest.h"
#include "central/history/samples.h"
#include "central/pages/sign_in.h"
#include "central/store/db.h"
#include "central/store/schema.h"
#include "central/store/secrets.h"
#include "central/store/store.h"
#include "protocol/envelope.h"
#include "protocol/metric_catalogue.h"
#include "protocol/wire.h"

namespace {

Result<std::unique_ptr<Db>> open(const CentralSettings& s) { return Db::connect(s.database); }

// The text under the envelope key whose HMAC the database keeps.
constexpr std::string_view kKeyCheckLabel = "pg_vardell_central envelope key check";

// Records the key's check when the database has none, and fails when it
// holds another key's.
Status matchEnvelopeKey(Db& db, const EnvelopeKey& key) {
  std::string check = keyedDigest(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), kKeyCheckLabel);
  if (check.empty()) return fail("envelope_passphrase: cannot compute the key check");
  auto kept = recordEnvelopeKeyCheck(db, check);
  if (!kept) return std::unexpected(kept.error());
  if (!sameSecret(*kept, check)) {
    return fail("envelope_passphrase is not the one this database was set up with: "
                "every instance on one database must use the same passphrase");
  }
  return {};
}

// The version the release directory announces, "" when none.
std::string currentRelease(const std::string& version_file) {
  auto text = readRegularFile(version_file, 4096);
  return text ? trimSpace(*text) : "";
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  // Piece by piece: runs of digits as numbers, any other run as text.
  size_t i = 0, j = 0;
  auto piece = [](std::string_view s, size_t& at) {
    size_t start = at;
    bool digits = std::isdigit(static_cast<unsigned char>(s[at])) != 0;
    while (at < s.size() && (std::isdigit(static_cast<unsigned char>(s[at])) != 0) == digits) ++at;
    return s.substr(start, at - start);
  };
  while (i < a.size() && j < b.size()) {
    std::string_view x = piece(a, i), y = piece(b, j);
    bool xd = std::isdigit(static_cast<unsigned char>(x[0])) != 0, yd = std::isdigit(static_cast<unsigned char>(y[0])) != 0;
    if (xd && yd) {
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    }
    if (x != y) return x < y ? -1 : 1;
  }
  // Where one ends and the other goes on, the longer is the later ("1.2.1"
  // after "1.2"), unless what follows is a pre-release ("1.2-rc1" before "1.2").
  if (i < a.size()) return a[i] == '-' ? -1 : 1;
  if (j < b.size()) return b[j] == '-' ? 1 : -1;
  return 0;
}

Status initDatabase(const CentralSettings& s) {
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  auto applied = migrate(**db);
  if (!applied) return wrap("init-db", applied.error());
  for (const std::string& name : *applied) fmt::print("applied {}\n", name);
  if (applied->empty()) fmt::print("schema is current\n");
  if (auto made = maintainPartitions(**db, s.retention_days); !made) return made;
  if (!s.envelope_passphrase.empty()) {
    auto key = envelopeKey(s.envelope_passphrase);
    if (!key) return wrap("envelope_passphrase", key.error());
    if (auto m = matchEnvelopeKey(**db, *key); !m) return wrap("init-db", m.error());
  }
  auto granted = grantReaderRole(**db);
  if (!granted) return wrap("init-db: granting vardell_reader the samples view", granted.error());
  // Payloads stored before the service kept newest values: their servers
  // show what they last sent at once, not after their next run.
  auto merged = backfillLatest(**db);
  if (!merged) return wrap("init-db: merging stored payloads", merged.error());
  if (*merged > 0) fmt::print("merged the newest values of {} stored payloads\n", *merged);
  // And their history, hour by hour of arrival.
  auto decoded = decodeSamples(**db, 0);
  if (!decoded) return wrap("init-db: decoding stored payloads", decoded.error());
  if (*decoded > 0) fmt::print("decoded {} hours of stored payloads into samples\n", *decoded);
  return {};
}

Status checkSchemaCurrent(const CentralSettings& s) {
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  auto have = appliedSchemaVersion(**db);
  int known = migrations().back().version;
  if (!have || *have < known) return fail("the database schema is not current: run init-db");
  // A newer build migrated it: this one would misread what it wrote.
  if (*have > known) {
    return fail(fmt::format("the database schema is version {}, newer than this build knows ({}): "
                            "run the pg_vardell_central that migrated it",
                            *have, known));
  }
  return {};
}

Status checkEnvelopeKey(const CentralSettings& s, const EnvelopeKey& key) {
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  return matchEnvelopeKey(**db, key);
}

Status addTenantCommand(const CentralSettings& s, const std::string& email, const std::string& password) {
  std::string e = trimSpace(email);
  if (e.empty() || e.size() > 254 || e.find('@') == std::string::npos) {
    return fail(fmt::format("tenant add: {} is not an e-mail address", quoteText(e)));
  }
  // A short password stops the command before the tenant is added.
  if (!password.empty()) {
    if (auto ok = checkNewPassword(password); !ok) return wrap("tenant add", ok.error());
  }
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  if (auto added = addTenant(**db, e); !added) return added;
  if (password.empty()) return {};
  // Adding a tenant again replaces its password, and ends its sessions like
  // any change of password.
  if (auto set = setTenantPassword(**db, e, password); !set) return wrap("tenant add", set.error());
  return {};
}

Status changePasswordCommand(const CentralSettings& s, const std::string& email, const std::string& password) {
  if (auto ok = checkNewPassword(password); !ok) return wrap("tenant passwd", ok.error());
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  auto ended = setTenantPassword(**db, email, password);
  if (!ended) return wrap("tenant passwd", ended.error());
  fmt::print("password of {} changed; {} page session{} ended\n", toLower(trimSpace(email)), *ended,
             *ended == 1 ? "" : "s");
  return {};
}

Status queueCommandFor(const CentralSettings& s, const std::string& server_id, const std::string& word) {
  ServerCommand command = parseServerCommand(word);
  bool known = command != ServerCommand::kNone && command != ServerCommand::kUnknown;
  if (!known) {
    return fail(fmt::format("command: {} is not one of full, rotate, update, profile, suspend, "
                            "reconfig, reregister", quoteText(word)));
  }
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  auto id = queueCommand(**db, server_id, word);
  if (!id) return wrap("command", id.error());
  fmt::print("queued {} for {} as command {}; it is delivered with the server's next health check\n", word,
             terminalText(server_id), *id);
  return {};
}

Status publishRelease(const CentralSettings& s, const std::string& file, const std::string& version,
                      bool allow_downgrade) {
  if (version.empty() || version.size() > 64 ||
      version.find_first_of(" \t\r\n\"\\") != std::string::npos) {
    return fail("release: the version must be 1 to 64 characters without blanks");
  }
  std::string base = s.release_dir + kDownloadPath;
  // Agents install whatever version differs from theirs, an older one too:
  // going back is said out loud.
  std::string current = currentRelease(base + kVersionSuffix);
  if (!current.empty() && compareVersions(version, current) < 0 && !allow_downgrade) {
    return fail(fmt::format("release: {} is lower than the current release {}: pass --allow-downgrade "
                            "to publish it all the same",
                            version, terminalText(current)));
  }
  auto binary = readRegularFile(file, 512u << 20);
  if (!binary) return wrap("release", binary.error());
  auto digest = sha256Hex(*binary);
  if (!digest) return wrap("release", digest.error());
  mkdir(s.release_dir.c_str(), 0755);
  if (auto w = replaceFileAtomically(base, *binary, 0755); !w) return wrap("release", w.error());
  if (auto w = replaceFileAtomically(base + kChecksumSuffix, *digest + "  pg_vardell\n", 0644); !w) {
    return wrap("release", w.error());
  }
  if (auto w = replaceFileAtomically(base + kVersionSuffix, version + "\n", 0644); !w) {
    return wrap("release", w.error());
  }
  std::string was = current.empty() ? "" : fmt::format(" (was {})", terminalText(current));
  fmt::print("published pg_vardell {}{}: {} bytes, sha256 {}, in {}\n", version, was, binary->size(), *digest,
             terminalText(s.release_dir));
  return {};
}

Result<Listing> serversTable(const CentralSettings& s) {
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  auto rows = listServers(**db);
  if (!rows) return std::unexpected(rows.error());
  Listing out{{{"SERVER", "server_id", 18}, {"HOST", "host", 24}, {"REGION", "region", 6}, {"TENANT", "tenant", 32},
               {"LAST PAYLOAD", "last_payload", 0}},
              {}};
  auto orNull = [](const std::string& v) { return v == "-" ? nlohmann::json() : nlohmann::json(v); };
  for (const ServerRow& r : *rows) {
    out.rows.push_back({r.server_id, r.hostname, r.region, r.tenant, orNull(r.last_payload)});
  }
  return out;
}

Result<Listing> commandsTable(const CentralSettings& s, const std::string& server_id) {
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  auto rows = serverCommands(**db, server_id);
  if (!rows) return wrap("commands", rows.error());
  if (!*rows) return fail("commands: no server " + terminalText(server_id));
  Listing out{{{"ID", "id", 8}, {"COMMAND", "command", 11}, {"STATE", "state", 10}, {"QUEUED", "queued", 21},
               {"DELIVERED", "delivered", 21}, {"ANSWERED", "answered", 21}, {"EXPIRED", "expired", 21},
               {"NOTE", "note", 0}},
              {}};
  auto orNull = [](const std::string& v) { return v == "-" || v.empty() ? nlohmann::json() : nlohmann::json(v); };
  for (const CommandRow& r : **rows) {
    std::string note;
    if (!r.requeue_of.empty()) note = "repeats " + r.requeue_of;
    if (!r.requeued_as.empty()) note = "queued again as " + r.requeued_as;
    if (r.word == "suspend" && r.state == "delivered") note = "no answer expected";
    out.rows.push_back({r.id, r.word, r.state, orNull(r.queued), orNull(r.delivered), orNull(r.answered),
                        orNull(r.expired), note});
  }
  return out;
}

Status tokenCommand(const CentralSettings& s, const std::vector<std::string>& args) {
  // args: add EMAIL NAME | revoke EMAIL NAME
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  const std::string& verb = args[0];
  if (verb == "add") {
    const std::string& name = args[2];
    if (name.empty() || name.size() > 64 || name.find_first_of(" \t\r\n") != std::string::npos) {
      return fail(fmt::format("token add: {} is not a token name (1 to 64 characters, no blanks)", quoteText(name)));
    }
    auto token = addApiToken(**db, args[1], name);
    if (!token) return wrap("token add", token.error());
    // Shown this once: only its digest is kept.
    fmt::print("{}\n", *token);
    return {};
  }
  auto revoked = revokeApiToken(**db, args[1], args[2]);
  if (!revoked) return wrap("token revoke", revoked.error());
  if (!*revoked) return fail(fmt::format("token revoke: {} has no live token named {}", args[1], quoteText(args[2])));
  fmt::print("revoked {}\n", args[2]);
  return {};
}

Result<Listing> tokenTable(const CentralSettings& s, const std::string& email) {
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  auto rows = listApiTokens(**db, email);
  if (!rows) return wrap("token list", rows.error());
  Listing out{{{"NAME", "name", 24}, {"CREATED", "created", 21}, {"REVOKED", "revoked", 0}}, {}};
  for (const ApiTokenRow& r : *rows) {
    out.rows.push_back({r.name, r.created, r.revoked.empty() ? nlohmann::json() : nlohmann::json(r.revoked)});
  }
  return out;
}

Result<Listing> tenantsTable(const CentralSettings& s) {
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  auto rows = listTenants(**db);
  if (!rows) return wrap("tenant list", rows.error());
  Listing out{{{"TENANT", "email", 32},
               {"CREATED", "created", 21},
               {"SERVERS", "servers", 8},
               {"API TOKENS", "api_tokens", 11},
               {"SESSIONS", "sessions", 9},
               {"PASSWORD", "password", 0}},
              {}};
  for (const TenantRow& r : *rows) out.rows.push_back({r.email, r.created, r.servers, r.api_tokens, r.sessions, r.password});
  return out;
}

Status removeTenantCommand(const CentralSettings& s, const std::string& email) {
  auto db = open(s);
  if (!db) return std::unexpected(db.error());
  auto removed = removeTenant(**db, email);
  if (!removed) return wrap("tenant remove", removed.error());
  if (!*removed) return fail("tenant remove: no tenant " + terminalText(toLower(trimSpace(email))));
  auto plural = [](long n, const char* one) { return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s"); };
  fmt::print("removed tenant {}: {} out of service (tokens revoked, deleted with their data after {} days), "
             "{} and {} ended\n",
             toLower(trimSpace(email)), plural((*removed)->servers, "server"), s.orphan_days,
             plural((*removed)->api_tokens, "API token"), plural((*removed)->sessions, "page session"));
  return {};
}

Listing metricsTable() {
  Listing out{{{"METRIC", "name", 0},
               {"BLOCK", "block", 0},
               {"FAMILY", "family", 0},
               {"FREQUENCY", "frequency", 0},
               {"SOURCE", "source", 0},
               {"HELP", "help", 0},
               {"FIELDS", "fields", 0}},
              {}};
  static constexpr std::string_view kKinds[] = {"label", "gauge", "counter", "text", "literal", "rest"};
  for (const MetricDef& m : metricCatalogue()) {
    nlohmann::json fields = nlohmann::json::array();
    for (const FieldDef& f : fieldsOf(m)) {
      if (f.kind == FieldKind::kLiteral || f.kind == FieldKind::kRest) continue;
      nlohmann::json field = {{"name", f.name}, {"kind", kKinds[static_cast<size_t>(f.kind)]}};
      if (!f.unit.empty()) field["unit"] = f.unit;
      fields.push_back(std::move(field));
    }
    out.rows.push_back({std::string(m.name), std::string(m.block), std::string(m.family),
                        m.frequency.empty() ? nlohmann::json() : nlohmann::json(std::string(m.frequency)),
                        std::string(sourceName(m.source)), std::string(m.help), std::move(fields)});
  }
  return out;
}
