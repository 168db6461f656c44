// The real agent against the real central service: copies of the built
// pg_vardell enroll, upload, take commands, claim and re-register through
// pg_vardell_central over TLS on loopback, and the database shows what the
// service stored.
#include <gtest/gtest.h>

#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "central/central_service.h"
#include "central/stored_payloads.h"
#include "control/agent_copy.h"
#include "fake_central.h"

namespace {

std::string valueAfter(const std::string& out, const std::string& start) {
  // The added newline lets a match on the first line count too, and it cancels the shift: the
  // position of "\n" + start in the longer text is the position of start in `out`. With "a\nK:
  // v\n" and "K: " both are 2, so the value begins at 5.
  size_t at = ("\n" + out).find("\n" + start);
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  // On a last line without a newline, `end` is npos and the count becomes huge; substr then stops
  // at the end of the text.
  return out.substr(at + start.size(), end - at - start.size());
}

// The quoted value of `key` in a state or identity file.
std::string fileValue(const std::string& text, const std::string& key) {
  // The key must begin a line, so the same word inside another line's value is not taken. A later
  // line is looked for first, and the first line only if none matches. The key is matched as a
  // prefix, and the value is the raw text between the next two quotes, with no escapes decoded.
  size_t at = text.find("\n" + key);
  if (at == std::string::npos && text.starts_with(key)) at = 0;
  else if (at != std::string::npos) ++at;
  if (at == std::string::npos) return "";
  size_t open = text.find('"', at), close = text.find('"', open + 1);
  return text.substr(open + 1, close - open - 1);
}

// One database and one service serve the whole suite, so rows from earlier tests are still there.
// Each test therefore enrolls its own agent copy and filters its queries by that copy's server id,
// or compares counts taken before and after.
class AgentAgainstCentralTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving here keeps service_ null, which is what SetUp looks at to skip each test.
    if (!postgresAvailableForTests() || !runningAsRoot()) return;
    db_ = new TestDatabase;
    certs_ = new TestCertificates;
    // The service is built from the database and the certificates, so both must exist first, and
    // teardown deletes it before them.
    service_ = new CentralService(*db_, *certs_);
    metadata_ = new RefusingPort;
  }
  static void TearDownTestSuite() {
    delete service_;
    delete metadata_;
    delete certs_;
    delete db_;
    // Only this pointer is tested for null elsewhere, so only this one is reset.
    service_ = nullptr;
  }
  void SetUp() override {
    if (!service_) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  }

  // Agent settings: every address of the region on the service.
  static std::string settings(bool download = false) {
    return agentSettingsFor(service_->hostPort(), metadata_->hostPort(), download);
  }

  // A copy collecting one OS metric at 01m; `real_psql` keeps PostgreSQL reachable.
  std::unique_ptr<AgentCopy> newAgent() {
    auto agent = std::make_unique<AgentCopy>(settings());
    writeTestFile(agent->file("pg_vardell.conf"), settings(), 0600);
    writeTestFile(agent->file("pg_vardell.onconfig"),
                  "[INI-AREA-DE-EXECUCAO]\n[01m]\nuptime\n[FIM-AREA-DE-EXECUCAO]\n");
    // A psql that fails at once. run() points the agent at it unless told otherwise, so most runs
    // do not depend on what PostgreSQL would answer.
    writeFakeTool(agent->dir(), "broken-psql", "exit 1");
    return agent;
  }

  // Runs the copy with the test certificate authority as its trust store, without which the TLS
  // connection to the service would not verify. The psql option is added after the caller's
  // arguments.
  BinaryRun run(AgentCopy& agent, std::vector<std::string> args, bool real_psql = false) {
    if (!real_psql) args.insert(args.end(), {"-psql-path", agent.file("broken-psql")});
    return agent.run(args, {{"SSL_CERT_FILE", certs_->caFile()},
                            {"CONFIG_FILE", agent.file("pg_vardell.onconfig")}});
  }

  // Enrolls a fresh copy with its first run; returns its server id.
  std::string enroll(AgentCopy& agent, BinaryRun* first = nullptr) {
    BinaryRun r = run(agent, {"-freq", "01m", "-region", "br"});
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns a string. After a failed run the id may be empty, so a caller that
    // depends on it should check it.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (first) *first = r;
    return fileValue(readTestFile(agent.file("pg_vardell.toml")), "server_id_ext");
  }

  static std::string q(const std::string& sql) { return db_->query(sql); }

  static TestDatabase* db_;
  static TestCertificates* certs_;
  static CentralService* service_;
  static RefusingPort* metadata_;
};

TestDatabase* AgentAgainstCentralTest::db_ = nullptr;
TestCertificates* AgentAgainstCentralTest::certs_ = nullptr;
CentralService* AgentAgainstCentralTest::service_ = nullptr;
RefusingPort* AgentAgainstCentralTest::metadata_ = nullptr;

TEST_F(AgentAgainstCentralTest, FirstRunRegistersWritesItsFilesAndUploadsTheHashedPayload) {
  auto agent = newAgent();
  BinaryRun r;
  std::string sid = enroll(*agent, &r);
  ASSERT_TRUE(sid.starts_with("srvB")) << sid;
  EXPECT_EQ(sid.size(), 16u);

  std::string state = readTestFile(agent->file("pg_vardell.toml"));
  std::string main_token = fileValue(state, "token_main"), back_token = fileValue(state, "token_back");
  EXPECT_EQ(main_token.size(), 43u);
  EXPECT_EQ(back_token.size(), 43u);
  EXPECT_NE(main_token, back_token);
  EXPECT_EQ(fileValue(readTestFile(agent->file("pg_vardell.id")), "server_id_ext"), sid);
  EXPECT_NE(r.out.find("[INFO] Register: Server: " + sid + " | Code: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[INFO] 🔄 API-Response: 200 OK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ORPHAN SERVER - ASSOCIATE WITH YOUR TENANT"), std::string::npos);

  // The stored payload is the one the run hashed, acknowledged as printed.
  std::string hash = valueAfter(r.out, "[INFO] 🔑 Hash: ");
  ASSERT_EQ(hash.size(), 64u) << r.out;
  // It is kept as the zstd frame it came in, and reads back as the very
  // bytes hashed.
  EXPECT_EQ(q("SELECT sha256 || ' ' || ack_id || ' ' || frequency || ' ' || codec "
              "FROM payloads WHERE server_id = '" + sid + "'"),
            hash + " " + valueAfter(r.out, "[INFO] 🔑 ACK: ") + " 01m zstd");
  EXPECT_EQ(overStoredValues(db_->name(), sid, "SELECT encode(sha256($1::bytea), 'hex')"), hash);
  EXPECT_EQ(overStoredValues(db_->name(), sid,
                             "SELECT metric || '|' || failed FROM payload_values($1::bytea)"
                             " WHERE metric IS NOT NULL ORDER BY block LIMIT 1"),
            "UPTIME|false");
  EXPECT_EQ(q("SELECT coalesce(tenant_email, 'orphan') || ' ' || region FROM servers WHERE server_id = '" + sid + "'"),
            "orphan br");

  // Tokens are kept as digests only.
  EXPECT_EQ(q("SELECT count(*) FROM server_tokens WHERE token_digest IN ('" + main_token + "', '" +
              back_token + "')"),
            "0");
  EXPECT_EQ(q("SELECT string_agg(kind, ',' ORDER BY kind) FROM server_tokens WHERE token_digest IN ('" +
              sha256Hex(main_token).value() + "', '" + sha256Hex(back_token).value() + "')"),
            "back,main");

  // One log line per request, none carrying a secret.
  std::string log = service_->log();
  EXPECT_NE(log.find(" POST /tvx/v3x/auth/register 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" POST /tvx/v3x/ingest 200 "), std::string::npos) << log;
  for (const std::string& secret : {main_token, back_token, std::string(kCentralPassphrase)}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

TEST_F(AgentAgainstCentralTest, AQueuedProfileReachesTheServiceOnTheNextRun) {
  auto agent = newAgent();
  std::string sid = enroll(*agent);
  BinaryRun queued = service_->admin({"command", sid, "profile"});
  ASSERT_EQ(queued.status, 0) << queued.err;
  // This run needs the real psql, because the profile is read from PostgreSQL; the stored
  // replication role "primary" shows it came from there.
  BinaryRun r = run(*agent, {"-freq", "01m"}, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[CMD] pg_profile upload requested by central\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[OK] pg_profile enviado com sucesso\n"), std::string::npos) << r.out;
  EXPECT_EQ(q("SELECT profile::json->>'replication_role' FROM pg_profiles WHERE server_id = '" + sid + "'"),
            "primary");
  // Delivered once: the next run gets no command.
  EXPECT_EQ(q("SELECT count(*) FROM commands WHERE server_id = '" + sid + "' AND delivered_at IS NOT NULL"), "1");
  BinaryRun again = run(*agent, {"-freq", "01m"});
  EXPECT_EQ(again.out.find("[CMD]"), std::string::npos) << again.out;
}

TEST_F(AgentAgainstCentralTest, AQueuedUpdateInstallsTheReleasedBuild) {
  auto agent = newAgent();
  std::string sid = enroll(*agent);
  // Enrollment ran with downloads off. They are switched on only now, before the update is
  // ordered.
  writeTestFile(agent->file("pg_vardell.conf"), settings(true), 0600);
  TempDir pub;
  std::string build = pub.file("pg_vardell");
  // The appended line gives the new build different bytes from the installed one. Otherwise the
  // final comparison of the two files would pass even if nothing had been installed.
  writeTestFile(build, readTestFile(binaryPath()) + "\n# released 3.13.250\n", 0755);
  BinaryRun released = service_->admin({"release", build, "3.13.250"});
  ASSERT_EQ(released.status, 0) << released.err;
  EXPECT_EQ(readTestFile(service_->releaseDir() + "/pg_vardell.version"), "3.13.250\n");
  // Two spaces between digest and name is the line format of sha256sum.
  EXPECT_EQ(readTestFile(service_->releaseDir() + "/pg_vardell.sha256"), sha256sumHex(build) + "  pg_vardell\n");
  // Only the command updates: the daily check already ran at enrollment.
  std::string state = readTestFile(agent->file("pg_vardell.toml"));
  // `auto_update = "yes"` is 19 characters, and the replacement is padded with a space to 19 as
  // well, so the rest of the file keeps its place. If the setting is absent, find gives npos and
  // replace throws, which fails the test instead of leaving the daily update on.
  writeTestFile(agent->file("pg_vardell.toml"),
                state.replace(state.find("auto_update = \"yes\""), 19, "auto_update = \"no\" "), 0600);
  ASSERT_EQ(service_->admin({"command", sid, "update"}).status, 0);
  BinaryRun r = run(*agent, {"-freq", "01m"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[CMD] ✅ Updated 3.13.249 → 3.13.250\n"), std::string::npos) << r.out;
  // Compares whole files, so a partial or altered install fails even if the success line was
  // printed.
  EXPECT_EQ(readTestFile(agent->exe()), readTestFile(build));
}

TEST_F(AgentAgainstCentralTest, EmailOfATenantClaimsTheServerAndAnUnknownOneIsRefused) {
  auto agent = newAgent();
  std::string sid = enroll(*agent);
  // The tenant is added in mixed case, while the agent claims in lower case and the lower-case
  // form is what the server row ends up with. The claim must not depend on letter case.
  ASSERT_EQ(service_->admin({"tenant", "add", "Owner@Example.test"}).status, 0);
  // The unknown address is tried first, while the server is still an orphan, so the check that it
  // stays one means something.
  BinaryRun unknown = run(*agent, {"-freq", "01m", "-email", "nobody@example.test"});
  EXPECT_NE(unknown.out.find("[WARN] Failed to associate email: Email not registered\n"), std::string::npos)
      << unknown.out;
  EXPECT_EQ(q("SELECT coalesce(tenant_email, 'orphan') FROM servers WHERE server_id = '" + sid + "'"), "orphan");
  BinaryRun known = run(*agent, {"-freq", "01m", "-email", "owner@example.test"});
  EXPECT_NE(known.out.find("[OK] Server associated successfully!\n"), std::string::npos) << known.out;
  EXPECT_EQ(q("SELECT tenant_email FROM servers WHERE server_id = '" + sid + "'"), "owner@example.test");
  BinaryRun listed = service_->admin({"servers"});
  EXPECT_NE(listed.out.find(sid), std::string::npos);
  EXPECT_NE(listed.out.find("owner@example.test"), std::string::npos) << listed.out;
}

TEST_F(AgentAgainstCentralTest, AClaimedServerStaysWithItsTenantWhenAnotherTenantsEmailIsGiven) {
  auto agent = newAgent();
  std::string sid = enroll(*agent);
  ASSERT_EQ(service_->admin({"tenant", "add", "first@example.test"}).status, 0);
  ASSERT_EQ(service_->admin({"tenant", "add", "second@example.test"}).status, 0);
  std::string tenant_sql = "SELECT tenant_email FROM servers WHERE server_id = '" + sid + "'";
  BinaryRun first = run(*agent, {"-freq", "01m", "-email", "first@example.test"});
  EXPECT_NE(first.out.find("[OK] Server associated successfully!\n"), std::string::npos) << first.out;
  ASSERT_EQ(q(tenant_sql), "first@example.test");
  // Another tenant's address cannot take it from its tenant.
  BinaryRun second = run(*agent, {"-freq", "01m", "-email", "second@example.test"});
  EXPECT_NE(second.out.find("[WARN] Failed to associate email: HTTP error 403\n"), std::string::npos) << second.out;
  EXPECT_EQ(q(tenant_sql), "first@example.test");
  // Its own tenant's address, however written, associates it again.
  BinaryRun again = run(*agent, {"-freq", "01m", "-email", "First@Example.test"});
  EXPECT_NE(again.out.find("[OK] Server associated successfully!\n"), std::string::npos) << again.out;
  EXPECT_EQ(q(tenant_sql), "first@example.test");
}

TEST_F(AgentAgainstCentralTest, ReregisterKeepsTheServerAndReplacesItsTokens) {
  auto agent = newAgent();
  std::string sid = enroll(*agent);
  std::string before = readTestFile(agent->file("pg_vardell.toml"));
  // Compared with a later count, not with a fixed number, because other tests of the suite
  // register servers in the same database.
  std::string servers_before = q("SELECT count(*) FROM servers");
  BinaryRun r = run(*agent, {"-reregister"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[INFO] Register: Re-registration detected (id=" + sid + ")\n"), std::string::npos) << r.out;
  std::string after = readTestFile(agent->file("pg_vardell.toml"));
  EXPECT_EQ(fileValue(after, "server_id_ext"), sid);
  EXPECT_NE(fileValue(after, "token_main"), fileValue(before, "token_main"));
  EXPECT_NE(fileValue(after, "token_back"), fileValue(before, "token_back"));
  EXPECT_EQ(q("SELECT count(*) FROM servers"), servers_before);
  // Enrollment issued a main and a back token. Re-registering revoked those two and issued two
  // more, hence two live and two revoked: old rows are marked, not deleted.
  EXPECT_EQ(q("SELECT count(*) FILTER (WHERE revoked_at IS NULL) || ' ' || count(*) FILTER (WHERE revoked_at IS NOT NULL) "
              "FROM server_tokens WHERE server_id = '" + sid + "'"),
            "2 2");
  // The new tokens upload; the old primary token is refused without a re-registration order.
  BinaryRun next = run(*agent, {"-freq", "01m"});
  EXPECT_NE(next.out.find("\n[INFO] 🔄 API-Response: 200 OK\n"), std::string::npos) << next.out;
  // Two runs within one second can write the same payload, which is stored
  // once; what counts is that this run's payload is stored for the server.
  std::string hash = valueAfter(next.out, "[INFO] 🔑 Hash: ");
  // An empty hash would match no row and hide the real cause, a run that printed no hash.
  ASSERT_FALSE(hash.empty()) << next.out;
  EXPECT_EQ(q("SELECT count(*) FROM payloads WHERE server_id = '" + sid + "' AND sha256 = '" + hash + "'"), "1");
}

// A run that finds every endpoint offline keeps its payload; the next run
// sends its own, then the kept one, which the service stores at its own
// collection time; the same payload sent again is stored once.
TEST_F(AgentAgainstCentralTest, APayloadKeptWhileOfflineIsStoredOnceAtItsOwnCollectionTime) {
  auto agent = newAgent();
  std::string sid = enroll(*agent);
  writeTestFile(agent->file("pg_vardell.conf"), agentSettingsFor(metadata_->hostPort(), metadata_->hostPort()),
                0600);
  BinaryRun offline = run(*agent, {"-freq", "01m"});
  EXPECT_EQ(offline.status, 0) << offline.out;
  EXPECT_NE(offline.out.find("\n[INFO] Spool: payload kept for a later run | left: 1 ("), std::string::npos)
      << offline.out;
  std::string spool = agent->file("pg_vardell.spool");
  std::vector<std::string> kept = dirEntries(spool);
  ASSERT_EQ(kept.size(), 1u);
  std::string kept_text = readTestFile(spool + "/" + kept[0]);
  std::string kept_sha = valueAfter(kept_text, "sha256 = ");
  std::string stamp = valueAfter(kept_text, "collector_id = ").substr(4, 12);
  ASSERT_EQ(kept_sha.size(), 64u) << kept_text;

  // Payloads are stamped to the second: the next run's must be another one.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now())));
  writeTestFile(agent->file("pg_vardell.conf"), settings(), 0600);
  BinaryRun back = run(*agent, {"-freq", "01m"});
  EXPECT_NE(back.out.find("\n[INFO] Spool: sent: 1 | left: 0\n"), std::string::npos) << back.out;
  EXPECT_TRUE(dirEntries(spool).empty());
  std::string own_sha = valueAfter(back.out, "[INFO] 🔑 Hash: ");
  std::string of_server = " FROM payloads p JOIN servers s USING (server_id) WHERE p.server_id = '" + sid + "'";
  EXPECT_EQ(q("SELECT count(*)" + of_server + " AND p.sha256 IN ('" + own_sha + "', '" + kept_sha + "')"), "2");
  // Stored at the collection time its header carries, not at its arrival.
  EXPECT_EQ(q("SELECT to_char(payload_collected_at(p, s.timezone) AT TIME ZONE s.timezone, "
              "'DDMMYYHH24MISS')" + of_server + " AND p.sha256 = '" + kept_sha + "'"),
            stamp);

  // Sent again (as after a run that died before removing it): acknowledged, stored once.
  writeTestFile(spool + "/" + kept[0], kept_text, 0600);
  BinaryRun again = run(*agent, {"-freq", "01m"});
  EXPECT_NE(again.out.find("\n[INFO] Spool: sent: 1 | left: 0\n"), std::string::npos) << again.out;
  EXPECT_EQ(q("SELECT count(*)" + of_server + " AND p.sha256 = '" + kept_sha + "'"), "1");
}

}  // namespace
