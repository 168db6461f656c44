// The pages in a real browser: the real agent enrolls two copies against the
// real service (one claimed with -email, one left an orphan whose host name
// holds markup), then tests/central/pages_browser_test.py drives headless
// Chromium through sign-in, fleet, server page, claim (a wrong code, then
// the code the agent printed) and sign-out, and the server page's time
// ranges, charts (a gap where the agent stopped) and drill-down pages, and
// the alerts: a firing one seen on the alerts, fleet and server pages,
// silenced and a rule added by the alerts page's forms. The screenshots land
// in <build>/screenshots.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "central/alert_receivers.h"
#include "central/central_service.h"
#include "central/stored_payloads.h"
#include "control/agent_copy.h"
#include "central/fleet_fill.h"
#include "fake_central.h"

namespace {

constexpr const char* kEmail = "owner@example.test";
constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kOtherEmail = "other@example.test";
// A tenant with a large fleet written into the database.
constexpr const char* kFleetEmail = "fleet@example.test";
constexpr int kFleetServers = 1000;
// Markup and both quote characters, as a host name an agent might send.
constexpr const char* kEvilHost = "<script>window.pwned=1</script>\"db'<b>01";

std::string fileValue(const std::string& text, const std::string& key) {
  size_t at = text.find(key + " = \"");
  if (at == std::string::npos) return "";
  size_t open = text.find('"', at), close = text.find('"', open + 1);
  return text.substr(open + 1, close - open - 1);
}

std::string buildDir() {
  std::string bin = centralBinaryPath();
  return bin.substr(0, bin.rfind('/'));
}

class PagesInABrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
    db_ = std::make_unique<TestDatabase>();
    certs_ = std::make_unique<TestCertificates>();
    // Alerts judged every second, so a rule's alert fires while the test waits.
    service_ = std::make_unique<CentralService>(*db_, *certs_, "alert_eval_s = 1\n");
    metadata_ = std::make_unique<RefusingPort>();
  }

  std::string settings() const {
    return agentSettingsFor(service_->hostPort(), metadata_->hostPort());
  }

  // A copy collecting the figures the pages plot, with the real psql.
  std::unique_ptr<AgentCopy> newAgent() {
    auto agent = std::make_unique<AgentCopy>(settings());
    // This host is the backup host, so the backup report has lines (its
    // stanza fails: no backup tool here).
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    writeTestFile(agent->file("pg_vardell.conf"),
                  settings() + "backup_host = " + name + "\nbackup_stanzas = main\nbackup_repo_dir = " +
                      agent->dir() + "\n",
                  0600);
    // The charts' figures, and one or more of each drill-down page's.
    writeTestFile(agent->file("pg_vardell.onconfig"),
                  "[INI-AREA-DE-EXECUCAO]\n[01m]\ncpu_usage\nmemory_usage\nsystem_load\npg_connections\n"
                  "connection_pool_stats\ncache_hit\nreplication_lag\ndisk_space\nuptime\n"
                  "pg_database_size\nactive_queries\ndeadlocks\nlock_queue_analysis\npg_replica\n"
                  "pgbouncer_stats\ncorvail_backup\n"
                  "[FIM-AREA-DE-EXECUCAO]\n");
    return agent;
  }

  BinaryRun run(AgentCopy& agent, const std::vector<std::string>& args) {
    return agent.run(args, {{"SSL_CERT_FILE", certs_->caFile()},
                            {"CONFIG_FILE", agent.file("pg_vardell.onconfig")}});
  }

  std::string q(const std::string& sql) const { return db_->query(sql); }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<CentralService> service_;
  std::unique_ptr<RefusingPort> metadata_;
};

TEST_F(PagesInABrowserTest, SignInFleetServerPageClaimAndSignOutInChromium) {
  // The password goes through standard input only.
  TempDir scratch;
  ProcessOptions quiet;
  quiet.stderr_mode = StderrMode::kCapture;
  quiet.extra_env = {std::string("PAGES_PASSWORD=") + kPassword};
  auto added = spawnAndWait({"/bin/bash", "-c",
                             "printf '%s\\n' \"$PAGES_PASSWORD\" | \"$0\" -config \"$1\" tenant add \"$2\"",
                             centralBinaryPath(), service_->config(), kEmail},
                            quiet);
  ASSERT_TRUE(added && added->exit_status == 0) << (added ? added->err : added.error().message);
  EXPECT_TRUE(q("SELECT password_hash FROM tenants").starts_with("scrypt$32768$8$1$"));
  // A second tenant, with no server of its own.
  auto other = spawnAndWait({"/bin/bash", "-c",
                             "printf '%s\\n' \"$PAGES_PASSWORD\" | \"$0\" -config \"$1\" tenant add \"$2\"",
                             centralBinaryPath(), service_->config(), kOtherEmail},
                            quiet);
  ASSERT_TRUE(other && other->exit_status == 0) << (other ? other->err : other.error().message);

  // Two runs of a claimed copy: two payloads, so the transaction rate has a point.
  auto owned = newAgent();
  BinaryRun first = run(*owned, {"-freq", "01m", "-region", "br", "-email", kEmail});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // A payload is stamped to the second and the same payload is stored once:
  // the second run starts in a later second, so it stores a second payload.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  BinaryRun second = run(*owned, {"-freq", "01m"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  // The agent stops for a while, then runs twice again: its charts show a gap.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    BinaryRun again = run(*owned, {"-freq", "01m"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
  }
  std::string sid = fileValue(readTestFile(owned->file("pg_vardell.toml")), "server_id_ext");
  ASSERT_EQ(q("SELECT tenant_email FROM servers WHERE server_id = '" + sid + "'"), kEmail);
  ASSERT_EQ(q("SELECT count(*) FROM payloads WHERE server_id = '" + sid + "'"), "4");
  // When the newest payload was collected, as the pages place it.
  std::string collected = q("SELECT extract(epoch FROM payload_collected_at(p, s.timezone))"
                            "::bigint FROM payloads p JOIN servers s USING (server_id) WHERE p.server_id = '" +
                            sid + "' ORDER BY p.received_at DESC LIMIT 1");
  std::string payload_file = scratch.file("payload.txt");
  writeTestFile(payload_file,
trimSpace(newestStoredPayload(db_->name(), sid)) + "\n");
  // A host name no page text can hold by chance ("vm", a common machine name,
  // turns up inside the browser's own error page).
  std::string host = "db-owned-" + sid.substr(0, 8);
  db_->query("UPDATE servers SET hostname = '" + host + "' WHERE server_id = '" + sid + "'");

  // A rule the fed payloads cross (some memory is always in use), on that
  // server: its alert fires within a round or two.
  BinaryRun rule = service_->admin({"alert", "add", kEmail, "--metric", "memory_usage", "--field", "used_ratio", "--op",
                                    ">", "--value", "0.001", "--severity", "critical", "--server", sid});
  ASSERT_EQ(rule.status, 0) << rule.err;
  ASSERT_TRUE(waitUntil([&] { return q("SELECT count(*) FROM alert_state WHERE state = 'firing' AND server_id = '" +
                                       sid + "'") == "1"; },
                        std::chrono::seconds(30)));
  std::string alert_start = q("SELECT floor(extract(epoch FROM active_since))::bigint FROM alert_state"
                              " WHERE state = 'firing' AND server_id = '" + sid + "'");

  // An orphan whose host name holds markup (as a hostile or odd host could send).
  auto stray = newAgent();
  BinaryRun orphan_run = run(*stray, {"-freq", "01m", "-region", "br"});
  ASSERT_EQ(orphan_run.status, 0) << orphan_run.out;
  std::string orphan = fileValue(readTestFile(stray->file("pg_vardell.toml")), "server_id_ext");
  ASSERT_FALSE(orphan.empty());
  // The claim code, as the agent printed it at registration.
  std::string code_line = "[INFO] Register: Server: " + orphan + " | Code: ";
  size_t code_at = orphan_run.out.find(code_line);
  ASSERT_NE(code_at, std::string::npos) << orphan_run.out;
  std::string orphan_code = orphan_run.out.substr(code_at + code_line.size(), 8);
  db_->query("UPDATE servers SET hostname = $e$" + std::string(kEvilHost) + "$e$ WHERE server_id = '" + orphan + "'");

  // The fleet pages' own: a large fleet, and an orphan whose claim code is
  // typed by hand (after its claim link is followed signed out).
  auto fleet = spawnAndWait({"/bin/bash", "-c",
                             "printf '%s\\n' \"$PAGES_PASSWORD\" | \"$0\" -config \"$1\" tenant add \"$2\"",
                             centralBinaryPath(), service_->config(), kFleetEmail},
                            quiet);
  ASSERT_TRUE(fleet && fleet->exit_status == 0) << (fleet ? fleet->err : fleet.error().message);
  fillFleet(*db_, kFleetEmail, kFleetServers);
  auto typed = newAgent();
  BinaryRun typed_run = run(*typed, {"-freq", "01m", "-region", "br"});
  ASSERT_EQ(typed_run.status, 0) << typed_run.out;
  std::string typed_sid = fileValue(readTestFile(typed->file("pg_vardell.toml")), "server_id_ext");
  std::string typed_line = "[INFO] Register: Server: " + typed_sid + " | Code: ";
  size_t typed_at = typed_run.out.find(typed_line);
  ASSERT_NE(typed_at, std::string::npos) << typed_run.out;
  std::string typed_code = typed_run.out.substr(typed_at + typed_line.size(), 8);
  std::string axe = "/opt/vardell-axe/node_modules/axe-core/axe.min.js";
  struct stat axe_st{};
  ASSERT_EQ(stat(axe.c_str(), &axe_st), 0) << axe << " is missing: scripts/install-deps.sh installs it";

  std::string shots = buildDir() + "/screenshots";
  mkdir(shots.c_str(), 0755);
  ProcessOptions browser;
  browser.stderr_mode = StderrMode::kMerge;
  browser.timeout = std::chrono::minutes(5);
  browser.extra_env = {"PAGES_URL=https://" + service_->hostPort(),
                       std::string("PAGES_EMAIL=") + kEmail,
                       std::string("PAGES_PASSWORD=") + kPassword,
                       "PAGES_SERVER=" + sid,
                       "PAGES_HOST=" + host,
                       "PAGES_PAYLOAD=" + payload_file,
                       "PAGES_COLLECTED=" + collected,
                       "PAGES_ORPHAN=" + orphan,
                       "PAGES_ORPHAN_CODE=" + orphan_code,
                       std::string("PAGES_ORPHAN_HOST=") + kEvilHost,
                       "PAGES_SHOTS=" + shots,
                       std::string("PAGES_OTHER_EMAIL=") + kOtherEmail,
                       std::string("PAGES_FLEET_EMAIL=") + kFleetEmail,
                       "PAGES_FLEET_SERVERS=" + std::to_string(kFleetServers),
                       "PAGES_TYPED_ORPHAN=" + typed_sid,
                       "PAGES_TYPED_CODE=" + typed_code,
                       "PAGES_AXE=" + axe,
                       "PAGES_ALERT=memory_usage_used_ratio",
                       "PAGES_ALERT_START=" + alert_start,
                       "HOME=" + scratch.path};
  std::string script = builtSourceDir() + "/tests/central/pages_browser_test.py";
  auto r = spawnAndWait({"/usr/bin/python3", script}, browser);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_status, 0) << r->out;
  EXPECT_NE(r->out.find("all page checks passed"), std::string::npos) << r->out;

  // The claim button gave the orphan to the signed-in tenant.
  EXPECT_EQ(q("SELECT tenant_email FROM servers WHERE server_id = '" + orphan + "'"), kEmail);
  // The code typed by hand gave the other orphan to the large fleet's tenant.
  EXPECT_EQ(q("SELECT tenant_email FROM servers WHERE server_id = '" + typed_sid + "'"), kFleetEmail);
  // The alerts page's silence and rule reached the database.
  EXPECT_EQ(q("SELECT created_by || ' ' || comment FROM alert_silences WHERE server_id = '" + sid + "'"),
            std::string(kEmail) + " kernel upgrade");
  EXPECT_EQ(q("SELECT string_agg(metric || '.' || field || ' ' || op || ' ' || threshold || ' ' || for_s || ' ' ||"
              " severity, ', ' ORDER BY rule_id) FROM alert_rules WHERE tenant_email = '" + std::string(kEmail) + "'"),
            "memory_usage.used_ratio > 0.001 0 critical, pg_connections.sessions > 500 300 warning");
  struct stat st{};
  EXPECT_EQ(stat((shots + "/fleet.png").c_str(), &st), 0);
  for (const char* shot : {"alerts-1366", "alerts-390"}) {
    EXPECT_EQ(stat((shots + "/" + shot + ".png").c_str(), &st), 0) << shot;
  }
  EXPECT_EQ(stat((shots + "/server.png").c_str(), &st), 0);
  for (const char* shot : {"fleet-1366", "fleet-390", "signin-1366", "signin-390", "claim-1366", "claim-390"}) {
    EXPECT_EQ(stat((shots + "/" + shot + ".png").c_str(), &st), 0) << shot;
  }
  for (const char* page : {"server", "databases", "statements", "locks", "replication", "backups", "pooler"}) {
    for (const char* width : {"1366", "390"}) {
      std::string shot = shots + "/" + page + "-" + width + ".png";
      EXPECT_EQ(stat(shot.c_str(), &st), 0) << shot;
    }
  }
}

}  // namespace
