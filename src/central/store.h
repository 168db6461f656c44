#pragma once
// Every read and write of the service's data: servers and their tokens,
// tenants, payloads, commands and profiles. Statements are parameterised;
// what an agent sent is stored as the text it is.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "central/db.h"
#include "protocol/messages.h"

// The server a presented token belongs to.
struct TokenOwner {
  std::string server_id;
  std::string kind;  // "main" or "back"
  bool revoked = false;
};

// Looks a presented token up by the SHA-256 of its text; nullopt when no
// server ever held it.
[[nodiscard]] Result<std::optional<TokenOwner>> findToken(Db& db, const std::string& presented);

// True when a server with this identifier is known.
[[nodiscard]] Result<bool> serverKnown(Db& db, const std::string& server_id);

// Registers a host: a new server with a `prefix`ed identifier, or, when the
// request names a known server with the same fingerprint, that server again
// with new tokens (the old ones revoked). Either way the server is an orphan.
[[nodiscard]] Result<RegisterResult> registerServer(Db& db, const RegisterRequest& req,
                                                    const std::string& region,
                                                    const std::string& prefix);

// A payload the ingest accepted.
struct PayloadRecord {
  std::string sha256, frequency, collector_id;
  const std::string* text = nullptr;
};

// Stores a payload for the server whose token is presented, in the one
// statement that also looks the token up: once per server and digest,
// durably (returns after the commit). `owner` is the token's owner as
// findToken gives it; nothing is stored unless it is live. A repeat
// returns the first upload's acknowledgement.
struct StoredPayload {
  std::optional<TokenOwner> owner;
  std::string ack_id;  // "" when nothing was stored (no live token)
  bool duplicate = false;
};
[[nodiscard]] Result<StoredPayload> storePayload(Db& db, const std::string& presented, const PayloadRecord& p);

// What a health check needs in one round trip: the owner of a presented
// token and, when the token is live, its server's oldest undelivered
// command, marked delivered in the same statement ("" when none): each
// command reaches exactly one reply, even with several service instances on
// one database.
struct HealthLookup {
  std::optional<TokenOwner> owner;
  std::string cmd;
};
[[nodiscard]] Result<HealthLookup> lookUpForHealth(Db& db, const std::string& presented);

// Queues `word` for the server; fails when the server is unknown.
[[nodiscard]] Status queueCommand(Db& db, const std::string& server_id, const std::string& word);

// Adds a tenant (the address lower-cased); adding one twice is no error.
[[nodiscard]] Status addTenant(Db& db, const std::string& email);

// Claims the server for the tenant; false when no tenant has that address.
[[nodiscard]] Result<bool> associateServer(Db& db, const std::string& server_id,
                                           const std::string& email);

[[nodiscard]] Status storeProfile(Db& db, const std::string& server_id, const std::string& profile);

struct ServerRow {
  std::string server_id, hostname, region, tenant, last_payload;
};
[[nodiscard]] Result<std::vector<ServerRow>> listServers(Db& db);

// Random text of `n` characters from `alphabet`, from the crypto library's generator.
std::string randomText(size_t n, std::string_view alphabet);

// Every server with its latest payload (by time received), for the exposition.
struct LatestPayload {
  std::string server_id, hostname;
  double received_unix = 0;
  std::string text;
};
[[nodiscard]] Result<std::vector<LatestPayload>> latestPayloads(Db& db);
