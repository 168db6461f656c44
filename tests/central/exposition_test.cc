// The Prometheus exposition of the real service fed by the real agent: the
// text passes promtool's checker, carries the values of the stored payload,
// escapes label values, and is shown only to a scraper with the token.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "central/central_service.h"
#include "central/stored_payloads.h"
#include "control/agent_copy.h"
#include "fake_central.h"
#include "fleet_fill.h"

namespace {

// Must keep at least 16 characters, or the service refuses its settings and the suite cannot
// start.
constexpr const char* kMetricsToken = "scrape-token-for-tests-0123456789";

// The status stays 0 when curl itself fails, so a check for an HTTP status then fails too.
struct Scrape {
  int status = 0;
  std::string body;
};

// GET /metrics with curl over TLS; `auth` is the whole Authorization header
// value, or "" for none.
Scrape scrape(const CentralService& service, const TestCertificates& certs, const std::string& auth) {
  // curl prints the status code on a line of its own after the body, so one output carries both.
  std::vector<std::string> argv = {"curl", "-sS", "--cacert", certs.caFile(), "-w", "\n%{http_code}",
                                   service.url("/metrics")};
  // Inserted before the last element, which keeps the URL at the end of the arguments.
  if (!auth.empty()) argv.insert(argv.end() - 1, {"-H", "Authorization: " + auth});
  auto out = runProgram(argv);
  Scrape s;
  if (!out) return s;
  // The last newline is the one curl added, whatever newlines the body holds: a body followed by
  // "\n404" splits into that body and 404.
  size_t nl = out->rfind('\n');
  s.body = out->substr(0, nl);
  s.status = std::stoi(out->substr(nl + 1));
  return s;
}

// GET /metrics`query` with the token, as Prometheus asks (Accept-Encoding:
// gzip) or not: the answer's headers as sent, and its body as sent (`raw`)
// and as text, through gzip -dc when it came in gzip.
struct EncodedScrape {
  std::string headers, raw, text;
};
EncodedScrape scrapeEncoded(const CentralService& service, const TestCertificates& certs, const std::string& query,
                            bool gzip) {
  TempDir dir;
  std::vector<std::string> argv = {"curl", "-sS", "--cacert", certs.caFile(), "-D", dir.file("headers"), "-o",
                                   dir.file("body"), "-H", std::string("Authorization: Bearer ") + kMetricsToken};
  if (gzip) argv.insert(argv.end(), {"-H", "Accept-Encoding: gzip"});
  argv.push_back(service.url("/metrics" + query));
  EncodedScrape s;
  auto out = runProgram(argv);
  EXPECT_TRUE(out.has_value()) << out.error().message;
  s.headers = readTestFile(dir.file("headers"));
  s.raw = readTestFile(dir.file("body"));
  s.text = s.raw;
  if (s.headers.find("\r\nContent-Encoding: gzip\r\n") != std::string::npos) {
    auto text = runProgram({"gzip", "-dc", dir.file("body")});
    EXPECT_TRUE(text.has_value()) << text.error().message;
    s.text = text ? *text : "";
  }
  return s;
}

// The service's own figures (with shard 0, after the fleet's) as their
// series, values left out: they count the scrapes themselves.
std::pair<std::string, std::string> fleetAndOwnSeries(const std::string& text) {
  size_t own = text.find("\n# HELP pg_vardell_central_");
  if (own == std::string::npos) return {text, ""};
  std::string series;
  for (size_t at = own + 1; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    series += line.starts_with("#") ? line : line.substr(0, line.rfind(' '));
    series += '\n';
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return {text.substr(0, own + 1), series};
}

// The server identifier an enrolled agent copy keeps in its state file.
std::string serverIdOf(const AgentCopy& agent) {
  std::string state = readTestFile(agent.file("pg_vardell.toml"));
  size_t at = state.find("server_id_ext");
  size_t open = state.find('"', at), close = state.find('"', open + 1);
  return state.substr(open + 1, close - open - 1);
}

class ExpositionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves service_ null, which SetUp takes as the sign to skip each test.
    if (!postgresAvailableForTests() || !runningAsRoot()) return;
    db_ = new TestDatabase;
    certs_ = new TestCertificates;
    // A cache time of 0 lets a scrape show an upload or an UPDATE made just before it.
    service_ = new CentralService(*db_, *certs_,
                                  std::string("metrics_token = ") + kMetricsToken + "\nmetrics_cache_s = 0\n");
    metadata_ = new RefusingPort;
  }
  static void TearDownTestSuite() {
    // The service goes first because it holds references to the database and certificates and its
    // process still uses them. After an early return from the set-up these pointers are null, and
    // deleting them does nothing.
    delete service_;
    delete metadata_;
    delete certs_;
    delete db_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (!service_) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  }

  // Enrolls a copy of the agent that collects a mix of OS and PostgreSQL
  // metrics with the real psql and uploads them; returns its server id.
  static std::string feedAgent() {
    std::string settings = agentSettingsFor(service_->hostPort(), metadata_->hostPort());
    AgentCopy agent(settings);
    writeTestFile(agent.file("pg_vardell.conf"), settings, 0600);
    writeTestFile(agent.file("pg_vardell.onconfig"),
                  "[INI-AREA-DE-EXECUCAO]\n[01m]\ncpu_cores\nload_average\nmemory_usage\nprocess_count\n"
                  "pg_connections\nconnection_count\nconn_by_state\npg_database_size\ndeadlocks\n"
                  "cache_hit_detailed\ncollector_telemetry\nuptime\n[FIM-AREA-DE-EXECUCAO]\n");
    BinaryRun r = agent.run({"-freq", "01m", "-region", "br"}, {{"SSL_CERT_FILE", certs_->caFile()},
                                                               {"CONFIG_FILE", agent.file("pg_vardell.onconfig")}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return serverIdOf(agent);
  }

  // The value lines of `metric` in the server's stored payload.
  static std::string stored(const std::string& sid, const std::string& metric) {
    return overStoredValues(db_->name(), sid,
                            "SELECT string_agg(value, E'\\n' ORDER BY block) FROM payload_values($1::bytea)"
                            " WHERE metric = '" + metric + "'");
  }

  static TestDatabase* db_;
  static TestCertificates* certs_;
  static CentralService* service_;
  static RefusingPort* metadata_;
};

TestDatabase* ExpositionTest::db_ = nullptr;
TestCertificates* ExpositionTest::certs_ = nullptr;
CentralService* ExpositionTest::service_ = nullptr;
RefusingPort* ExpositionTest::metadata_ = nullptr;

TEST_F(ExpositionTest, AgentsPayloadPassesPromtoolAndCarriesTheStoredValues) {
  std::string sid = feedAgent();
  ASSERT_EQ(sid.size(), 16u);
  std::string host = db_->query("SELECT hostname FROM servers WHERE server_id = '" + sid + "'");
  Scrape s = scrape(*service_, *certs_, std::string("Bearer ") + kMetricsToken);
  ASSERT_EQ(s.status, 200) << s.body;

  TempDir dir;
  writeTestFile(dir.file("metrics.txt"), s.body + "\n");
  auto checked = runProgram({"sh", "-c", "promtool check metrics < " + dir.file("metrics.txt") + " 2>&1"});
  EXPECT_TRUE(checked.has_value()) << (checked ? *checked : checked.error().message) << s.body;

  std::string labels = "server_id=\"" + sid + "\",host=\"" + host + "\"";
  std::string cores = stored(sid, "CPU_CORES");
  ASSERT_FALSE(cores.empty());
  EXPECT_NE(s.body.find("\npg_vardell_cpu_cores{" + labels + "} " + cores + "\n"), std::string::npos) << s.body;

  // "12/100": processes against max_connections.
  std::string conns = stored(sid, "CONNECTIONS");
  size_t slash = conns.find('/');
  ASSERT_NE(slash, std::string::npos) << conns;
  EXPECT_NE(s.body.find("\npg_vardell_connections_sessions{" + labels + "} " + conns.substr(0, slash) + "\n"),
            std::string::npos);
  EXPECT_NE(s.body.find("\npg_vardell_connections_max_connections{" + labels + "} " + conns.substr(slash + 1) + "\n"),
            std::string::npos);

  // A database's size in bytes, labelled by its name; the pretty size is not
  // exposed. The first line the agent sent: a cluster shared with other
  // tests may hold more databases than the service keeps lines of a metric.
  std::string sizes = stored(sid, "DATABASE_SIZE");
  std::string size_line = sizes.substr(0, sizes.find('\n'));
  ASSERT_NE(size_line.find('|'), std::string::npos) << sizes;
  std::string database = size_line.substr(0, size_line.find('|'));
  size_t from = database.size() + 1;
  std::string bytes = size_line.substr(from, size_line.find('|', from) - from);
  EXPECT_NE(s.body.find("\n# TYPE pg_vardell_database_size_bytes gauge\n"), std::string::npos);
  EXPECT_NE(s.body.find("\npg_vardell_database_size_bytes{" + labels + ",database=\"" + database + "\"} " + bytes +
                        "\n"),
            std::string::npos) << s.body;

  // Counters end in _total; text values and durations expose nothing.
  EXPECT_NE(s.body.find("\n# TYPE pg_vardell_deadlocks_total counter\n"), std::string::npos);
  // The host's uptime ("12d_3h_45m") in its three parts.
  std::string uptime = stored(sid, "UPTIME");
  size_t d = uptime.find("d_");
  ASSERT_NE(d, std::string::npos) << uptime;
  EXPECT_NE(s.body.find("\npg_vardell_uptime_elapsed_day{" + labels + "} " + uptime.substr(0, d) + "\n"),
            std::string::npos);
  EXPECT_NE(s.body.find("\npg_vardell_collector_telemetry{" + labels + ",key=\"api_errors\"} 0\n"), std::string::npos);
  EXPECT_EQ(s.body.find("key=\"hostname\""), std::string::npos);

  // The service's own figures.
  EXPECT_NE(s.body.find("\npg_vardell_central_http_requests_total{method=\"POST\",route=\"/tvx/v3x/ingest\",code=\"200\"} "),
            std::string::npos) << s.body;
  EXPECT_NE(s.body.find("\n# TYPE pg_vardell_central_ingest_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(s.body.find("\npg_vardell_central_payloads_stored_total "), std::string::npos);
  EXPECT_NE(s.body.find("\npg_vardell_central_rejections_total{reason=\"unauthorized\"} "), std::string::npos);
  EXPECT_NE(s.body.find("\npg_vardell_central_database_errors_total 0\n"), std::string::npos);
}

// The refused values include near misses: the right token with one character more, and the right
// token under another scheme.
TEST_F(ExpositionTest, AScraperWithoutTheTokenIsRefusedAndTheTokenIsNeverShown) {
  struct Case {
    std::string auth;
    int status;
  } cases[] = {
      {"", 401},
      {"Bearer wrong-token-of-the-same-kind-0123", 401},
      {std::string("Bearer ") + kMetricsToken + "x", 401},
      {std::string("Basic ") + kMetricsToken, 401},
      {std::string("Bearer ") + kMetricsToken, 200},
  };
  for (const Case& c : cases) {
    Scrape s = scrape(*service_, *certs_, c.auth);
    EXPECT_EQ(s.status, c.status) << c.auth;
    EXPECT_EQ(s.body.find(kMetricsToken), std::string::npos) << c.auth;
  }
  EXPECT_EQ(service_->log().find(kMetricsToken), std::string::npos);

  // The refusals are counted by route, status and reason.
  ASSERT_TRUE(runProgram({"curl", "-sS", "--cacert", certs_->caFile(), service_->url("/nowhere")}).has_value());
  // The 4 are the four refused cases above. The unknown path is counted under route "other" with
  // an empty method, although curl sent a GET.
  Scrape counted = scrape(*service_, *certs_, std::string("Bearer ") + kMetricsToken);
  EXPECT_NE(counted.body.find("\npg_vardell_central_http_requests_total{method=\"GET\",route=\"/metrics\",code=\"401\"} 4\n"),
            std::string::npos) << counted.body;
  EXPECT_NE(counted.body.find("\npg_vardell_central_http_requests_total{method=\"\",route=\"other\",code=\"404\"} 1\n"),
            std::string::npos);
  EXPECT_NE(counted.body.find("\npg_vardell_central_rejections_total{reason=\"no_route\"} 1\n"), std::string::npos);

  // Without a token in the settings there is no exposition at all.
  TestDatabase db;
  // This second service has its own database and default settings, and even the right token gets
  // the same answer as an unknown route.
  CentralService off(db, *certs_);
  Scrape s = scrape(off, *certs_, std::string("Bearer ") + kMetricsToken);
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, R"({"error":"no such route"})");
}

// Prometheus asks for gzip: it gets the kept deflated text, which gzip
// reads back as exactly the text a client that takes no gzip gets, for the
// whole fleet and for each shard; both answers say they vary with
// Accept-Encoding.
TEST_F(ExpositionTest, AScraperTakingGzipGetsTheSameTextDeflated) {
  std::string sid = feedAgent();
  // Beside the agent's server, enough servers that each family's lines
  // are deflated in many pieces, and that every shard has some.
  const std::string email = "gzip-fleet@example.test";
  ASSERT_EQ(service_->admin({"tenant", "add", email}).status, 0);
  fillFleet(*db_, email, 3000);
  // The service counts its answers to /metrics from the first one on.
  scrapeEncoded(*service_, *certs_, "", false);
  for (const char* query : {"", "?shard=0&of=2", "?shard=1&of=2", "?shard=2&of=3"}) {
    SCOPED_TRACE(query);
    EncodedScrape packed = scrapeEncoded(*service_, *certs_, query, true);
    EncodedScrape plain = scrapeEncoded(*service_, *certs_, query, false);
    ASSERT_TRUE(packed.headers.starts_with("HTTP/1.1 200 OK\r\n")) << packed.headers;
    ASSERT_TRUE(plain.headers.starts_with("HTTP/1.1 200 OK\r\n")) << plain.headers;
    EXPECT_NE(packed.headers.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << packed.headers;
    EXPECT_EQ(plain.headers.find("Content-Encoding"), std::string::npos) << plain.headers;
    for (const EncodedScrape* s : {&packed, &plain}) {
      EXPECT_NE(s->headers.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos) << s->headers;
      EXPECT_NE(s->headers.find("\r\nContent-Length: " + std::to_string(s->raw.size()) + "\r\n"),
                std::string::npos) << s->headers;
    }
    EXPECT_LT(packed.raw.size() * 5, plain.raw.size());
    auto [packed_fleet, packed_own] = fleetAndOwnSeries(packed.text);
    auto [plain_fleet, plain_own] = fleetAndOwnSeries(plain.text);
    EXPECT_GT(plain_fleet.size(), 100'000u);
    EXPECT_TRUE(packed_fleet == plain_fleet) << packed_fleet.size() << " bytes against " << plain_fleet.size();
    EXPECT_EQ(packed_own, plain_own);
    EXPECT_EQ(!packed_own.empty(), std::string(query).find("shard=0") != std::string::npos || !*query);
  }
  // The whole fleet holds the agent's server, and its text passes promtool.
  EncodedScrape whole = scrapeEncoded(*service_, *certs_, "", true);
  EXPECT_NE(whole.text.find("\npg_vardell_cpu_cores{server_id=\"" + sid + "\""), std::string::npos) << whole.text;
  TempDir dir;
  writeTestFile(dir.file("metrics.txt"), whole.text);
  auto checked = runProgram({"sh", "-c", "promtool check metrics < " + dir.file("metrics.txt") + " 2>&1"});
  EXPECT_TRUE(checked.has_value()) << (checked ? *checked : checked.error().message);
}

TEST_F(ExpositionTest, AHostNameWithQuotesBackslashAndNewlineIsEscaped) {
  std::string sid = feedAgent();
  db_->query("UPDATE servers SET hostname = E'db \"01\" \\\\ a\\nb' WHERE server_id = '" + sid + "'");
  Scrape s = scrape(*service_, *certs_, std::string("Bearer ") + kMetricsToken);
  ASSERT_EQ(s.status, 200);
  EXPECT_NE(s.body.find("\npg_vardell_cpu_cores{server_id=\"" + sid + "\",host=\"db \\\"01\\\" \\\\ a\\nb\"} "),
            std::string::npos) << s.body;
  TempDir dir;
  writeTestFile(dir.file("metrics.txt"), s.body + "\n");
  auto checked = runProgram({"sh", "-c", "promtool check metrics < " + dir.file("metrics.txt") + " 2>&1"});
  EXPECT_TRUE(checked.has_value()) << (checked ? *checked : checked.error().message);
}


// The real agent's runs of four frequencies in turn, as the package's timers
// start them: after each, /metrics, the fleet page and the server page show
// every metric the last run of its own frequency gave, and the 03m run's
// series never fall when a run of another frequency lands.
TEST_F(ExpositionTest, RunsOfFourFrequenciesInTurnKeepEachOthersValuesEverywhere) {
  std::string settings = agentSettingsFor(service_->hostPort(), metadata_->hostPort());
  AgentCopy agent(settings);
  writeTestFile(agent.file("pg_vardell.conf"), settings, 0600);
  const std::map<std::string, std::vector<std::string>> kRuns = {
      {"03m", {"cpu_cores", "cpu_usage", "load_average", "memory_usage", "pg_connections", "connection_count",
               "deadlocks"}},
      {"15m", {"process_count", "network_drops"}},
      {"30m", {"network_retransmits"}},
      {"60m", {"cpu_steal_time"}}};
  std::string onconfig = "[INI-AREA-DE-EXECUCAO]\n";
  for (const auto& [freq, metrics] : kRuns) {
    onconfig += "[" + freq + "]\n";
    for (const std::string& m : metrics) onconfig += m + "\n";
  }
  writeTestFile(agent.file("pg_vardell.onconfig"), onconfig + "[FIM-AREA-DE-EXECUCAO]\n");
  auto runAgent = [&](const std::string& freq) {
    BinaryRun r = agent.run({"-freq", freq, "-region", "br"}, {{"SSL_CERT_FILE", certs_->caFile()},
                                                              {"CONFIG_FILE", agent.file("pg_vardell.onconfig")}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };
  // One scrape: the number of series of each family for the server.
  auto seriesOf = [&](const std::string& sid) {
    Scrape s = scrape(*service_, *certs_, std::string("Bearer ") + kMetricsToken);
    EXPECT_EQ(s.status, 200);
    return [body = s.body, sid](const std::string& family) {
      int n = 0;
      std::string needle = "\n" + family + "{server_id=\"" + sid + "\"";
      for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) ++n;
      return n;
    };
  };
  runAgent("03m");
  std::string sid = serverIdOf(agent);
  // The server claimed by a tenant signed in on the pages.
  const std::string email = "four-runs@example.test";
  const std::string cookie = "four-runs-session-" + sid;
  ASSERT_EQ(service_->admin({"tenant", "add", email}).status, 0);
  db_->query("UPDATE servers SET tenant_email = '" + email + "' WHERE server_id = '" + sid + "'");
  db_->query("INSERT INTO tenant_sessions (tenant_email, session_digest, csrf_token, expires_at) VALUES ('" + email +
             "', encode(sha256('" + cookie + "'::bytea), 'hex'), 'csrf', now() + interval '1 hour')");
  ScopedEnv ca("SSL_CERT_FILE", certs_->caFile());
  auto page = [&](const std::string& path) {
    HttpExchange r = httpExchange("GET", service_->url(path), {{"Cookie", "__Host-vardell-session=" + cookie}}, "",
                                  std::chrono::seconds(20));
    EXPECT_EQ(r.reply.status, 200) << path;
    return r.reply.body;
  };
  // One series each, whatever other tests do to the shared cluster (a
  // series per database would follow the databases they make and drop).
  const char* k03m[] = {"pg_vardell_cpu_cores", "pg_vardell_load_average_load1", "pg_vardell_memory_usage_used_bytes",
                        "pg_vardell_connections_sessions", "pg_vardell_deadlocks_total"};
  std::map<std::string, int> after03m;
  auto first = seriesOf(sid);
  for (const char* f : k03m) {
    after03m[f] = first(f);
    EXPECT_GE(after03m[f], 1) << f;
  }
  std::vector<std::string> done = {"03m"};
  auto everyReaderShowsEveryRun = [&](const std::string& after) {
    SCOPED_TRACE("after the " + after + " run");
    auto series = seriesOf(sid);
    for (const char* f : k03m) EXPECT_EQ(series(f), after03m[f]) << f;
    EXPECT_GE(series("pg_vardell_payload_collected_timestamp_seconds"), static_cast<int>(done.size()));
    std::string server = page("/tvx/server/" + sid);
    for (const std::string& freq : done) {
      for (const std::string& m : kRuns.at(freq)) {
        EXPECT_NE(server.find("id=\"m-" + m + "\""), std::string::npos) << freq << " " << m;
      }
    }
    // The fleet's row keeps the 03m run's figures.
    std::string fleet = page("/tvx/fleet?q=" + sid);
    size_t row = fleet.find("<td data-label=\"Server ID\" class=\"sid\">" + sid + "</td>");
    ASSERT_NE(row, std::string::npos) << fleet;
    for (const char* label : {"Memory", "Connections"}) {
      std::string cell = "<td data-label=\"" + std::string(label) + "\" class=\"num\">";
      size_t c = fleet.find(cell, row);
      ASSERT_NE(c, std::string::npos) << label;
      EXPECT_NE(fleet.substr(c + cell.size(), 2), "-<") << label;
    }
  };
  everyReaderShowsEveryRun("03m");
  for (const char* freq : {"15m", "30m", "60m", "03m"}) {
    runAgent(freq);
    if (std::find(done.begin(), done.end(), freq) == done.end()) done.push_back(freq);
    everyReaderShowsEveryRun(freq);
  }
  std::string runs = db_->query("SELECT string_agg(k, ',' ORDER BY k) FROM server_latest, jsonb_object_keys(runs) k"
                                " WHERE server_id = '" + sid + "'");
  EXPECT_EQ(runs, "03m,15m,30m,60m");
}

}  // namespace
