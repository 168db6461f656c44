#pragma once
// Every read and write of the service's data: servers and their tokens,
// tenants with their passwords, page sessions and API tokens, payloads,
// newest values and samples, commands and profiles. The statements live
// here and in schema.cc only; the exchanges, pages, API, exposition and
// upkeep reach these functions through their store interfaces, whose
// PostgreSQL implementations call them on the worker's connection.
// Statements are parameterised; what an agent sent is stored as the text it
// is.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "central/store/db.h"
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

// Registers a host: a new server with a `prefix`ed identifier, an orphan,
// or, when the request names a known server with the same fingerprint, that
// server again with new tokens (the old ones revoked), still its tenant's
// when it had one. Either way a new claim code is issued; only its digest
// is kept.
[[nodiscard]] Result<RegisterResult> registerServer(Db& db, const RegisterRequest& req,
                                                    const std::string& region,
                                                    const std::string& prefix);

// What an accepted payload adds to its server's newest values (see
// latestUpdateOf): merged in the statement that stores the payload.
struct LatestUpdate {
  std::string collected_local;  // "YYYY-MM-DD HH:MM:SS" on the host's clock; "" when unreadable
  std::string run;              // JSON array: attempted, succeeded, failed, collection seconds
  // JSON objects of the metrics collected (name -> [time, frequency,
  // seconds, value lines...]) and failed ("!" name -> [time, frequency,
  // seconds]), the byte 0x01 standing for the collection time.
  std::string metrics_json, failures_json;
  int failure_count = 0;
  std::vector<std::string> cleared;  // "!" keys of the metrics this payload collected
  std::vector<std::string> failed;   // keys of the metrics whose run failed in it
  size_t dropped_lines = 0;          // value lines past the bounds, left out
  std::optional<double> cpu_pct, memory_pct, connections, max_connections, lag_s, disk_pct;
  std::string disk_mount;
};

// A payload the ingest accepted.
struct PayloadRecord {
  std::string sha256, frequency, collector_id;
  const std::string* text = nullptr;
  const LatestUpdate* latest = nullptr;
  // The zstd frame the text arrived in, stored in its place when smaller.
  const std::string* frame = nullptr;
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

// Queues `word` for the server and returns the command's identifier; fails
// when the server is unknown.
[[nodiscard]] Result<std::string> queueCommand(Db& db, const std::string& server_id, const std::string& word);

// What one pass over the delivered commands did (see settleCommands).
struct CommandSweep {
  int answered = 0;  // their answers had arrived
  int requeued = 0;  // unanswered in time, queued once more
  int lost = 0;      // repeats unanswered in time: not queued again
};
// Settles the delivered commands still waiting for their answer (a profile
// upload for "profile", a registration for "reregister", the next payload
// for the others; "suspend" has none): those answered are marked so; those
// unanswered `periods` times the server's shortest frequency after their
// delivery (the frequencies of its payloads, `default_minutes` for a server
// that has sent none) stop being waited for, and each that is not itself a
// repeat is queued once more. Rows another instance is settling are skipped.
[[nodiscard]] Result<CommandSweep> settleCommands(Db& db, int periods, int default_minutes);

// One of a server's commands as the operator sees it. `state` is one of
// queued, delivered, answered, requeued, lost; times are UTC
// ("YYYY-MM-DDTHH:MM:SSZ"), "-" when none.
struct CommandRow {
  std::string id, word, state, queued, delivered, answered, expired;
  std::string requeue_of, requeued_as;  // command ids, "" when none
};
// The server's commands, oldest first; nullopt when no server has that identifier.
[[nodiscard]] Result<std::optional<std::vector<CommandRow>>> serverCommands(Db& db, const std::string& server_id);

// Adds a tenant (the address lower-cased); adding one twice is no error.
[[nodiscard]] Status addTenant(Db& db, const std::string& email);

// Every tenant, by address: what it holds (servers in its fleet, live API
// tokens, open page sessions) and whether it can sign in.
struct TenantRow {
  std::string email, created;  // created in UTC
  long servers = 0, api_tokens = 0, sessions = 0;
  bool password = false;
};
[[nodiscard]] Result<std::vector<TenantRow>> listTenants(Db& db);

// What removing a tenant took away.
struct TenantRemoval {
  long servers = 0, api_tokens = 0, sessions = 0;
};
// Removes the tenant with its password, sessions and API tokens; its
// servers leave its fleet as removeServer takes one out (their tokens
// revoked, claimable by no one, deleted with their data by the upkeep after
// orphan_days), all in one transaction. nullopt when there is no such tenant.
[[nodiscard]] Result<std::optional<TenantRemoval>> removeTenant(Db& db, const std::string& email);

// How a claim of a server for a tenant ended.
enum class ClaimOutcome {
  kClaimed,      // the server is the tenant's: it was an orphan, or already the tenant's
  kNoTenant,     // no tenant has that address
  kNoServer,     // no server has that identifier
  kWrongCode,    // a claim code was given and is not the server's
  kOtherTenant,  // another tenant holds the server, and keeps it
};
// The one rule by which a server gets its tenant, whoever asks: an orphan
// goes to the tenant of `email` (compared lower-cased), a server already
// that tenant's stays so, and a claimed server stays with its tenant. The
// agent's associate exchange proves the host with its primary token and
// passes no code; the claim button of the server page passes the code
// issued at the server's latest registration, without which (or with a
// wrong one) nothing changes: knowing a server's identifier is not enough.
[[nodiscard]] Result<ClaimOutcome> claimServer(Db& db, const std::string& server_id, const std::string& email,
                                               const std::optional<std::string>& code = std::nullopt);

// A claim code as typed, in the form it was issued: upper case, without
// blanks or dashes (people copy "abcd efgh" or "ABCD-EFGH" too).
std::string normalClaimCode(std::string_view typed);

// The query parameter of the server page that carries a claim code.
inline constexpr const char* kClaimCodeParam = "code";
// The claim link returned at registration: the server page with its code,
// "/tvx/server/<id>?code=<code>".
std::string claimPath(const std::string& server_id, const std::string& code);

// PostgreSQL profiles kept per server: storing one drops those older than
// the newest kKeptProfiles.
inline constexpr int kKeptProfiles = 10;
[[nodiscard]] Status storeProfile(Db& db, const std::string& server_id, const std::string& profile);

// Takes a server out of the tenant's fleet: its tokens revoked, nobody's,
// never claimed again, its page gone; the upkeep deletes it with its data
// (expireOrphans). False when the tenant holds no such server.
[[nodiscard]] Result<bool> removeServer(Db& db, const std::string& server_id, const std::string& email);

// Deletes, with all their data, up to `limit` servers nobody holds: those
// never claimed and registered more than `orphan_days` ago, and those
// removed that long ago. Returns how many went.
[[nodiscard]] Result<int> expireOrphans(Db& db, int orphan_days, int limit);

// Keeps `key_check` (see keyedDigest) as the database's envelope key check
// unless it has one; returns the one it keeps.
[[nodiscard]] Result<std::string> recordEnvelopeKeyCheck(Db& db, const std::string& key_check);

struct ServerRow {
  std::string server_id, hostname, region, tenant, last_payload;
};
[[nodiscard]] Result<std::vector<ServerRow>> listServers(Db& db);

// Every server's newest values, for the exposition.
struct LatestValues {
  std::string server_id, hostname;
  double received_unix = 0;
  // server_latest.runs, and a JSON array of objects holding the newest
  // values (see latestMetricsSql): read by parseLatest.
  std::string runs, metrics;
};
// Only the servers whose identifier hashes to `shard` of `of` (0 of 1: all),
// none that its tenant removed.
// At most `limit` of them, after the server `after` in identifier order.
[[nodiscard]] Result<std::vector<LatestValues>> latestValues(Db& db, int shard, int of, const std::string& after,
                                                             int limit);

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

// A fleet row's key figures, read from the columns from `col` on in the
// order both fleet statements select them: cpu, memory, connections, their
// maximum, lag, disk and the disk's mount.
template <class Row>
void readKeyFigures(const SqlRows& r, int row, int col, Row& out) {
  out.cpu_pct = r.number(row, col);
  out.memory_pct = r.number(row, col + 1);
  out.connections = r.number(row, col + 2);
  out.max_connections = r.number(row, col + 3);
  out.lag_s = r.number(row, col + 4);
  out.disk_pct = r.number(row, col + 5);
  out.disk_mount = r.text(row, col + 6);
}

// A server's newest values: its runs and metrics as LatestValues has them.
struct ServerLatestRow {
  std::string runs, metrics;
  double now_unix = 0;
};
[[nodiscard]] Result<std::optional<ServerLatestRow>> serverLatest(Db& db, const std::string& server_id);

// ---- samples: the history decoded from stored payloads ----

// The start of the next hour of arrivals to decode into samples, when it
// has ended; nullopt when every ended hour is done. Unix seconds.
[[nodiscard]] Result<std::optional<double>> nextSamplesHour(Db& db);

// Servers with payloads that arrived in [hour, hour + 1 h).
[[nodiscard]] Result<std::vector<std::string>> serversReceivedIn(Db& db, double hour);

// A stored payload with its collection time (Unix seconds).
struct CollectedPayload {
  double collected_unix = 0;
  std::string text;
};
// A server's payloads that arrived in [from, to), oldest collection first;
// with `collected_from`, only those collected at or after it.
[[nodiscard]] Result<std::vector<CollectedPayload>> payloadsReceivedIn(Db& db, const std::string& server_id,
                                                                       double from, std::optional<double> to,
                                                                       double collected_from = 0);

// One server's decoded hour: a row per metric.
struct SamplesRow {
  std::string metric;
  std::vector<double> times;
  std::vector<std::string> keys;
  std::vector<double> vals;  // keys.size() x times.size(), series by series
};
struct TextFactRow {
  std::string metric, key, value;
  double ts = 0;
};
// Writes one server's hour (again: what is there already stays).
[[nodiscard]] Status insertSamples(Db& db, const std::string& server_id, double hour,
                                   const std::vector<SamplesRow>& rows, const std::vector<TextFactRow>& facts);
// Each text fact's last value before `hour`, as "metric\nkey" -> value,
// from the week before it (older ones are written again when next seen).
[[nodiscard]] Result<std::map<std::string, std::string>> lastFactsBefore(Db& db, const std::string& server_id,
                                                                         double hour);
// Notes that every arrival before `until` is decoded.
[[nodiscard]] Status markSamplesDone(Db& db, double until);
// Arrivals from this instant on are not decoded yet (0 when none is).
[[nodiscard]] Result<double> samplesDoneUntil(Db& db);

// Runs `body` holding the lock that lets one service instance decode at a
// time; false when another holds it.
[[nodiscard]] Result<bool> withSamplesLock(Db& db, const std::function<Status()>& body);

// The decoded samples of one metric field of a server collected in
// [from, to]: (time, series key, value), hour by hour and within an hour
// series by series, each oldest first. An empty field reads every field
// of the metric.
struct SamplePoint {
  double ts = 0;
  std::string key;
  double value = 0;
};
[[nodiscard]] Result<std::vector<SamplePoint>> samplesOf(Db& db, const std::string& server_id,
                                                         const std::string& metric, const std::string& field,
                                                         double from, double to);
// The same samples of some fields (none: every field) as one list of
// (time, value) per series key, each in the order samplesOf gives them,
// the keys in the order first met (a key of the rows read may have no
// point in the range): a series over days is as many points, without a
// copy of its key each.
struct KeySamples {
  std::string key;
  std::vector<std::pair<double, double>> points;
};
[[nodiscard]] Result<std::vector<KeySamples>> keySamplesOf(Db& db, const std::string& server_id,
                                                           const std::string& metric,
                                                           const std::vector<std::string>& fields, double from,
                                                           double to);

// The text facts of `metrics` collected in [from, to], each key's last
// value before `from` (from the week before) first: oldest first.
[[nodiscard]] Result<std::vector<TextFactRow>> textFactsBetween(Db& db, const std::string& server_id,
                                                                const std::vector<std::string>& metrics,
                                                                double from, double to);

// When the server's oldest stored payload arrived (Unix seconds); nullopt
// when it has none.
[[nodiscard]] Result<std::optional<double>> firstPayloadAt(Db& db, const std::string& server_id);

// The server's time zone (as its profile named it, else UTC) and its offset
// from UTC in seconds for each hour from the one holding `from` to past
// `to`; nullopt when no server has that identifier.
struct ZoneOffsets {
  std::string zone;
  double first_hour = 0;
  std::vector<int> offsets;
};
[[nodiscard]] Result<std::optional<ZoneOffsets>> zoneOffsets(Db& db, const std::string& server_id, double from,
                                                             double to);

// ---- the JSON API's tokens and reads ----

// Makes a read-only API token for the tenant under `name` and returns it
// (only its digest is kept). Fails when the tenant is unknown or already
// has a token of that name.
[[nodiscard]] Result<std::string> addApiToken(Db& db, const std::string& email, const std::string& name);
struct ApiTokenRow {
  std::string name, created, revoked;  // revoked "" while live; times in UTC
};
[[nodiscard]] Result<std::vector<ApiTokenRow>> listApiTokens(Db& db, const std::string& email);
// False when the tenant has no live token of that name.
[[nodiscard]] Result<bool> revokeApiToken(Db& db, const std::string& email, const std::string& name);
// The tenant a presented live token belongs to.
[[nodiscard]] Result<std::optional<std::string>> apiTokenTenant(Db& db, const std::string& presented);

// The host name of a server the tenant owns; nullopt for any other server.
[[nodiscard]] Result<std::optional<std::string>> tenantServerHost(Db& db, const std::string& server_id,
                                                                  const std::string& email);

// True when the database answers a statement (the activation sweep's
// question whether registration can work).
[[nodiscard]] bool databaseAnswers(Db& db);

// ---- the pages' reads ----

// What a server's page lists about it.
struct ServerFacts {
  std::string hostname, region, ip_address, os, pg_version;
  std::string tenant;      // "" while it is an orphan
  std::string registered;  // "YYYY-MM-DD HH:MM:SS UTC"
  std::string machine_id;
};
// nullopt when no server has that identifier, or its tenant removed it.
[[nodiscard]] Result<std::optional<ServerFacts>> serverFacts(Db& db, const std::string& server_id);

// True when the server has sent a PostgreSQL profile.
[[nodiscard]] Result<bool> hasProfile(Db& db, const std::string& server_id);

// The text of the server's newest stored payload; nullopt when it has none.
[[nodiscard]] Result<std::optional<std::string>> newestPayload(Db& db, const std::string& server_id);
// The server's newest PostgreSQL profile (JSON); nullopt when it has none.
[[nodiscard]] Result<std::optional<std::string>> newestProfile(Db& db, const std::string& server_id);

// ---- tenants' passwords and page sessions ----

// A tenant's address as stored and its password's digest (see hashPassword).
struct TenantPassword {
  std::string email, hash;
};
// nullopt when no tenant has the address (compared lower-cased) or it has no password.
[[nodiscard]] Result<std::optional<TenantPassword>> tenantPassword(Db& db, const std::string& email);
// Keeps `hash` as the tenant's password digest and ends every page session
// of the tenant in the same statement, so a session opened with the old
// password does not outlive it. The number of sessions ended; nullopt when
// no tenant has the address.
[[nodiscard]] Result<std::optional<int>> setPasswordHash(Db& db, const std::string& email,
                                                         const std::string& hash);

// A signed-in tenant: its address and the token its forms carry.
struct PageSession {
  std::string email;
  std::string csrf;
};
// Opens a session of `hours` for the cookie's value (only its digest is
// kept), and drops the tenant's expired ones.
[[nodiscard]] Status addSession(Db& db, const std::string& email, const std::string& cookie,
                                const std::string& csrf, int hours);
// The live session of a cookie's value, nullopt when none (unknown or expired).
[[nodiscard]] Result<std::optional<PageSession>> storedSession(Db& db, const std::string& cookie);
[[nodiscard]] Status deleteSession(Db& db, const std::string& cookie);
