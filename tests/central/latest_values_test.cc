// Every metric's newest value, whatever run carried it: runs of different
// frequencies merge instead of replacing each other, a failure keeps the
// last good value beside it, a late payload changes nothing, collection
// times are read in the host's time zone, and init-db fills the newest
// values from payloads stored before they were kept.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/http.h"
#include "central/central_service.h"
#include "central/registered_host.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/payload_format.h"
#include "protocol/wire.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kMetricsToken = "scrape-token-for-latest-values-0123";

std::string payloadOf(const std::string& freq, const std::string& stamp, const std::string& body) {
  return formatHeaderLine(stamp, "313249", "abcdef012345") + body +
         formatFooterLine({freq, stamp, "313249", "abcdef012345", 3, 2, 1, 0.5, 1, 0.01});
}

class LatestValuesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
    db_ = std::make_unique<TestDatabase>();
    certs_ = std::make_unique<TestCertificates>();
    service_ = std::make_unique<CentralService>(*db_, *certs_,
                                                std::string("metrics_token = ") + kMetricsToken + "\nmetrics_cache_s = 0\n");
    ca_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", certs_->caFile());
    auto host = registerHost(*service_, "America/Sao_Paulo");
    ASSERT_TRUE(host);
    token_ = host->token;
    sid_ = host->server_id;
  }

  long upload(const std::string& text) { return uploadPayload(*service_, token_, text); }

  std::string scrape(const std::string& query = "", long status = 200) {
    HttpExchange s = httpExchange("GET", service_->url("/metrics" + query),
                                  {{kHeaderAuthorization, std::string(kBearerPrefix) + kMetricsToken}}, "", 20s);
    EXPECT_EQ(s.reply.status, status) << query;
    return s.reply.body;
  }

  std::string latest(const std::string& path) {
    return db_->query("SELECT latest_values('" + sid_ + "') #>> '{" + path + "}'");
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<CentralService> service_;
  std::unique_ptr<ScopedEnv> ca_;
  std::string token_, sid_;
};

TEST_F(LatestValuesTest, RunsOfEachFrequencyMergeAndFailuresKeepTheLastGoodValue) {
  // 6 May 2026, 14:03:27 in São Paulo (UTC-3): 17:03:27 UTC.
  upload(payloadOf("03M", "060526140327",
                   "CPU_USAGE|12.5|0.010\n"
                   "CONNECTION_COUNT|app|5|2|3|0\nCONNECTION_COUNT|postgres|1|1|0|0\n0.004\n"
                   "DEADLOCKS|ERROR|0.001\n"));
  EXPECT_EQ(db_->query("SELECT runs #>> '{03m,0}' FROM server_latest WHERE server_id = '" + sid_ + "'"),
            db_->query("SELECT extract(epoch FROM timestamptz '2026-05-06 17:03:27+00')"));
  EXPECT_EQ(latest("cpu_usage,3"), "12.5");
  EXPECT_EQ(latest("!deadlocks,1"), "03m");

  // A 15m run carries other metrics and fails CPU_USAGE: the 03m values stay.
  upload(payloadOf("15M", "060526140500", "NETWORK_DROPS|eth0|rx_drops=1|tx_drops=2|0.002\nCPU_USAGE|ERROR|0.001\n"));
  EXPECT_EQ(latest("cpu_usage,3"), "12.5");
  EXPECT_EQ(latest("!cpu_usage,1"), "15m");
  EXPECT_EQ(latest("connection_count,4"), "postgres|1|1|0|0");
  EXPECT_EQ(latest("network_drops,3"), "eth0|rx_drops=1|tx_drops=2");
  EXPECT_EQ(db_->query("SELECT failed_metrics FROM server_latest WHERE server_id = '" + sid_ + "'"), "2");

  std::string labels = "server_id=\"" + sid_ + "\",host=\"db1\"";
  std::string body = scrape();
  EXPECT_NE(body.find("\npg_vardell_cpu_usage_user_ratio{" + labels + "} 0.125\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\npg_vardell_connection_count_sessions{" + labels + ",database=\"app\"} 5\n"),
            std::string::npos) << body;
  EXPECT_NE(body.find("\npg_vardell_network_drops_receive_drops_total{" + labels + ",interface=\"eth0\"} 1\n"),
            std::string::npos) << body;
  EXPECT_NE(body.find("\npg_vardell_metric_failing{" + labels + ",metric=\"cpu_usage\"} 1\n"), std::string::npos);
  EXPECT_NE(body.find("\npg_vardell_payload_metrics_attempted{" + labels + ",frequency=\"15m\"} 3\n"),
            std::string::npos);

  // A late 03m payload, collected before the one already merged: stored, changes nothing.
  upload(payloadOf("03M", "060526140027", "CPU_USAGE|99|0.010\n"));
  EXPECT_EQ(latest("cpu_usage,3"), "12.5");
  EXPECT_EQ(db_->query("SELECT count(*) FROM payloads WHERE server_id = '" + sid_ + "'"), "3");

  // The next good 03m run clears the failure.
  upload(payloadOf("03M", "060526140627", "CPU_USAGE|20|0.010\nDEADLOCKS|7|0.001\n"));
  EXPECT_EQ(latest("cpu_usage,3"), "20");
  EXPECT_EQ(latest("!cpu_usage"), "");
  EXPECT_EQ(latest("!deadlocks"), "");
  EXPECT_EQ(db_->query("SELECT failed_metrics FROM server_latest WHERE server_id = '" + sid_ + "'"), "0");
  body = scrape();
  EXPECT_NE(body.find("\npg_vardell_metric_failing{" + labels + ",metric=\"cpu_usage\"} 0\n"), std::string::npos);
}

// Runs of one frequency replace each other's lines; a metric that fails
// in one keeps its last good lines through further failures (the same
// failures as the run before, or others), until a good run replaces them.
TEST_F(LatestValuesTest, AMetricFailingInLaterRunsOfItsFrequencyKeepsItsLastGoodLines) {
  struct Run {
    const char* stamp;
    const char* body;
    const char* cpu;          // cpu_usage's newest line
    const char* cpu_failure;  // its failure's frequency, "" when none
    const char* deadlocks;
  };
  const Run runs[] = {
      {"060526140327", "CPU_USAGE|12.5|0.010\nDEADLOCKS|3|0.001\n", "12.5", "", "3"},
      {"060526140627", "CPU_USAGE|ERROR|0.010\nDEADLOCKS|4|0.001\n", "12.5", "03m", "4"},
      {"060526140927", "CPU_USAGE|ERROR|0.010\nDEADLOCKS|5|0.001\n", "12.5", "03m", "5"},
      {"060526141227", "CPU_USAGE|ERROR|0.010\nDEADLOCKS|ERROR|0.001\n", "12.5", "03m", "5"},
      {"060526141527", "CPU_USAGE|ERROR|0.010\nDEADLOCKS|6|0.001\n", "12.5", "03m", "6"},
      {"060526141827", "CPU_USAGE|30|0.010\n", "30", "", ""},
  };
  for (const Run& r : runs) {
    EXPECT_EQ(upload(payloadOf("03M", r.stamp, r.body)), 200) << r.stamp;
    EXPECT_EQ(latest("cpu_usage,3"), r.cpu) << r.stamp;
    EXPECT_EQ(latest("!cpu_usage,1"), r.cpu_failure) << r.stamp;
    EXPECT_EQ(latest("deadlocks,3"), r.deadlocks) << r.stamp;
  }
  // The exposition reads the same rows.
  std::string body = scrape();
  EXPECT_NE(body.find("\npg_vardell_cpu_usage_user_ratio{server_id=\"" + sid_ + "\",host=\"db1\"} 0.3\n"),
            std::string::npos) << body;
}

// Text a host sends is kept as text, whatever it holds: quotes,
// backslashes, control characters, a NUL, a surrogate and a byte that
// starts nothing; none of it is taken for the collection time's mark.
TEST_F(LatestValuesTest, AnyTextAHostSendsIsKeptAndBreaksNothing) {
  std::string odd = std::string("a\"b\\c\x01" "d\x02") + '\0' + "e\xED\xA0\x80" "f\xFF" "g";
  upload(payloadOf("03M", "060526140327", "KERNEL_VERSION|" + odd + "|0.001\nCPU_USAGE|7|0.010\n"));
  EXPECT_EQ(latest("kernel_version,3"),
            "a\"b\\c\x01" "d\x02\xEF\xBF\xBD" "e\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "f\xEF\xBF\xBD" "g");
  EXPECT_EQ(latest("cpu_usage,3"), "7");
  EXPECT_EQ(db_->query("SELECT runs #>> '{03m,0}' FROM server_latest WHERE server_id = '" + sid_ + "'"),
            db_->query("SELECT extract(epoch FROM timestamptz '2026-05-06 17:03:27+00')"));
}

// A large fleet is scraped in shards: each server in exactly one, the
// service's own figures with shard 0.
TEST_F(LatestValuesTest, TheExpositionSplitsIntoShards) {
  upload(payloadOf("03M", "060526140327", "CPU_USAGE|12.5|0.010\n"));
  std::string series = "\npg_vardell_cpu_usage_user_ratio{server_id=\"" + sid_ + "\"";
  int found = 0;
  for (int k = 0; k < 3; ++k) {
    std::string body = scrape("?shard=" + std::to_string(k) + "&of=3");
    found += body.find(series) != std::string::npos;
    EXPECT_EQ(body.find("pg_vardell_central_http_requests_total") != std::string::npos, k == 0) << k;
  }
  EXPECT_EQ(found, 1);
  EXPECT_NE(scrape().find(series), std::string::npos);
  for (const char* bad : {"?shard=3&of=3", "?shard=0", "?of=2", "?shard=-1&of=2", "?shard=0&of=999", "?shard=x&of=2"}) {
    EXPECT_EQ(scrape(bad, 400), R"({"error":"shard and of must be given together, 0 <= shard < of <= 256"})");
  }
}

TEST_F(LatestValuesTest, InitDbFillsNewestValuesFromPayloadsStoredBefore) {
  upload(payloadOf("03M", "060526140327", "CPU_USAGE|12.5|0.010\n"));
  upload(payloadOf("60M", "060526140400", "WAL_COUNT|42|0.010\n"));
  db_->query("DELETE FROM server_latest");
  BinaryRun again = service_->admin({"init-db"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "schema is current\nmerged the newest values of 2 stored payloads\n");
  EXPECT_EQ(latest("cpu_usage,3"), "12.5");
  EXPECT_EQ(latest("wal_count,3"), "42");
  EXPECT_EQ(service_->admin({"init-db"}).out, "schema is current\n");
}

}  // namespace
