// Alerts end to end: the real service evaluating every second, the real
// Alertmanager, a webhook receiver and an SMTP server on loopback. A server
// that stops sending raises ServerStopped and every receiver gets it once,
// then its resolution; a tenant rule fires and resolves, on a real agent's
// session count crossed by sessions the test holds open; a silence holds a
// notification back until it ends; of two instances exactly one delivers,
// and the other carries on when the first is killed; a webhook receiver
// that fails gets the notification once it recovers, signed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "central/alert_receivers.h"
#include "central/central_service.h"
#include "central/stored_payloads.h"
#include "central/registered_host.h"
#include "central/store/db.h"
#include "control/agent_copy.h"
#include "fake_central.h"
#include "protocol/payload_format.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kTenant = "ops@tenant.test";

std::string payloadOf(const std::string& freq, const std::string& body) {
  return formatHeaderLine("060526140327", "313249", "abcdef012345") + body +
         formatFooterLine({freq, "060526140327", "313249", "abcdef012345", 1, 1, 0, 0.1, 0, 0.001});
}

class AlertsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
    db_ = std::make_unique<TestDatabase>();
    certs_ = std::make_unique<TestCertificates>();
    ca_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", certs_->caFile());
    hook_ = std::make_unique<WebhookReceiver>();
    mail_ = std::make_unique<SmtpReceiver>();
    am_ = std::make_unique<AlertmanagerProcess>();
  }

  std::string settings() const {
    return "alert_eval_s = 1\nnotify_allow_private = yes\nalertmanager_urls = " + am_->url() +
           "\nsmtp_url = " + mail_->url() + "\nsmtp_from = alerts@central.test\n";
  }

  // The tenant with a claimed server, its webhook (secret handed to the
  // receiver) and its mailbox.
  void setUpTenant(CentralService& service) {
    ASSERT_EQ(service.admin({"tenant", "add", kTenant}).status, 0);
    auto host = registerHost(service, "UTC");
    ASSERT_TRUE(host);
    token_ = host->token;
    sid_ = host->server_id;
    db_->query("UPDATE servers SET tenant_email = '" + std::string(kTenant) + "' WHERE server_id = '" + sid_ + "'");
    BinaryRun hook = service.admin({"notify", "add", kTenant, "webhook", hook_->url()});
    ASSERT_EQ(hook.status, 0) << hook.err;
    size_t at = hook.out.find("secret: ");
    ASSERT_NE(at, std::string::npos) << hook.out;
    hook_->setSecret(hook.out.substr(at + 8, hook.out.find('\n', at) - at - 8));
    BinaryRun mail = service.admin({"notify", "add", kTenant, "email", "oncall@tenant.test"});
    ASSERT_EQ(mail.status, 0) << mail.err;
  }

  // The statuses of the webhook's deliveries, in order, with the alert names.
  std::string webhookLog() const {
    std::string out;
    for (const json& r : hook_->received()) {
      out += (out.empty() ? "" : " ") + r["body"]["status"].get<std::string>() + ":" +
             r["body"]["alerts"][0]["labels"]["alertname"].get<std::string>() + (r["verified"] ? "" : "(unsigned)");
    }
    return out;
  }

  std::string mailSubjects() const {
    std::string out;
    for (const std::string& m : mail_->messages()) {
      size_t at = m.find("Subject: ");
      out += (out.empty() ? "" : " | ") + m.substr(at + 9, m.find('\r', at) - at - 9);
    }
    return out;
  }

  // The alert Alertmanager holds for `alertname` on the server: its state
  // and labels ("" when it holds none).
  json amAlert(const std::string& alertname) const {
    for (const json& a : am_->alerts()) {
      if (a["labels"].value("alertname", "") == alertname && a["labels"].value("server_id", "") == sid_) return a;
    }
    return json();
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<ScopedEnv> ca_;
  std::unique_ptr<WebhookReceiver> hook_;
  std::unique_ptr<SmtpReceiver> mail_;
  std::unique_ptr<AlertmanagerProcess> am_;
  std::string token_, sid_;
};

// The quoted value of `key` in the agent's state file.
std::string stateValue(const std::string& text, const std::string& key) {
  size_t at = text.find(key + " = \"");
  if (at == std::string::npos) return "";
  size_t open = at + key.size() + 4;
  return text.substr(open, text.find('"', open) - open);
}

TEST_F(AlertsTest, AStoppedAgentReachesEveryReceiverOnceAndItsResolutionToo) {
  CentralService service(*db_, *certs_, settings());
  setUpTenant(service);
  // The real agent, collecting one host metric at 01m, runs once and stops.
  RefusingPort metadata;
  std::string agent_settings = agentSettingsFor(service.hostPort(), metadata.hostPort());
  AgentCopy agent(agent_settings);
  writeTestFile(agent.file("pg_vardell.conf"), agent_settings, 0600);
  writeTestFile(agent.file("pg_vardell.onconfig"), "[INI-AREA-DE-EXECUCAO]\n[01m]\nuptime\n[FIM-AREA-DE-EXECUCAO]\n");
  writeFakeTool(agent.dir(), "broken-psql", "exit 1");
  auto runAgent = [&] {
    BinaryRun r = agent.run({"-freq", "01m", "-region", "br", "-psql-path", agent.file("broken-psql")},
                            {{"SSL_CERT_FILE", certs_->caFile()}, {"CONFIG_FILE", agent.file("pg_vardell.onconfig")}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };
  runAgent();
  sid_ = stateValue(readTestFile(agent.file("pg_vardell.toml")), "server_id_ext");
  ASSERT_TRUE(sid_.starts_with("srvB")) << sid_;
  db_->query("UPDATE servers SET tenant_email = '" + std::string(kTenant) + "' WHERE server_id = '" + sid_ + "'");
  std::string host = db_->query("SELECT hostname FROM servers WHERE server_id = '" + sid_ + "'");

  // 3 runs of 01m missed, then at most one evaluation later.
  ASSERT_TRUE(waitUntil([&] { return !hook_->received().empty(); }, 240s)) << service.log();
  double late = std::stod(db_->query(
      "SELECT extract(epoch FROM h.started_at) - (l.runs #>> '{01m,1}')::float8 FROM alert_history h"
      " JOIN server_latest l USING (server_id) WHERE h.alertname = 'ServerStopped'"));
  EXPECT_GT(late, 180);
  EXPECT_LE(late, 181.5);
  ASSERT_TRUE(waitUntil([&] { return mail_->messages().size() == 1 && !amAlert("ServerStopped").is_null(); }, 20s));
  json am = amAlert("ServerStopped");
  EXPECT_EQ(am["status"]["state"], "active");
  EXPECT_EQ(am["labels"], json({{"alertname", "ServerStopped"}, {"server_id", sid_}, {"host", host},
                                {"severity", "critical"}, {"tenant", kTenant}}));
  EXPECT_EQ(webhookLog(), "firing:ServerStopped");
  EXPECT_EQ(mailSubjects(), "[FIRING:1] pg_vardell alerts of ops@tenant.test");
  std::string message = mail_->messages()[0];
  EXPECT_NE(message.find("X-Envelope-To: oncall@tenant.test\r\n"), std::string::npos) << message;
  EXPECT_NE(message.find("Firing ServerStopped on " + host + " (" + sid_ +
                         "): No payload for 3 times the server's shortest collection frequency\r\n"),
            std::string::npos)
      << message;

  // The agent runs again: resolved, everywhere, once.
  runAgent();
  ASSERT_TRUE(waitUntil([&] { return hook_->received().size() == 2 && mail_->messages().size() == 2; }, 20s));
  EXPECT_EQ(webhookLog(), "firing:ServerStopped resolved:ServerStopped");
  EXPECT_EQ(mailSubjects(),
            "[FIRING:1] pg_vardell alerts of ops@tenant.test | [RESOLVED:1] pg_vardell alerts of ops@tenant.test");
  // Alertmanager lists no resolved alert.
  EXPECT_TRUE(waitUntil([&] { return amAlert("ServerStopped").is_null(); }, 20s));
  EXPECT_EQ(db_->query("SELECT count(*) FROM alert_state"), "0");
  EXPECT_EQ(db_->query("SELECT count(*) FROM alert_history WHERE resolved_at IS NOT NULL"), "1");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(hook_->received().size(), 2u);
  EXPECT_EQ(mail_->messages().size(), 2u);
}

TEST_F(AlertsTest, ATenantRuleFiresAndResolvesAndASilenceHoldsItBackUntilItEnds) {
  CentralService service(*db_, *certs_, settings() + "metrics_token = alerts-scrape-token-0123456\nmetrics_cache_s = 0\n");
  setUpTenant(service);
  BinaryRun add = service.admin({"alert", "add", kTenant, "--metric", "pg_connections", "--field", "sessions", "--op",
                                 ">", "--value", "5", "--for", "2s", "--severity", "critical"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "added rule 1\n");

  // Over the threshold: pending, then firing after its 2 s.
  uploadPayload(service, token_, payloadOf("03M", "CONNECTIONS|7/100|0.001\n"));
  ASSERT_TRUE(waitUntil([&] { return hook_->received().size() == 1; }, 20s)) << service.log();
  EXPECT_EQ(webhookLog(), "firing:pg_connections_sessions");
  json alert = hook_->received()[0]["body"]["alerts"][0];
  EXPECT_EQ(alert["labels"], json({{"alertname", "pg_connections_sessions"}, {"server_id", sid_}, {"host", "db1"},
                                   {"severity", "critical"}, {"tenant", kTenant}, {"rule_id", "1"}}));
  EXPECT_EQ(alert["annotations"], json({{"summary", "pg_connections.sessions > 5 for 2s"}, {"value", "7"}}));
  ASSERT_TRUE(waitUntil([&] { return !amAlert("pg_connections_sessions").is_null(); }, 20s));
  // As Prometheus' ALERTS, with the notifier's counters beside it.
  HttpExchange scrape = httpExchange("GET", service.url("/metrics"),
                                     {{"Authorization", "Bearer alerts-scrape-token-0123456"}}, "", 20s);
  EXPECT_NE(scrape.reply.body.find("# TYPE pg_vardell_alerts gauge\npg_vardell_alerts{alertname=\"pg_connections_sessions\","
                                   "server_id=\"" + sid_ + "\",host=\"db1\",severity=\"critical\",state=\"firing\"} 1\n"),
            std::string::npos)
      << scrape.reply.body;
  EXPECT_NE(scrape.reply.body.find("pg_vardell_notifications_sent_total{channel=\"webhook\"} 1\n"), std::string::npos);
  EXPECT_NE(scrape.reply.body.find("# TYPE pg_vardell_notifications_queued gauge\npg_vardell_notifications_queued "),
            std::string::npos);
  TempDir dir;
  writeTestFile(dir.file("metrics.txt"), scrape.reply.body);
  auto checked = runProgram({"sh", "-c", "promtool check metrics < " + dir.file("metrics.txt") + " 2>&1"});
  EXPECT_TRUE(checked) << (checked ? *checked : checked.error().message);
  // A round that changes nothing writes nothing: the firing row stays the version it was.
  std::string version = db_->query("SELECT xmin FROM alert_state");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(db_->query("SELECT xmin FROM alert_state"), version);
  uploadPayload(service, token_, payloadOf("03M", "CONNECTIONS|3/100|0.001\n"));
  ASSERT_TRUE(waitUntil([&] { return hook_->received().size() == 2; }, 20s));
  EXPECT_EQ(webhookLog(), "firing:pg_connections_sessions resolved:pg_connections_sessions");

  // Silenced for 4 s: the alert fires, nothing is sent until the silence ends.
  BinaryRun quiet = service.admin({"alert", "silence", kTenant, "--server", sid_, "--for", "4s", "--comment", "upgrade"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_TRUE(quiet.out.starts_with("silence 1: " + sid_ + " until ")) << quiet.out;
  uploadPayload(service, token_, payloadOf("03M", "CONNECTIONS|9/100|0.001\n"));
  ASSERT_TRUE(waitUntil([&] { return db_->query("SELECT state FROM alert_state") == "firing"; }, 20s));
  EXPECT_EQ(db_->query("SELECT notified FROM alert_state"), "f");
  EXPECT_EQ(hook_->received().size(), 2u);
  ASSERT_TRUE(waitUntil([&] { return hook_->received().size() == 3; }, 20s));
  EXPECT_EQ(db_->query("SELECT count(*) FROM alert_silences WHERE ends_at <= now()"), "1");
  EXPECT_EQ(webhookLog(),
            "firing:pg_connections_sessions resolved:pg_connections_sessions firing:pg_connections_sessions");

  // Removing the rule resolves its alert.
  BinaryRun removed = service.admin({"alert", "remove", kTenant, "1"});
  EXPECT_EQ(removed.out, "removed rule 1\n");
  ASSERT_TRUE(waitUntil([&] { return hook_->received().size() == 4; }, 20s));
  EXPECT_EQ(hook_->received()[3]["body"]["status"], "resolved");
  // Each target is delivered to on its own: the mailbox may trail the webhook.
  EXPECT_TRUE(waitUntil([&] { return mail_->messages().size() == 4u; }, 20s)) << mail_->messages().size();
}

// Sessions held open on a database of the test's own: every other test
// uses databases of its own, so only this one's sessions (and now and then
// an autovacuum worker's visit) are counted under its name.
TEST_F(AlertsTest, ARuleOnTheRealAgentsSessionCountFiresAndResolvesWithRealSessions) {
  CentralService service(*db_, *certs_, settings());
  ASSERT_EQ(service.admin({"tenant", "add", kTenant}).status, 0);
  BinaryRun hook = service.admin({"notify", "add", kTenant, "webhook", hook_->url()});
  ASSERT_EQ(hook.status, 0) << hook.err;
  size_t secret = hook.out.find("secret: ");
  ASSERT_NE(secret, std::string::npos) << hook.out;
  hook_->setSecret(hook.out.substr(secret + 8, hook.out.find('\n', secret) - secret - 8));
  TestDatabase sessions_db;
  const std::string& name = sessions_db.name();
  std::vector<std::unique_ptr<Db>> held;
  auto hold = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto c = Db::connect("dbname=" + name);
      ASSERT_TRUE(c) << c.error().message;
      held.push_back(std::move(*c));
    }
  };
  // Until the cluster itself no longer lists the closed sessions' backends.
  auto counted = [&] {
    return std::stoi(psqlOn("postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + name + "'"));
  };

  RefusingPort metadata;
  std::string agent_settings = agentSettingsFor(service.hostPort(), metadata.hostPort());
  AgentCopy agent(agent_settings);
  writeTestFile(agent.file("pg_vardell.conf"), agent_settings, 0600);
  writeTestFile(agent.file("pg_vardell.onconfig"),
                "[INI-AREA-DE-EXECUCAO]\n[01m]\nconnection_count\n[FIM-AREA-DE-EXECUCAO]\n");
  auto runAgent = [&] {
    BinaryRun r = agent.run({"-freq", "01m", "-region", "br"},
                            {{"SSL_CERT_FILE", certs_->caFile()}, {"CONFIG_FILE", agent.file("pg_vardell.onconfig")}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };

  // One session of the database's own, so the series is there in every run.
  hold(1);
  runAgent();
  sid_ = stateValue(readTestFile(agent.file("pg_vardell.toml")), "server_id_ext");
  ASSERT_TRUE(sid_.starts_with("srvB")) << sid_;
  db_->query("UPDATE servers SET tenant_email = '" + std::string(kTenant) + "' WHERE server_id = '" + sid_ + "'");
  std::string lines = overStoredValues(db_->name(), sid_,
                                       "SELECT string_agg(value, E'\\n') FROM payload_values($1::bytea)"
                                       " WHERE metric = 'CONNECTION_COUNT'");
  size_t at = lines.find(name + "|");
  ASSERT_NE(at, std::string::npos) << lines;
  int first = std::stoi(lines.substr(at + name.size() + 1));
  ASSERT_GE(first, 1) << lines;
  // Above what the first run saw, with room for a visiting autovacuum
  // worker; the sessions opened below clear it by far.
  const int threshold = first + 3;
  BinaryRun add = service.admin({"alert", "add", kTenant, "--metric", "connection_count", "--field", "sessions",
                                 "--label", "database=" + name, "--op", ">", "--value", std::to_string(threshold),
                                 "--severity", "critical"});
  ASSERT_EQ(add.status, 0) << add.err;

  // The rule's own deliveries, in order (the built-in rules may deliver too).
  auto delivered = [&] {
    std::string out;
    for (const json& r : hook_->received()) {
      for (const json& a : r["body"]["alerts"]) {
        if (a["labels"].value("alertname", "") != "connection_count_sessions") continue;
        out += (out.empty() ? "" : " ") + a["status"].get<std::string>() + (r["verified"] ? "" : "(unsigned)");
      }
    }
    return out;
  };
  // A round on the first run's values: nothing.
  ASSERT_TRUE(waitUntil([&] { return db_->query("SELECT count(*) FROM alert_rules") == "1"; }, 5s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(delivered(), "");

  hold(threshold + 5);
  runAgent();
  ASSERT_TRUE(waitUntil([&] { return delivered() == "firing"; }, 30s)) << delivered() << service.log();
  for (const json& r : hook_->received()) {
    for (const json& a : r["body"]["alerts"]) {
      if (a["labels"].value("alertname", "") != "connection_count_sessions") continue;
      EXPECT_EQ(a["labels"]["database"], name);
      EXPECT_EQ(a["labels"]["server_id"], sid_);
      EXPECT_EQ(a["annotations"]["summary"], "connection_count.sessions > " + std::to_string(threshold));
      EXPECT_GE(std::stoi(a["annotations"]["value"].get<std::string>()), threshold + 6);
    }
  }
  EXPECT_EQ(db_->query("SELECT state FROM alert_state WHERE alertname = 'connection_count_sessions'"), "firing");

  // Closed again (one kept): the next run is back under, and it resolves.
  held.resize(1);
  ASSERT_TRUE(waitUntil([&] { return counted() < threshold; }, 30s)) << counted();
  runAgent();
  ASSERT_TRUE(waitUntil([&] { return delivered() == "firing resolved"; }, 30s)) << delivered() << service.log();
  EXPECT_EQ(db_->query("SELECT count(*) FROM alert_state WHERE alertname = 'connection_count_sessions'"), "0");
  EXPECT_EQ(db_->query("SELECT count(*) FROM alert_history WHERE alertname = 'connection_count_sessions'"
                       " AND resolved_at IS NOT NULL"),
            "1");
}

TEST_F(AlertsTest, AFailingWebhookGetsTheNotificationOnceItRecoversSigned) {
  CentralService service(*db_, *certs_, settings());
  setUpTenant(service);
  hook_->setFailing(true);
  ASSERT_EQ(service.admin({"alert", "add", kTenant, "--metric", "pg_connections", "--field", "sessions", "--op", ">=",
                           "--value", "5"}).status, 0);
  uploadPayload(service, token_, payloadOf("03M", "CONNECTIONS|5/100|0.001\n"));
  // Refused twice, retried after a backoff each time.
  ASSERT_TRUE(waitUntil([&] {
    return db_->query("SELECT coalesce(max(attempts), 0) FROM alert_outbox WHERE channel = 'webhook'") == "2";
  }, 20s));
  EXPECT_EQ(db_->query("SELECT last_error FROM alert_outbox WHERE channel = 'webhook'"), "HTTP status 503");
  EXPECT_EQ(hook_->received().size(), 0u);
  hook_->setFailing(false);
  ASSERT_TRUE(waitUntil([&] { return hook_->received().size() == 1; }, 30s)) << service.log();
  EXPECT_EQ(webhookLog(), "firing:pg_connections_sessions");
  EXPECT_TRUE(hook_->received()[0]["verified"]);
  EXPECT_EQ(hook_->received()[0]["path"], "/hook");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(hook_->received().size(), 1u);
}

TEST_F(AlertsTest, AWebhookOverTlsGetsItsCertificateChecked) {
  CentralService service(*db_, *certs_, settings());
  setUpTenant(service);
  // One receiver with the certificate the tests' authority signed, one with
  // another authority's: only the first is trusted.
  TestCertificates strangers;
  WebhookReceiver trusted(certs_->certFile(), certs_->keyFile());
  WebhookReceiver untrusted(strangers.certFile(), strangers.keyFile());
  for (const WebhookReceiver* r : {&trusted, &untrusted}) {
    ASSERT_EQ(service.admin({"notify", "add", kTenant, "webhook", r->url()}).status, 0);
  }
  ASSERT_EQ(service.admin({"alert", "add", kTenant, "--metric", "pg_connections", "--field", "sessions", "--op", ">",
                           "--value", "5"}).status, 0);
  uploadPayload(service, token_, payloadOf("03M", "CONNECTIONS|6/100|0.001\n"));
  ASSERT_TRUE(waitUntil([&] { return trusted.received().size() == 1; }, 20s)) << service.log();
  EXPECT_EQ(trusted.received()[0]["body"]["status"], "firing");
  ASSERT_TRUE(waitUntil([&] {
    return db_->query("SELECT coalesce(last_error, '') FROM alert_outbox WHERE target = '" + untrusted.url() + "'") ==
           "SSL peer certificate or SSH remote key was not OK";
  }, 20s)) << db_->query("SELECT last_error FROM alert_outbox WHERE target = '" + untrusted.url() + "'");
  EXPECT_EQ(untrusted.received().size(), 0u);
}

TEST_F(AlertsTest, OfTwoInstancesOneDeliversAndTheOtherCarriesOnWhenItIsKilled) {
  auto a = std::make_unique<CentralService>(*db_, *certs_, settings());
  auto b = std::make_unique<CentralService>(*db_, *certs_, settings());
  setUpTenant(*a);
  ASSERT_EQ(a->admin({"alert", "add", kTenant, "--metric", "pg_connections", "--field", "sessions", "--op", ">",
                      "--value", "5"}).status, 0);
  uploadPayload(*a, token_, payloadOf("03M", "CONNECTIONS|8/100|0.001\n"));
  ASSERT_TRUE(waitUntil([&] { return hook_->received().size() == 1 && mail_->messages().size() == 1; }, 20s));

  // The evaluating instance dies; the other takes the lease within two
  // intervals and delivers the resolution, once.
  bool a_evaluates = a->log().find("alerts: evaluating") != std::string::npos;
  ASSERT_NE(a_evaluates, b->log().find("alerts: evaluating") != std::string::npos) << a->log() << b->log();
  std::unique_ptr<CentralService>& holder = a_evaluates ? a : b;
  std::unique_ptr<CentralService>& survivor = a_evaluates ? b : a;
  holder->killNow();
  uploadPayload(*survivor, token_, payloadOf("03M", "CONNECTIONS|2/100|0.001\n"));
  ASSERT_TRUE(waitUntil([&] { return hook_->received().size() == 2 && mail_->messages().size() == 2; }, 20s))
      << survivor->log();
  EXPECT_NE(survivor->log().find("alerts: evaluating"), std::string::npos);
  EXPECT_EQ(webhookLog(), "firing:pg_connections_sessions resolved:pg_connections_sessions");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(hook_->received().size(), 2u);
  EXPECT_EQ(mail_->messages().size(), 2u);
  EXPECT_EQ(db_->query("SELECT count(*) FROM alert_outbox WHERE sent_at IS NULL"), "0");
}

}  // namespace
