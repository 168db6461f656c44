// The readers in process, against stores held in memory: what the JSON API
// and the pages answer a tenant, another tenant and nobody for given data,
// and the exact lines /metrics writes for given newest values. The same
// against the real service and PostgreSQL are pinned by api_test.cc,
// fleet_page_test.cc, server_page_test.cc and exposition_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "central/api/api.h"
#include "central/config/context.h"
#include "central/exposition/scrape.h"
#include "central/history/tenant_store.h"
#include "central/pages/pages.h"
#include "central/store/connection.h"
#include "central/store/exposition_store.h"

namespace {

using json = nlohmann::json;

// One value serves both stores, because std::unexpected converts to a Step of whatever type the
// failing method returns. The text "connection lost" does not reach a client: the tests below
// expect the fault to come out as "database error", with status 503 from the API and kUnavailable
// from /metrics.
std::unexpected<Fault> lost() { return std::unexpected(databaseFault(Error{"connection lost"})); }

// One server as the tenant store holds it.
struct MemoryServer {
  ServerFacts facts;  // facts.tenant "" for an orphan
  // Empty for a server that has sent no payload yet, such as s2.
  std::optional<ServerLatestRow> latest;
  // The same newest figures are written out separately in latest, fleet and entry, since each
  // reader takes its own shape. Nothing here derives one from another, so a changed figure has to
  // be changed in all of them.
  FleetLatest fleet;  // its row of the API's list
  FleetEntry entry;   // its row of the fleet page
  // Read by serverLabels and fleetChoices, while the rows of the fleet page show the alias and
  // tags held in entry. A server with labels needs both set.
  ServerLabels labels;
  std::optional<std::string> payload;
  std::vector<AlertStateRow> alerts;
};

// Sessions, API tokens and servers in maps; when `broken`, every call fails
// as a statement on a lost connection does. The series asked for are kept.
class MemoryTenantStore final : public TenantStore {
 public:
  bool broken = false;
  std::map<std::string, PageSession> sessions;      // cookie -> session
  std::map<std::string, std::string> api_tokens;    // presented -> tenant
  std::map<std::string, MemoryServer> servers;      // identifier -> server
  // The server is not part of the key, so an answer stored here is given for whichever server is
  // asked about. That is why the tests check server_id in series_asked rather than rely on the
  // data returned.
  std::map<std::pair<std::string, std::string>, SeriesResult> series;  // (metric, field) -> answer
  std::vector<SeriesQuery> series_asked;
  // Filled by fleetSlice before it answers, so an empty list shows that the fleet was not read at
  // all.
  std::vector<FleetFilter> fleet_asked;

  // No tenant has a password here. The optional is spelled out with its type because give deduces
  // T from its argument, and a bare std::nullopt would deduce the wrong one. The other methods
  // without data do the same.
  Step<std::optional<TenantPassword>> tenantPassword(const std::string&) override {
    return give(std::optional<TenantPassword>());
  }
  // A Step of void has no value to pass through give, so this method, deleteSession and
  // setAlertThreshold test broken themselves.
  Step<void> addSession(const std::string&, const std::string&, const std::string&, int) override {
    if (broken) return lost();
    return {};
  }
  // Sessions are keyed by the cookie's value as presented. The PostgreSQL store keeps a digest of
  // it instead, so nothing about hashing is exercised here. An unknown cookie is an empty
  // optional, not a fault: the reader has to tell "signed out" from "database lost".
  Step<std::optional<PageSession>> storedSession(const std::string& cookie) override {
    auto s = sessions.find(cookie);
    return give(s == sessions.end() ? std::nullopt : std::optional(s->second));
  }
  Step<void> deleteSession(const std::string& cookie) override {
    if (broken) return lost();
    sessions.erase(cookie);
    return {};
  }
  // An unknown token gives an empty optional, which the API turns into 401, while a lost database
  // gives a fault and 503.
  Step<std::optional<std::string>> apiTokenTenant(const std::string& presented) override {
    auto t = api_tokens.find(presented);
    return give(t == api_tokens.end() ? std::nullopt : std::optional(t->second));
  }

  // The map is walked in identifier order, so s1 comes before s2. The expected JSON holds the
  // servers in an array, where order counts. An orphan has the tenant "" and so matches no
  // signed-in tenant.
  Step<std::vector<FleetLatest>> fleetRows(const std::string& tenant) override {
    std::vector<FleetLatest> out;
    for (const auto& [sid, s] : servers) {
      if (s.facts.tenant == tenant) out.push_back(s.fleet);
    }
    return give(out);
  }
  // Only the tenant of the filter is applied. Sort, offset and limit are recorded but have no
  // effect, so a request for page 2 still gets both of the tenant's rows, and the test reads the
  // recorded filter to see what was asked.
  Step<FleetSlice> fleetSlice(const FleetFilter& filter) override {
    fleet_asked.push_back(filter);
    FleetSlice out;
    for (const auto& [sid, s] : servers) {
      if (s.facts.tenant == filter.tenant) out.rows.push_back(s.entry);
    }
    out.total = static_cast<int>(out.rows.size());
    return give(out);
  }
  // The sets drop duplicates and sort, so the region menu lists eu and then us whatever order the
  // servers are in. The limit argument is ignored.
  Step<FleetChoices> fleetChoices(const std::string& tenant, int) override {
    std::set<std::string> regions, tags;
    for (const auto& [sid, s] : servers) {
      if (s.facts.tenant != tenant) continue;
      regions.insert(s.facts.region);
      tags.insert(s.labels.tags.begin(), s.labels.tags.end());
    }
    return give(FleetChoices{{regions.begin(), regions.end()}, {tags.begin(), tags.end()}});
  }

  // An unknown server and another tenant's server both give an empty optional, so a caller cannot
  // tell them apart and answers the same for both.
  Step<std::optional<std::string>> tenantServerHost(const std::string& sid, const std::string& email) override {
    const MemoryServer* s = owned(sid, email);
    return give(s ? std::optional(s->facts.hostname) : std::nullopt);
  }
  // Unlike tenantServerHost, this does not look at the tenant. The caller has to compare
  // facts.tenant itself: s9 comes back with kOther in it and must end as "No such server", while
  // s0 comes back with "" and is shown as not claimed yet.
  Step<std::optional<ServerFacts>> serverFacts(const std::string& sid) override {
    auto s = servers.find(sid);
    return give(s == servers.end() ? std::nullopt : std::optional(s->second.facts));
  }
  // Not limited to a tenant either, so the reader must have settled whose server it is before
  // asking. Unknown servers and servers without a payload both give an empty optional.
  Step<std::optional<ServerLatestRow>> serverLatest(const std::string& sid) override {
    auto s = servers.find(sid);
    return give(s == servers.end() ? std::nullopt : s->second.latest);
  }
  Step<bool> hasProfile(const std::string&) override { return give(false); }
  // Hands out the payload of any server by its identifier, s9's "THEIRS" included. A page that
  // skipped its ownership check would therefore show that text, which the page tests search for.
  Step<std::optional<std::string>> newestPayload(const std::string& sid) override {
    auto s = servers.find(sid);
    return give(s == servers.end() ? std::nullopt : s->second.payload);
  }
  Step<std::optional<std::string>> newestProfile(const std::string&) override {
    return give(std::optional<std::string>());
  }
  Step<std::optional<double>> firstPayloadAt(const std::string&) override { return give(std::optional<double>()); }
  Step<std::optional<ZoneOffsets>> zoneOffsets(const std::string&, double, double) override {
    return give(std::optional<ZoneOffsets>());
  }
  Step<std::optional<ServerLabels>> serverLabels(const std::string& sid, const std::string& tenant) override {
    const MemoryServer* s = owned(sid, tenant);
    return give(s ? std::optional(s->labels) : std::nullopt);
  }
  // This write and the ones below that return bool change nothing and answer false. The tests here
  // only read, so no write is recorded.
  Step<bool> setServerLabels(const std::string&, const std::string&, const ServerLabels&) override {
    return give(false);
  }
  Step<bool> removeServer(const std::string&, const std::string&) override { return give(false); }
  Step<std::optional<std::string>> serverOfClaimCode(const std::string&, const std::string&) override {
    return give(std::optional<std::string>());
  }
  Step<ClaimOutcome> claimServer(const std::string&, const std::string&, const std::string&) override {
    return give(ClaimOutcome::kWrongCode);
  }

  Step<DecodedHour> undecodedSince(const std::string&, double) override { return give(DecodedHour{}); }
  // The query is recorded before broken is looked at, so even a failing call leaves its trace. A
  // metric and field without a stored answer give an empty result, not a fault, which lets the
  // server page ask for all its charts while the fixture fills in only one of them. The undecoded
  // hour is ignored.
  Step<SeriesResult> querySeries(const SeriesQuery& q, const DecodedHour*) override {
    series_asked.push_back(q);
    auto answer = series.find({q.metric, q.field});
    return give(answer == series.end() ? SeriesResult{} : answer->second);
  }
  Step<KeyPoints> seriesPointsOf(const std::string&, const std::string&, const std::vector<std::string>&, double,
                                 double, const DecodedHour&) override {
    return give(KeyPoints());
  }
  Step<std::vector<ServerEvent>> serverEvents(const std::string&, double, double, const DecodedHour&) override {
    return give(std::vector<ServerEvent>());
  }

  // Empty even though s1 has a firing alert. The badge on the fleet page comes from
  // entry.firing_alerts, and the server page's list comes from serverAlertStates, so neither
  // depends on this method.
  Step<std::vector<AlertStateRow>> alertStates(const std::string&) override {
    return give(std::vector<AlertStateRow>());
  }
  Step<std::vector<AlertStateRow>> serverAlertStates(const std::string& sid) override {
    auto s = servers.find(sid);
    return give(s == servers.end() ? std::vector<AlertStateRow>() : s->second.alerts);
  }
  Step<std::vector<AlertThresholdRow>> alertThresholds(const std::string&) override {
    return give(std::vector<AlertThresholdRow>());
  }
  Step<std::vector<AlertRuleRow>> alertRules(const std::string&) override { return give(std::vector<AlertRuleRow>()); }
  Step<std::vector<SilenceRow>> liveSilences(const std::string&) override { return give(std::vector<SilenceRow>()); }
  Step<std::vector<AlertHistoryRow>> alertHistory(const std::string&, int) override {
    return give(std::vector<AlertHistoryRow>());
  }
  Step<std::vector<OutboxFailure>> outboxFailures(const std::string&, int) override {
    return give(std::vector<OutboxFailure>());
  }
  Step<std::vector<NotifyTargetRow>> notifyTargets(const std::string&) override {
    return give(std::vector<NotifyTargetRow>());
  }
  Step<std::string> insertAlertRule(const AlertRuleRow&) override { return refuse(FaultKind::kBadRequest, "no"); }
  Step<bool> updateAlertRule(const std::string&, const AlertRuleRow&) override { return give(false); }
  Step<bool> deleteAlertRule(const std::string&, const std::string&) override { return give(false); }
  Step<void> setAlertThreshold(const AlertThresholdRow&) override {
    if (broken) return lost();
    return {};
  }
  Step<std::optional<std::string>> insertSilence(const std::string&, const std::string&, int, int,
                                                 const std::string&, const std::string&) override {
    return give(std::optional<std::string>());
  }
  Step<bool> endSilence(const std::string&, const std::string&) override { return give(false); }
  Step<std::optional<std::string>> insertNotifyTarget(const NotifyTargetRow&) override {
    return give(std::optional<std::string>());
  }
  Step<bool> deleteNotifyTarget(const std::string&, const std::string&) override { return give(false); }

 private:
  // The common way out of the methods that return a value: the fault when broken is set, the value
  // otherwise. The argument is built before broken is tested, so lookups and recordings made by
  // the caller have already happened.
  template <typename T>
  Step<T> give(T value) {
    if (broken) return lost();
    return value;
  }
  // Null for an unknown identifier and for a server of someone else alike. The pointer leads into
  // the map, so callers copy what they need from it and do not keep it. The tenant is compared
  // exactly, which means that an empty one would match orphans.
  const MemoryServer* owned(const std::string& sid, const std::string& tenant) const {
    auto s = servers.find(sid);
    return s != servers.end() && s->second.facts.tenant == tenant ? &s->second : nullptr;
  }
};

constexpr const char* kTenant = "a@example.test";
constexpr const char* kOther = "b@example.test";

// Two servers of kTenant (s1 with newest values, s2 without), one of kOther
// (s9) and an orphan (s0); a session and an API token of kTenant.
MemoryTenantStore fleet() {
  // Returned by value, so every test, and every case inside a table test, starts from an untouched
  // fleet with nothing recorded.
  MemoryTenantStore store;
  store.sessions["cookie-a"] = {kTenant, "csrf-a"};
  store.api_tokens["token-a"] = kTenant;
  MemoryServer s1;
  s1.facts = {"db-one", "eu", "127.0.0.1", "Debian 12", "16.4", kTenant, "2026-12-01 10:00:00 UTC", "m1"};
  // A run is held as collected, received, attempted, succeeded, failed and seconds, under its
  // frequency. A metric is held as collected, frequency, seconds and its text, and a leading "!"
  // marks one that failed and has no text. The last number is the clock that ages are counted
  // from: 1767000120 less the collection time 1767000000 is 120 seconds, the "2 min ago" of the
  // server page.
  s1.latest = ServerLatestRow{R"({"03m":[1767000000,1767000100,10,9,1,0.5]})",
                              R"({"pg_connections":[1767000000,"03m","0.004","12/100"],)"
                              R"("!cpu_cores":[1767000050,"03m","0.001"]})",
                              1767000120};
  s1.fleet.server_id = "s1";
  s1.fleet.hostname = "db-one";
  s1.fleet.region = "eu";
  // The API gives the time of the last payload as the clock less the age: 1767000120 - 20 =
  // 1767000100, which is 09:21:40Z in the expected list.
  s1.fleet.age_s = 20;
  s1.fleet.now_unix = 1767000120;
  s1.fleet.failed_metrics = 1;
  // Percentages here become ratios in the API: 25 is answered as 0.25 and the disk's 50 as 0.5.
  // Memory and replication lag are left unset on purpose of the expected nulls.
  s1.fleet.cpu_pct = 25;
  s1.fleet.connections = 12;
  s1.fleet.max_connections = 100;
  s1.fleet.disk_pct = 50;
  s1.fleet.disk_mount = "/data";
  s1.entry.server_id = "s1";
  s1.entry.hostname = "db-one";
  s1.entry.alias = "primary";
  s1.entry.region = "eu";
  s1.entry.tags = {"prod"};
  // With a payload that is not stale, the page shows the age "20 s" in a cell of class ok. s2
  // leaves has_payload unset and gets "no payload" in a cell of class stale.
  s1.entry.has_payload = true;
  s1.entry.stale = false;
  s1.entry.age_s = 20;
  s1.entry.failed_metrics = 1;
  // The count and the worst severity together make the badge "1 firing (critical)" beside the host
  // name.
  s1.entry.firing_alerts = 1;
  s1.entry.worst_severity = "critical";
  s1.entry.cpu_pct = 25;
  s1.entry.connections = 12;
  s1.entry.max_connections = 100;
  s1.entry.disk_pct = 50;
  s1.entry.disk_mount = "/data";
  s1.labels = {"primary", {"prod"}};
  s1.payload = "CPU_CORES|8\n";
  // The first of the two times is the one the server page links around, an hour to each side:
  // 1767000000 - 3600 = 1766996400 and 1767000000 + 3600 = 1767003600.
  s1.alerts = {AlertStateRow{"s1", "k", kTenant, "PostgresDown", "critical", "db-one", "{}", "firing", 1767000000,
                             1767000060, 1, true}};
  store.servers["s1"] = s1;
  MemoryServer s2;
  // Latest, payload, labels and alerts stay empty, so this server shows how the readers present
  // absent values: null in the API and a dash on the fleet page.
  s2.facts = {"db-two", "us", "127.0.0.2", "Debian 12", "15.8", kTenant, "2026-12-02 10:00:00 UTC", "m2"};
  s2.fleet.server_id = "s2";
  s2.fleet.hostname = "db-two";
  s2.fleet.region = "us";
  s2.entry.server_id = "s2";
  s2.entry.hostname = "db-two";
  s2.entry.region = "us";
  store.servers["s2"] = s2;
  // A full copy of s1, so it has data for every reader and only its tenant keeps it out of an
  // answer. The host name in its facts and its payload are changed to words that occur nowhere
  // else, so a search of the page for them finds a leak.
  MemoryServer s9 = s1;
  s9.facts.hostname = "theirs";
  s9.facts.tenant = kOther;
  s9.fleet.server_id = s9.entry.server_id = "s9";
  s9.payload = "THEIRS|1\n";
  store.servers["s9"] = s9;
  // Copied from s2, then given an empty tenant, which is what makes a server an orphan.
  MemoryServer s0 = s2;
  s0.facts.hostname = "stray";
  s0.facts.tenant = "";
  store.servers["s0"] = s0;
  SeriesResult sessions;
  sessions.step = 60;
  sessions.unit = "count";
  // The key is the field, the separator \x1f and the labels as JSON. Each point is the time,
  // minimum, maximum, mean and count, in the order of the columns in kSeriesOfS1: at 1767000000
  // two samples between 10 and 14 with a mean of 12.
  sessions.series = {{"sessions\x1f{}", {{1767000000, 10, 14, 12, 2}, {1767000060, 11, 11, 11, 1}}}};
  store.series[{"pg_connections", "sessions"}] = sessions;
  return store;
}

// A request over TLS, as the pages and the API are only served.
HttpRequest request(const std::string& method, const std::string& path, const std::string& query = "") {
  HttpRequest r;
  r.method = method;
  r.path = path;
  r.query = query;
  // The readers answer 404 to a request that is not secure, so a test that wants that answer has
  // to clear this flag itself.
  r.secure = true;
  r.peer = "127.0.0.1";
  return r;
}

// The first header of exactly this name, or "" when there is none. The page table relies on the
// latter: a case with an empty location says that the response must not redirect.
std::string headerOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "";
}

// ---- the JSON API ----

const json kServersList = {
    {"servers",
     {{{"server_id", "s1"},
       {"host", "db-one"},
       {"region", "eu"},
       {"last_payload", "2025-12-29T09:21:40Z"},
       {"failed_metrics", 1},
       {"cpu_ratio", 0.25},
       {"memory_ratio", nullptr},
       {"connections", 12.0},
       {"max_connections", 100.0},
       {"replication_lag_seconds", nullptr},
       {"disk_used_ratio", 0.5},
       {"disk_mount", "/data"}},
      {{"server_id", "s2"},
       {"host", "db-two"},
       {"region", "us"},
       {"last_payload", nullptr},
       {"failed_metrics", 0},
       {"cpu_ratio", nullptr},
       {"memory_ratio", nullptr},
       {"connections", nullptr},
       {"max_connections", nullptr},
       {"replication_lag_seconds", nullptr},
       {"disk_used_ratio", nullptr},
       {"disk_mount", nullptr}}}}};

// The times are those of s1.latest as UTC text: 1767000000 is 09:20:00Z, 1767000100 is 09:21:40Z
// and the failed attempt at 1767000050 is 09:20:50Z. The text "12/100" is split into two numbers.
// A metric that failed and has no earlier values carries no collection time and no lines. Empty
// objects and arrays are named outright, since a bare pair of braces would not say which is meant.
const json kLatestOfS1 = {
    {"server_id", "s1"},
    {"host", "db-one"},
    {"runs",
     {{{"frequency", "03m"},
       {"collected", "2025-12-29T09:20:00Z"},
       {"received", "2025-12-29T09:21:40Z"},
       {"attempted", 10},
       {"succeeded", 9},
       {"failed", 1}}}},
    {"metrics",
     {{{"metric", "pg_connections"},
       {"family", "Sessions and connections"},
       {"collected", "2025-12-29T09:20:00Z"},
       {"frequency", "03m"},
       {"seconds", 0.004},
       {"failed", nullptr},
       {"lines",
        {{{"labels", json::object()},
          {"values", {{"sessions", 12.0}, {"max_connections", 100.0}}},
          {"texts", json::object()}}}}},
      {{"metric", "cpu_cores"},
       {"family", "CPU and load"},
       {"failed", {{"at", "2025-12-29T09:20:50Z"}, {"frequency", "03m"}}},
       {"lines", json::array()}}}}};

// The answer to kRange below. Both ends come back as Unix seconds however they were written in the
// request. JSON numbers compare by value, so 60.0 also matches a 60 in the body.
const json kSeriesOfS1 = {{"server_id", "s1"},
                          {"metric", "pg_connections"},
                          {"field", "sessions"},
                          {"unit", "count"},
                          {"rate", false},
                          {"from", 1767000000.0},
                          {"to", 1767003600.0},
                          {"step", 60.0},
                          {"columns", {"t", "min", "max", "mean", "count"}},
                          {"series",
                           {{{"labels", json::object()},
                             {"points", {{1767000000.0, 10.0, 14.0, 12.0, 2}, {1767000060.0, 11.0, 11.0, 11.0, 1}}}}}}};

// Being unknown gives 401, while asking for a server that is not one's own gives 404 with the same
// text whether it is another tenant's or an orphan. The refusal thus does not reveal that the
// server exists.
TEST(ReaderHandlersTest, ApiAnswersItsTenantAndNobodyElse) {
  struct Case {
    const char* name;
    std::string method, what, query;
    std::string auth;    // Authorization header
    std::string cookie;  // the session cookie's value
    // Status has no default and comes after these two, so each case has to write both flags out.
    bool secure = true, broken = false;
    int status;
    json body;
  };
  const json kSignIn = {{"error", "sign in, or present an API token"}};
  const json kNoServer = {{"error", "no such server"}};
  // The two ends use the two accepted forms, Unix seconds and UTC text. 2025-12-29T10:20:00Z is
  // 1767003600, an hour after the start.
  const std::string kRange = "&metric=pg_connections&field=sessions&from=1767000000&to=2025-12-29T10:20:00Z&step=60";
  const Case cases[] = {
      {"servers by token", "GET", "servers", "", "Bearer token-a", "", true, false, 200, kServersList},
      {"servers by session", "GET", "servers", "", "", "cookie-a", true, false, 200, kServersList},
      {"no token or session", "GET", "servers", "", "", "", true, false, 401, kSignIn},
      {"unknown token", "GET", "servers", "", "Bearer token-x", "", true, false, 401, kSignIn},
      {"unknown session", "GET", "latest", "server=s1", "", "cookie-x", true, false, 401, kSignIn},
      {"own server's newest values", "GET", "latest", "server=s1", "Bearer token-a", "", true, false, 200,
       kLatestOfS1},
      {"another tenant's newest values", "GET", "latest", "server=s9", "Bearer token-a", "", true, false, 404,
       kNoServer},
      {"an orphan's newest values", "GET", "latest", "server=s0", "Bearer token-a", "", true, false, 404, kNoServer},
      {"own server's series", "GET", "series", "server=s1" + kRange, "Bearer token-a", "", true, false, 200,
       kSeriesOfS1},
      {"another tenant's series", "GET", "series", "server=s9" + kRange, "Bearer token-a", "", true, false, 404,
       kNoServer},
      {"unknown metric", "GET", "series", "server=s1&metric=nope&field=x", "Bearer token-a", "", true, false, 400,
       {{"error", "unknown metric: nope"}}},
      {"text field", "GET", "series", "server=s1&metric=pg_database_size&field=size_pretty", "Bearer token-a", "",
       true, false, 400, {{"error", "metric pg_database_size has no number field size_pretty"}}},
      {"a write", "POST", "servers", "", "Bearer token-a", "", true, false, 400, {{"error", "only GET"}}},
      {"plain HTTP", "GET", "servers", "", "Bearer token-a", "", false, false, 404, {{"error", "no such route"}}},
      {"database lost", "GET", "servers", "", "Bearer token-a", "", true, true, 503, {{"error", "database error"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps the recorded queries and the broken flag from reaching the
    // next one.
    MemoryTenantStore store = fleet();
    // This makes the token lookup fail as well, so the 503 also shows that a lost database is not
    // mistaken for an unknown token.
    store.broken = c.broken;
    HttpRequest req = request(c.method, "/tvx/api/v1/" + c.what, c.query);
    req.secure = c.secure;
    // An empty string means that the header is absent, which is a different request from one with
    // an empty header.
    if (!c.auth.empty()) req.headers["Authorization"] = c.auth;
    if (!c.cookie.empty()) req.headers["Cookie"] = "__Host-vardell-session=" + c.cookie;
    HttpResponse r = handleApi(store, req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    // With exceptions turned off, a body that is not JSON parses to a discarded value. The
    // comparison then fails and prints the body instead of ending the test with an exception.
    EXPECT_EQ(json::parse(r.body, nullptr, false), c.body) << r.body;
    // Only the tenant's own server's history is ever asked for.
    for (const SeriesQuery& q : store.series_asked) EXPECT_EQ(q.server_id, "s1");
  }
}

// The first colon of a label parts its name from its value, and a colon inside the value is sent
// as %3A: database:app%3Aone becomes database = "app:one". The store has no answer for this
// metric, and the empty result is still a 200.
TEST(ReaderHandlersTest, ApiSeriesAsksTheStoreForWhatTheAddressSays) {
  MemoryTenantStore store = fleet();
  HttpRequest req = request("GET", "/tvx/api/v1/series",
                            "server=s1&metric=pg_database_size&field=bytes&label=database:app%3Aone"
                            "&from=2025-12-29T09:20:00Z&to=1767086400&step=300");
  req.headers["Authorization"] = "Bearer token-a";
  HttpResponse r = handleApi(store, req);
  ASSERT_EQ(r.status, 200) << r.body;
  // Has to stop the test on failure, as the next line takes the first element.
  ASSERT_EQ(store.series_asked.size(), 1u);
  const SeriesQuery& q = store.series_asked[0];
  EXPECT_EQ(q.server_id, "s1");
  EXPECT_EQ(q.metric, "pg_database_size");
  EXPECT_EQ(q.field, "bytes");
  EXPECT_EQ(q.labels, (std::map<std::string, std::string>{{"database", "app:one"}}));
  EXPECT_EQ(q.from, 1767000000);
  EXPECT_EQ(q.to, 1767086400);
  EXPECT_EQ(q.step, 300);
}

// ---- the pages ----

ServiceContext pagesContext() {
  ServiceContext ctx;
  // The server page quotes this number in its removal form: "its data is deleted after 7 days".
  ctx.settings.orphan_days = 7;
  return ctx;
}

// A signed-out visitor to a server page is sent to sign in with the address kept, percent-encoded,
// in next, while the fleet page, where sign-in needs no return address, gets the bare sign-in
// page. Another tenant's server and an identifier that does not exist give the same page.
TEST(ReaderHandlersTest, PagesAnswerEachVisitorWhatIsTheirs) {
  struct Case {
    const char* name;
    std::string cookie, path;
    bool secure = true, broken = false;
    int status;
    // Compared in every case, so an empty one demands that no Location is sent. An empty "has"
    // below only means that the body is not searched.
    std::string location;  // of a redirect
    std::string has;       // in the body
  };
  const std::string kNoSuchServer = "<main><h1>No such server</h1></main>";
  const Case cases[] = {
      {"fleet, signed out", "", "/tvx/fleet", true, false, 303, "/tvx/signin", ""},
      {"server page, signed out", "", "/tvx/server/s1", true, false, 303,
       "/tvx/signin?next=%2Ftvx%2Fserver%2Fs1", ""},
      {"unknown session", "cookie-x", "/tvx/server/s1", true, false, 303, "/tvx/signin?next=%2Ftvx%2Fserver%2Fs1",
       ""},
      {"another tenant's server", "cookie-a", "/tvx/server/s9", true, false, 404, "", kNoSuchServer},
      {"another tenant's drill-down", "cookie-a", "/tvx/server/s9/databases", true, false, 404, "", kNoSuchServer},
      {"another tenant's payload", "cookie-a", "/tvx/server/s9/payload", true, false, 404, "", kNoSuchServer},
      {"an unknown server", "cookie-a", "/tvx/server/s7", true, false, 404, "", kNoSuchServer},
      {"an orphan", "cookie-a", "/tvx/server/s0", true, false, 200, "",
       "<h1>stray</h1><p id=\"orphan\">This server is not claimed yet.</p>"},
      {"the fleet's root", "cookie-a", "/tvx/", true, false, 303, "/tvx/fleet", ""},
      {"database lost", "cookie-a", "/tvx/fleet", true, true, 503, "",
       "<main><h1>The database is unavailable</h1></main>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTenantStore store = fleet();
    store.broken = c.broken;
    HttpRequest req = request("GET", c.path);
    req.secure = c.secure;
    if (!c.cookie.empty()) req.headers["Cookie"] = "__Host-vardell-session=" + c.cookie;
    HttpResponse r = handlePage(pagesContext(), store, req);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(headerOf(r, "Location"), c.location);
    if (!c.has.empty()) {
      EXPECT_NE(r.body.find(c.has), std::string::npos) << r.body;
    }
    // Nothing of another tenant's server reaches the page.
    EXPECT_EQ(r.body.find("theirs"), std::string::npos);
    // The lower-case word is s9's host name and this one is in its payload, so both its facts and
    // its data are covered.
    EXPECT_EQ(r.body.find("THEIRS"), std::string::npos);
  }
}

TEST(ReaderHandlersTest, PagesAreServedOnlyOverTls) {
  MemoryTenantStore store = fleet();
  HttpRequest req = request("GET", "/tvx/fleet");
  req.secure = false;
  // The session is valid, so the 404 can only come from the missing TLS. The empty record of fleet
  // reads then shows that the page was refused before the fleet was looked up.
  req.headers["Cookie"] = "__Host-vardell-session=cookie-a";
  HttpResponse r = handlePage(pagesContext(), store, req);
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(store.fleet_asked.empty());
}

// Page 2 at 100 rows a page is an offset of (2 - 1) * 100 = 100. The store ignores the offset and
// returns both rows, so the same request also serves to check how they are written.
TEST(ReaderHandlersTest, FleetPageListsTheTenantsServers) {
  MemoryTenantStore store = fleet();
  HttpRequest req = request("GET", "/tvx/fleet", "sort=host&page=2");
  req.headers["Cookie"] = "__Host-vardell-session=cookie-a";
  HttpResponse r = handlePage(pagesContext(), store, req);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(store.fleet_asked.size(), 1u);
  const FleetFilter& f = store.fleet_asked[0];
  EXPECT_EQ(f.tenant, kTenant);
  EXPECT_EQ(f.sort, FleetSort::kHost);
  EXPECT_EQ(f.offset, 100);
  EXPECT_EQ(f.limit, 100);
  // Whole rows are compared, markup included, so a change to a cell's class or label shows up
  // here. The first row has a value in most cells; the second shows the form for a server without
  // a payload.
  const char* rows[] = {
      "<tr class=\"server\"><td data-label=\"Host\"><a href=\"/tvx/server/s1\">db-one</a>"
      " <a class=\"alert-badge critical\" href=\"/tvx/alerts\">1 firing (critical)</a></td>"
      "<td data-label=\"Alias\" class=\"alias\">primary</td><td data-label=\"Server ID\" class=\"sid\">s1</td>"
      "<td data-label=\"Region\">eu</td><td data-label=\"Tags\" class=\"tags\"><span class=\"tag\">prod</span> </td>"
      "<td data-label=\"Last payload\" class=\"ok\">20 s</td>"
      "<td data-label=\"Failed metrics\" class=\"num\">1</td><td data-label=\"CPU\" class=\"num\">25.0%</td>"
      "<td data-label=\"Memory\" class=\"num\">-</td>"
      "<td data-label=\"Connections\" class=\"num\">12 / 100</td>"
      "<td data-label=\"Replication lag\" class=\"num\">-</td>"
      "<td data-label=\"Fullest file system\">50% /data</td></tr>",
      "<tr class=\"server\"><td data-label=\"Host\"><a href=\"/tvx/server/s2\">db-two</a></td>"
      "<td data-label=\"Alias\" class=\"alias\"></td><td data-label=\"Server ID\" class=\"sid\">s2</td>"
      "<td data-label=\"Region\">us</td><td data-label=\"Tags\" class=\"tags\"></td>"
      "<td data-label=\"Last payload\" class=\"stale\">no payload</td>"
      "<td data-label=\"Failed metrics\" class=\"num\">0</td><td data-label=\"CPU\" class=\"num\">-</td>"
      "<td data-label=\"Memory\" class=\"num\">-</td>"
      "<td data-label=\"Connections\" class=\"num\">-</td>"
      "<td data-label=\"Replication lag\" class=\"num\">-</td>"
      "<td data-label=\"Fullest file system\">-</td></tr>",
      "<p id=\"fleet-count\">Servers 1\u20132 of 2</p>",
      "<select id=\"region\" name=\"region\"><option value=\"\" selected>All</option>"
      "<option value=\"eu\">eu</option><option value=\"us\">us</option></select>",
      "<title>Fleet - pg_vardell central</title>",
  };
  for (const char* row : rows) EXPECT_NE(r.body.find(row), std::string::npos) << row << "\n" << r.body;
  // Links are searched for, since s9's entry has the same host name as s1 and its name would prove
  // nothing.
  EXPECT_EQ(r.body.find("/tvx/server/s9"), std::string::npos);
  EXPECT_EQ(r.body.find("/tvx/server/s0"), std::string::npos);
}

TEST(ReaderHandlersTest, ServerPageShowsTheServersFactsAndNewestRun) {
  MemoryTenantStore store = fleet();
  HttpRequest req = request("GET", "/tvx/server/s1");
  req.headers["Cookie"] = "__Host-vardell-session=cookie-a";
  HttpResponse r = handlePage(pagesContext(), store, req);
  ASSERT_EQ(r.status, 200) << r.body;
  // Fragments are looked for one by one, so the markup between them may change freely. The alert's
  // link spans an hour on each side of its start, and the age of the run is taken from the store's
  // clock rather than the machine's, which keeps the text the same on every run.
  const char* parts[] = {
      "<title>db-one - pg_vardell central</title>",
      "<h1 id=\"host\">db-one</h1>",
      "<section id=\"firing-alerts\" class=\"bad\"><h2>Firing alerts</h2><ul><li><strong>PostgresDown</strong> "
      "(critical) since <a href=\"/tvx/server/s1?from=1766996400&amp;to=1767003600\">",
      "<table id=\"facts\"><tbody><tr><th>Server</th><td>s1</td></tr><tr><th>Host</th><td>db-one</td></tr>"
      "<tr><th>Region</th><td>eu</td></tr><tr><th>Address</th><td>127.0.0.1</td></tr>"
      "<tr><th>Operating system</th><td>Debian 12</td></tr><tr><th>PostgreSQL</th><td>16.4</td></tr>"
      "<tr><th>Registered</th><td>2026-12-01 10:00:00 UTC</td></tr>"
      "<tr><th>Newest 03m run</th><td>2 min ago: 9 of 10 metrics collected</td></tr>"
      "<tr><th>Time zone</th><td>UTC</td></tr><tr><th>Tenant</th><td>a@example.test</td></tr></tbody></table>",
      "<a id=\"download-payload\" href=\"/tvx/server/s1/payload\">Latest payload</a>",
      "<input type=\"hidden\" name=\"csrf\" value=\"csrf-a\">",
      " Its tokens stop working at once, and its data is deleted after 7 days.</form>",
  };
  for (const char* part : parts) EXPECT_NE(r.body.find(part), std::string::npos) << part << "\n" << r.body;
  // Every chart reads this server's history, the connections chart among them.
  ASSERT_FALSE(store.series_asked.empty());
  bool connections = false;
  for (const SeriesQuery& q : store.series_asked) {
    EXPECT_EQ(q.server_id, "s1");
    // Set once any query is the one for connections, so the number and the order of the charts do
    // not matter.
    connections |= q.metric == "pg_connections" && q.field == "sessions";
  }
  EXPECT_TRUE(connections);
}

// The body must be the stored text unchanged. The attachment's name is built from the server's
// identifier, not from its host name.
TEST(ReaderHandlersTest, DownloadGivesTheNewestPayloadOfAnOwnServer) {
  MemoryTenantStore store = fleet();
  HttpRequest req = request("GET", "/tvx/server/s1/payload");
  req.headers["Cookie"] = "__Host-vardell-session=cookie-a";
  HttpResponse r = handlePage(pagesContext(), store, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "CPU_CORES|8\n");
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(headerOf(r, "Content-Disposition"), "attachment; filename=\"s1-payload.txt\"");
}

// ---- /metrics ----

// Newest values by server identifier; the batches asked for are kept.
class MemoryExpositionStore final : public ExpositionStore {
 public:
  bool broken = false;
  // Kept in identifier order, which the paging in latestValues depends on.
  std::map<std::string, LatestValues> servers;
  std::vector<AlertStateRow> alerts;
  long long queued = 0;
  // The arguments of one call to latestValues, from which a test sees how the reader paged through
  // the fleet.
  struct Batch {
    int shard, of;
    std::string after;
    int limit;
  };
  std::vector<Batch> asked;
  int alert_reads = 0;

  // Gives up to limit servers whose identifiers sort strictly after the given one, so the last
  // identifier of a batch starts the next without repeating it, and "" starts at the beginning.
  // Shard and of are only recorded: all servers are returned for any shard, and the choice of
  // servers by shard is not tested here.
  Step<std::vector<LatestValues>> latestValues(int shard, int of, const std::string& after, int limit) override {
    if (broken) return lost();
    asked.push_back({shard, of, after, limit});
    std::vector<LatestValues> out;
    for (auto it = servers.upper_bound(after); it != servers.end() && static_cast<int>(out.size()) < limit; ++it) {
      out.push_back(it->second);
    }
    return out;
  }
  // Counted so that a test can show that a shard did not read the alerts at all.
  Step<std::vector<AlertStateRow>> alertStates() override {
    if (broken) return lost();
    ++alert_reads;
    return alerts;
  }
  Step<OutboxCounts> outboxCounts() override {
    if (broken) return lost();
    return OutboxCounts{queued};
  }
};

// Computed anew at each scrape: the cache is the process's.
ServiceContext metricsContext() {
  ServiceContext ctx;
  // Needs a value: with an empty token /metrics answers "no such route", even to a request that
  // presents one.
  ctx.settings.metrics_token = "scrape-token";
  ctx.settings.metrics_cache_s = 0;
  return ctx;
}

// Stands in for the process's own figures, which would differ from run to run. A fixed comment
// line marks the place where the handler puts them.
std::string ownFigures() { return "# the service's own figures\n"; }

HttpRequest scrape(const std::string& query = "") {
  HttpRequest req = request("GET", "/metrics", query);
  req.headers["Authorization"] = "Bearer scrape-token";
  return req;
}

// The quotes in the second host name have to come out escaped in its label. Each server has a
// metric the other lacks, so the families with one sample show that nothing is written for a
// server without the value.
MemoryExpositionStore twoServers() {
  MemoryExpositionStore store;
  store.servers["s1"] = {"s1", "db-one", 1767000100, R"({"03m":[1767000000,1767000100,10,9,1,0.5]})",
                         R"({"pg_connections":[1767000000,"03m","0.004","12/100"],)"
                         R"("!cpu_cores":[1767000050,"03m","0.001"]})"};
  // The text "app|123456|121 kB" yields the label database="app" and the value 123456. The
  // readable size is text, so it gets no family of its own.
  store.servers["s2"] = {"s2", "db \"two\"", 1767000120, R"({"03m":[1767000060,1767000120,2,2,0,0.25]})",
                         R"({"pg_database_size":[1767000060,"60m","0.1","app|123456|121 kB"]})"};
  store.alerts = {AlertStateRow{"s1", "k", kTenant, "PostgresDown", "critical", "db-one", "{}", "firing", 1767000000,
                                1767000060, 1, true}};
  store.queued = 3;
  return store;
}

// What twoServers' newest values expose, family by family.
constexpr char kTwoServers[] =
    "# HELP pg_vardell_payload_received_timestamp_seconds Time the service received the server's newest payload.\n"
    "# TYPE pg_vardell_payload_received_timestamp_seconds gauge\n"
    "pg_vardell_payload_received_timestamp_seconds{server_id=\"s1\",host=\"db-one\"} 1767000100\n"
    "pg_vardell_payload_received_timestamp_seconds{server_id=\"s2\",host=\"db \\\"two\\\"\"} 1767000120\n"
    "# HELP pg_vardell_payload_collected_timestamp_seconds Collection time of the newest run of each frequency.\n"
    "# TYPE pg_vardell_payload_collected_timestamp_seconds gauge\n"
    "pg_vardell_payload_collected_timestamp_seconds{server_id=\"s1\",host=\"db-one\",frequency=\"03m\"} 1767000000\n"
    "pg_vardell_payload_collected_timestamp_seconds{server_id=\"s2\",host=\"db \\\"two\\\"\",frequency=\"03m\"} "
    "1767000060\n"
    "# HELP pg_vardell_payload_metrics_attempted Metrics the newest run of each frequency attempted.\n"
    "# TYPE pg_vardell_payload_metrics_attempted gauge\n"
    "pg_vardell_payload_metrics_attempted{server_id=\"s1\",host=\"db-one\",frequency=\"03m\"} 10\n"
    "pg_vardell_payload_metrics_attempted{server_id=\"s2\",host=\"db \\\"two\\\"\",frequency=\"03m\"} 2\n"
    "# HELP pg_vardell_payload_metrics_succeeded Metrics the newest run of each frequency collected.\n"
    "# TYPE pg_vardell_payload_metrics_succeeded gauge\n"
    "pg_vardell_payload_metrics_succeeded{server_id=\"s1\",host=\"db-one\",frequency=\"03m\"} 9\n"
    "pg_vardell_payload_metrics_succeeded{server_id=\"s2\",host=\"db \\\"two\\\"\",frequency=\"03m\"} 2\n"
    "# HELP pg_vardell_payload_metrics_failed Metrics the newest run of each frequency failed to collect.\n"
    "# TYPE pg_vardell_payload_metrics_failed gauge\n"
    "pg_vardell_payload_metrics_failed{server_id=\"s1\",host=\"db-one\",frequency=\"03m\"} 1\n"
    "pg_vardell_payload_metrics_failed{server_id=\"s2\",host=\"db \\\"two\\\"\",frequency=\"03m\"} 0\n"
    "# HELP pg_vardell_payload_collection_seconds Duration of the newest run of each frequency.\n"
    "# TYPE pg_vardell_payload_collection_seconds gauge\n"
    "pg_vardell_payload_collection_seconds{server_id=\"s1\",host=\"db-one\",frequency=\"03m\"} 0.5\n"
    "pg_vardell_payload_collection_seconds{server_id=\"s2\",host=\"db \\\"two\\\"\",frequency=\"03m\"} 0.25\n"
    "# HELP pg_vardell_metric_failing 1 while a metric's newest run failed to collect it.\n"
    "# TYPE pg_vardell_metric_failing gauge\n"
    "pg_vardell_metric_failing{server_id=\"s1\",host=\"db-one\",metric=\"pg_connections\"} 0\n"
    "pg_vardell_metric_failing{server_id=\"s1\",host=\"db-one\",metric=\"cpu_cores\"} 1\n"
    "pg_vardell_metric_failing{server_id=\"s2\",host=\"db \\\"two\\\"\",metric=\"pg_database_size\"} 0\n"
    "# HELP pg_vardell_connections_sessions Server processes against max_connections: sessions.\n"
    "# TYPE pg_vardell_connections_sessions gauge\n"
    "pg_vardell_connections_sessions{server_id=\"s1\",host=\"db-one\"} 12\n"
    "# HELP pg_vardell_connections_max_connections Server processes against max_connections: max connections.\n"
    "# TYPE pg_vardell_connections_max_connections gauge\n"
    "pg_vardell_connections_max_connections{server_id=\"s1\",host=\"db-one\"} 100\n"
    "# HELP pg_vardell_database_size_bytes Database size: bytes.\n"
    "# TYPE pg_vardell_database_size_bytes gauge\n"
    "pg_vardell_database_size_bytes{server_id=\"s2\",host=\"db \\\"two\\\"\",database=\"app\"} 123456\n";

// The order is the servers' families, the service's own figures, then the alerts and the queue.
// The first two are compared exactly, the rest by fragments.
TEST(ReaderHandlersTest, ExpositionWritesEachServersNewestValuesThenTheServicesOwn) {
  MemoryExpositionStore store = twoServers();
  auto r = handleMetrics(metricsContext(), store, scrape(), ownFigures);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_type, "text/plain; version=0.0.4; charset=utf-8");
  std::string head = std::string(kTwoServers) + ownFigures();
  // Stops the test if the body is shorter than this, since substr on the next line would throw
  // when its start lies past the end.
  ASSERT_EQ(r->body.substr(0, head.size()), head);
  std::string alerts = r->body.substr(head.size());
  const char* lines[] = {
      "# HELP pg_vardell_alerts Pending and firing alerts, 1 each\n# TYPE pg_vardell_alerts gauge\n"
      "pg_vardell_alerts{alertname=\"PostgresDown\",server_id=\"s1\",host=\"db-one\",severity=\"critical\","
      "state=\"firing\"} 1\n",
      "\n# TYPE pg_vardell_notifications_queued gauge\npg_vardell_notifications_queued 3\n",
  };
  for (const char* line : lines) EXPECT_NE(alerts.find(line), std::string::npos) << line << "\n" << alerts;
  // Two servers are fewer than a batch, so one call is enough and no empty batch is fetched.
  // Without a shard in the query, the whole fleet is asked for as shard 0 of 1.
  ASSERT_EQ(store.asked.size(), 1u);
  EXPECT_EQ(store.asked[0].shard, 0);
  EXPECT_EQ(store.asked[0].of, 1);
  EXPECT_EQ(store.asked[0].after, "");
}

// The body is the servers' families and nothing more. Own figures, alerts and the queue belong to
// no single server, so if each shard wrote them, a scraper that collects all shards would get them
// several times.
TEST(ReaderHandlersTest, AShardOtherThanTheFirstHoldsItsServersAlone) {
  MemoryExpositionStore store = twoServers();
  auto r = handleMetrics(metricsContext(), store, scrape("shard=1&of=2"), ownFigures);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, kTwoServers);
  ASSERT_EQ(store.asked.size(), 1u);
  EXPECT_EQ(store.asked[0].shard, 1);
  EXPECT_EQ(store.asked[0].of, 2);
  EXPECT_EQ(store.alert_reads, 0);
}

TEST(ReaderHandlersTest, ALargeFleetIsReadInBatches) {
  MemoryExpositionStore store;
  for (int i = 0; i < 1001; ++i) {
    // Padded to four digits so that the order of the strings is the order of the numbers. Without
    // it "s1000" would sort before "s2", and the batch ends expected below would be wrong.
    std::string sid = fmt::format("s{:04}", i);
    // Empty objects for runs and metrics leave the time of receipt as the only family, which makes
    // the count of lines below predictable.
    store.servers[sid] = {sid, "h", 1767000000.0 + i, "{}", "{}"};
  }
  auto r = handleMetrics(metricsContext(), store, scrape("shard=1&of=3"), ownFigures);
  ASSERT_TRUE(r) << r.error().message;
  // 1001 servers in batches of 500 make 500 + 500 + 1. Each batch starts after the last identifier
  // of the one before, s0499 and then s0999, and the short third one ends the reading.
  ASSERT_EQ(store.asked.size(), 3u);
  EXPECT_EQ(store.asked[0].after, "");
  EXPECT_EQ(store.asked[1].after, "s0499");
  EXPECT_EQ(store.asked[2].after, "s0999");
  for (const auto& b : store.asked) EXPECT_EQ(b.limit, 500);
  size_t lines = std::count(r->body.begin(), r->body.end(), '\n');
  EXPECT_EQ(lines, 2u + 1001u);  // HELP, TYPE and a received time per server
  // The server alone in the last batch: 1767000000 + 1000 = 1767001000. Finding it shows that the
  // remainder is written too.
  const std::string last = "\npg_vardell_payload_received_timestamp_seconds{server_id=\"s1000\",host=\"h\"} 1767001000\n";
  EXPECT_NE(r->body.find(last), std::string::npos);
}

// The handler returns a fault here rather than a response, so kind and message are compared
// instead of a status. The wrong token has the right length and differs only in its last letter,
// which a check of the prefix or the length would let through. Shard 2 of 2 is the first number
// out of range, as shards count from 0.
TEST(ReaderHandlersTest, ExpositionRefusals) {
  struct Case {
    const char* name;
    std::string token_set, auth, query;
    bool secure = true, broken = false;
    FaultKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no token set", "", "Bearer scrape-token", "", true, false, FaultKind::kNotFound, "no such route"},
      {"plain HTTP", "scrape-token", "Bearer scrape-token", "", false, false, FaultKind::kNotFound, "no such route"},
      {"no token", "scrape-token", "", "", true, false, FaultKind::kUnauthorized, "missing bearer token"},
      {"wrong token", "scrape-token", "Bearer scrape-tokem", "", true, false, FaultKind::kUnauthorized,
       "wrong bearer token"},
      {"shard alone", "scrape-token", "Bearer scrape-token", "shard=1", true, false, FaultKind::kBadRequest,
       "shard and of must be given together, 0 <= shard < of <= 256"},
      {"shard past of", "scrape-token", "Bearer scrape-token", "shard=2&of=2", true, false, FaultKind::kBadRequest,
       "shard and of must be given together, 0 <= shard < of <= 256"},
      {"database lost", "scrape-token", "Bearer scrape-token", "", true, true, FaultKind::kUnavailable,
       "database error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryExpositionStore store = twoServers();
    store.broken = c.broken;
    ServiceContext ctx = metricsContext();
    // Replaces the token set by metricsContext, so that the first case can run with none.
    ctx.settings.metrics_token = c.token_set;
    HttpRequest req = request("GET", "/metrics", c.query);
    req.secure = c.secure;
    if (!c.auth.empty()) req.headers["Authorization"] = c.auth;
    auto r = handleMetrics(ctx, store, req, ownFigures);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    if (!c.broken) {
      // A refused request must not have cost a read of the fleet: the token and the shard are
      // checked first.
      EXPECT_TRUE(store.asked.empty());
    }
  }
}

}  // namespace
