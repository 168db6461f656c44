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

// What an accepted payload adds to its server's newest values (see
// latestUpdateOf): merged in the statement that stores the payload.
struct LatestUpdate {
  std::string collected_local;  // "YYYY-MM-DD HH:MM:SS" on the host's clock; "" when unreadable
  std::string run;              // JSON array: attempted, succeeded, failed, collection seconds
  // Block (or "!" block for a failure) and its entry without the time: a
  // JSON array of frequency, seconds and the value lines.
  std::vector<std::string> keys, entries;
  std::vector<std::string> cleared;  // "!" keys of the blocks this payload collected
  size_t dropped_lines = 0;          // value lines past the bounds, left out
  std::optional<double> cpu_pct, memory_pct, connections, max_connections, lag_s, disk_pct;
  std::string disk_mount;
};

// A payload the ingest accepted.
struct PayloadRecord {
  std::string sha256, frequency, collector_id;
  const std::string* text = nullptr;
  const LatestUpdate* latest = nullptr;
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

// Every server's newest values, for the exposition.
struct LatestValues {
  std::string server_id, hostname;
  double received_unix = 0;
  std::string runs, metrics;  // the JSON objects of server_latest
};
[[nodiscard]] Result<std::vector<LatestValues>> latestValues(Db& db);

// The newest stored payload of each frequency of every server that has
// payloads but no newest values (stored before the service kept them),
// oldest first.
struct StoredRun {
  std::string server_id, received_at, frequency, text;  // received_at as PostgreSQL's text
};
[[nodiscard]] Result<std::vector<StoredRun>> runsToBackfill(Db& db);

// Merges one stored payload's values as the ingest would have.
[[nodiscard]] Status mergeLatest(Db& db, const StoredRun& run, const LatestUpdate& update);

// One row of a tenant's fleet: the server and its newest key figures
// (age_s unset when it never sent a payload).
struct FleetLatest {
  std::string server_id, hostname, region;
  std::optional<double> age_s;
  double now_unix = 0;
  std::string runs;  // server_latest.runs
  int failed_metrics = 0;
  std::optional<double> cpu_pct, memory_pct, connections, max_connections, lag_s, disk_pct;
  std::string disk_mount;
};
[[nodiscard]] Result<std::vector<FleetLatest>> fleetRows(Db& db, const std::string& tenant);

// A server's newest values: the JSON of its server_latest row ("" when none).
struct ServerLatestRow {
  std::string runs, metrics;
  double now_unix = 0;
};
[[nodiscard]] Result<std::optional<ServerLatestRow>> serverLatest(Db& db, const std::string& server_id);
