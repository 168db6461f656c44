// Commands on the health reply in whole runs of a copy of the agent against
// the fake central service: what the run does next and what the service
// receives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/agent_copy.h"
#include "control/pg_profile.h"
#include "fake_central.h"

namespace {

// Routes are written as method, space and path, the form that setRoute takes and routesHit
// rebuilds, so the same constants serve to set replies and to check the order of requests.
constexpr const char* kHealth = "GET /tvx/v3x/health";
constexpr const char* kIngest = "POST /tvx/v3x/ingest";
constexpr const char* kProfile = "POST /tvx/v3x/auth/profile";

// A test enrolls a copy, chooses the command with healthSays, sets the other routes and calls run.
// It then reads the outcome from the output, the recorded requests and the files in the copy's
// directory.
class CommandRunTest : public testing::Test {
 protected:
  FakeCentral fake;

  // Settings with every address on the fake; `first_ingest` names the host of
  // the region's first ingest endpoint.
  std::string settings(const std::string& first_ingest = "") const {
    // The region has three ingest endpoints, normally all the same fake. Only the first can be
    // given another name, which lets a test tell it from the other two.
    std::string h = fake.hostPort();
    return "br_ingest_hosts = " + (first_ingest.empty() ? h : first_ingest) + "," + h + "," + h +
           "\nbr_download_host = " + h + "\nbr_panel_host = " + h +
           "\nenvelope_passphrase = " + kTestPassphrase + "\njitter_unit_ms = 0\n";
  }

  // An enrolled copy (automatic updates off) collecting one OS metric at 01m.
  void enroll(AgentCopy& agent, const std::string& token_back, int channel = 1) {
    // This replaces the settings file written by the constructor, which is why the tests create
    // their copies with empty settings. A test that wants another first ingest host must set
    // agent_first_ingest_ before calling enroll.
    writeTestFile(agent.file("pg_vardell.conf"), settings(agent_first_ingest_), 0600);
    // With automatic updates off, a version request in these runs can only come from a command, so
    // the exact route lists below stay predictable.
    writeTestFile(agent.file("pg_vardell.toml"),
                  "[server]\nserver_id_ext = \"srvB-test\"\nregion     = \"br\"\n\n[auth]\n"
                  "token_main = \"main-token\"\ntoken_back = \"" + token_back + "\"\n"
                  "channel    = " + std::to_string(channel) + "\n"
                  "auto_update = \"no\"\nlast_update_check = 0\njitter     = 0\n",
                  0600);
    // The 01m section matches the default arguments of run. A frequency that has no section here,
    // such as 99x, collects nothing and so uploads nothing.
    writeTestFile(agent.file("pg_vardell.onconfig"),
                  "[INI-AREA-DE-EXECUCAO]\n[01m]\nuptime\n[FIM-AREA-DE-EXECUCAO]\n");
  }

  void healthSays(const std::string& command) {
    // The command travels in field c of the health reply. Setting the route again replaces the
    // earlier reply, so a test can change the command between two runs.
    fake.setRoute(kHealth, {jsonReply({{"s", "h"}, {"i", "nano-1"}, {"t", 1765700000123},
                                       {"v", "9.1"}, {"r", "br"}, {"c", command}})});
  }

  BinaryRun run(AgentCopy& agent, std::vector<std::string> args = {"-freq", "01m"}) {
    // Sending is not switched off here, so a run that collects something also uploads it to the
    // fake.
    return agent.run(args, {{"SSL_CERT_FILE", fake.caFile()},
                            {"CONFIG_FILE", agent.file("pg_vardell.onconfig")}});
  }

  std::vector<std::string> routesHit() const {
    std::vector<std::string> hit;
    for (const RecordedRequest& r : fake.requests()) {
      // The query string is dropped: "/a?b=1" is listed as "/a". Without a question mark, find
      // returns npos and substr keeps the whole path.
      hit.push_back(r.method + " " + r.path.substr(0, r.path.find('?')));
    }
    return hit;
  }

  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : fake.requests()) {
      // The path is compared whole, query string included, unlike in routesHit.
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // Left empty, the first ingest host is the fake under its usual address.
  std::string agent_first_ingest_;
};

TEST_F(CommandRunTest, SuspendEndsTheRunBeforeAnythingIsCollectedOrSent) {
  AgentCopy agent("");
  enroll(agent, "back-token");
  healthSays("suspend");
  // The upload route is set although it must stay unused, so a run that wrongly went on would find
  // a working service and show up in routesHit.
  fake.setRoute(kIngest, {jsonReply(nlohmann::json::object())});
  BinaryRun r = run(agent);
  EXPECT_EQ(r.status, 0);
  std::string rule;
  // The rule character takes several bytes in UTF-8, so the line is built by appending strings; a
  // std::string fill constructor repeats only a single char.
  for (int i = 0; i < 60; ++i) rule += "═";
  std::string notice = "\n" + rule + "\n  SERVER SUSPENDED BY CENTRAL\n" + rule +
                       "\n\nThis server has been suspended. Contact your administrator.\n" + rule +
                       "\n\n";
  // The size check comes first because the subtraction below is unsigned: with shorter output it
  // would wrap around and substr would throw.
  ASSERT_GE(r.out.size(), notice.size());
  // Comparing the tail of the output, and not just searching for the notice, also shows that
  // nothing is printed after it.
  EXPECT_EQ(r.out.substr(r.out.size() - notice.size()), notice) << r.out;
  EXPECT_EQ(r.out.find("Service Check:"), std::string::npos);
  EXPECT_EQ(routesHit(), std::vector<std::string>{kHealth});
}

TEST_F(CommandRunTest, RotateUploadsWithTheBackupTokenAndNeverFallsBack) {
  AgentCopy agent("");
  enroll(agent, "back-token");
  healthSays("rotate");
  fake.setRoute(kIngest, {jsonReply({{"error", "token refused"}}, 401)});
  BinaryRun r = run(agent);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[CMD] Rotating to token_back\n[CMD] Token rotated successfully\n"),
            std::string::npos);
  auto posts = requestsTo("/tvx/v3x/ingest");
  ASSERT_EQ(posts.size(), 1u) << r.out;
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer back-token");
  EXPECT_EQ(r.out.find("trying secondary"), std::string::npos);

  // The rotation lasts for that run only: the next one starts on token_main,
  // and the payload the refused run kept follows with the same token.
  healthSays("");
  fake.clearRequests();
  fake.setRoute(kIngest, {jsonReply(nlohmann::json::object())});
  EXPECT_EQ(run(agent).status, 0);
  posts = requestsTo("/tvx/v3x/ingest");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer main-token");
  EXPECT_EQ(posts[1].header("Authorization"), "Bearer main-token");
  EXPECT_EQ(posts[1].header("X-Health-NanoId"), std::nullopt);
}

// With token_back empty there is nothing to rotate to: the run reports the error, uploads once
// with token_main and still ends with status 0, even though that upload is refused.
TEST_F(CommandRunTest, RotateWithoutBackupTokenKeepsThePrimary) {
  AgentCopy agent("");
  enroll(agent, "");
  healthSays("rotate");
  fake.setRoute(kIngest, {jsonReply({{"error", "token refused"}}, 401)});
  BinaryRun r = run(agent);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[CMD] Rotating to token_back\n[CMD] ERROR: token_back not available\n"),
            std::string::npos);
  auto posts = requestsTo("/tvx/v3x/ingest");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer main-token");
}

TEST_F(CommandRunTest, UnknownWordIsOnlyReported) {
  AgentCopy agent("");
  enroll(agent, "back-token");
  // Command words are case-sensitive. In capitals this is not the rotate command, and the upload
  // with token_main below proves that no rotation took place.
  healthSays("ROTATE");
  fake.setRoute(kIngest, {jsonReply(nlohmann::json::object())});
  BinaryRun r = run(agent);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" | CMD: ROTATE\n"), std::string::npos);
  EXPECT_NE(r.out.find("[CMD] Unknown command: ROTATE\n"), std::string::npos);
  auto posts = requestsTo("/tvx/v3x/ingest");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer main-token");
}

TEST_F(CommandRunTest, UpdateWhenCurrentLetsTheRunGoOn) {
  AgentCopy agent("");
  enroll(agent, "back-token");
  std::string original = readTestFile(agent.exe());
  healthSays("update");
  fake.setRoute("GET /pg_vardell.version", {textReply(200, "3.13.249\n")});
  fake.setRoute(kIngest, {jsonReply(nlohmann::json::object())});
  BinaryRun r = run(agent);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[CMD]   Remote version  : 3.13.249\n"
                       "[CMD]   Already up to date. Nothing to do. ✅\n"),
            std::string::npos)
      << r.out;
  // The order matters as well as the content: the command is handled between the health check and
  // the upload, and a current version leads to no request for the binary or its checksum.
  EXPECT_EQ(routesHit(),
            (std::vector<std::string>{kHealth, "GET /pg_vardell.version", kIngest}));
  EXPECT_EQ(readTestFile(agent.exe()), original);
}

// Regression: the command came after the daily check had already replaced
// the executable, whose running image the system then reports as deleted.
TEST_F(CommandRunTest, UpdateAfterTheDailyCheckUpdatedInTheSameRun) {
  AgentCopy agent("");
  enroll(agent, "back-token");
  std::string state = readTestFile(agent.file("pg_vardell.toml"));
  writeTestFile(agent.file("pg_vardell.toml"),
                state.replace(state.find("auto_update = \"no\""), 18, "auto_update = \"yes\""),
                0600);
  TempDir pub;
  std::string build = pub.file("pg_vardell");
  // The appended line changes the bytes but not the version compiled into the program.
  writeTestFile(build, readTestFile(binaryPath()) + "\n# published 3.13.250\n", 0755);
  FakeReply exe;
  exe.body_file = build;
  healthSays("update");
  fake.setRoute("GET /pg_vardell.version", {textReply(200, "3.13.250\n")});
  fake.setRoute("GET /pg_vardell", {exe});
  fake.setRoute("GET /pg_vardell.sha256", {textReply(200, sha256sumLine(build))});
  fake.setRoute(kIngest, {jsonReply(nlohmann::json::object())});
  BinaryRun r = run(agent);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[UPDT] ✅ Updated 3.13.249 → 3.13.250\n"), std::string::npos) << r.out;
  // The two prefixes tell the updates apart: UPDT is the daily check and CMD the command. Both
  // start from 3.13.249, because the running process keeps its own version after its file has been
  // replaced.
  EXPECT_NE(r.out.find("[CMD] ✅ Updated 3.13.249 → 3.13.250\n"), std::string::npos) << r.out;
  EXPECT_EQ(readTestFile(agent.exe()), readTestFile(build));
  // The full listing shows that two updates in a row leave no temporary or backup file beside the
  // executable. dirEntries sorts the names, so the expected list must be sorted too.
  EXPECT_EQ(dirEntries(agent.dir()),
            (std::vector<std::string>{"pg_vardell", "pg_vardell.conf", "pg_vardell.lock",
                                      "pg_vardell.onconfig", "pg_vardell.toml",
                                      "pg_vardell.toml.lock"}));
}

TEST_F(CommandRunTest, ProfileFollowsTheUploadToTheFirstIngestHost) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "VARDELL_TEST_PG is not 1";
  // The run starts at the second endpoint; the profile still goes to the first.
  agent_first_ingest_ = "localhost:" + std::to_string(fake.port());
  AgentCopy agent("");
  enroll(agent, "back-token", 2);
  healthSays("profile");
  // The upload fails with status 500 and the profile is sent all the same: it follows an attempted
  // upload, not a successful one.
  fake.setRoute(kIngest, {jsonReply({{"error", "down"}}, 500)});
  fake.setRoute(kProfile, {jsonReply(nlohmann::json::object())});
  BinaryRun r = run(agent);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[CMD] pg_profile upload requested by central\n"), std::string::npos);
  EXPECT_NE(r.out.find("[OK] pg_profile enviado com sucesso\n"), std::string::npos) << r.out;
  EXPECT_EQ(routesHit(), (std::vector<std::string>{kHealth, kIngest, kProfile}));
  auto ingest = requestsTo("/tvx/v3x/ingest");
  auto profile = requestsTo("/tvx/v3x/auth/profile");
  // The profile must have arrived before its headers and body are read by index.
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(ingest[0].header("Host"), fake.hostPort());
  EXPECT_EQ(profile[0].header("Host"), "localhost:" + std::to_string(fake.port()));
  EXPECT_EQ(profile[0].header("Authorization"), "Bearer main-token");
  EXPECT_EQ(profile[0].header("Content-Type"), "application/json");
  nlohmann::json body = nlohmann::json::parse(profile[0].body);
  ASSERT_TRUE(body.contains("pg_profile"));
  EXPECT_EQ(body["pg_profile"]["replication_role"], "primary");
  EXPECT_TRUE(body["pg_profile"].contains("server_version"));
}

TEST_F(CommandRunTest, ProfileIsNotSentWithoutAnUpload) {
  AgentCopy agent("");
  enroll(agent, "back-token");
  healthSays("profile");
  fake.setRoute(kIngest, {jsonReply(nlohmann::json::object())});
  fake.setRoute(kProfile, {jsonReply(nlohmann::json::object())});
  {
    SCOPED_TRACE("frequency without metrics");
    BinaryRun r = run(agent, {"-freq", "99x"});
    EXPECT_EQ(r.status, 0);
    // The command is acknowledged when the health reply arrives, even though the profile is never
    // sent, as the route list on the next line shows.
    EXPECT_NE(r.out.find("[CMD] pg_profile upload requested by central\n"), std::string::npos);
    EXPECT_EQ(routesHit(), std::vector<std::string>{kHealth});
  }
  {
    SCOPED_TRACE("local-only run");
    fake.clearRequests();
    // A local-only run doesn't contact the service at all, so it never learns of the command and
    // prints no command line.
    BinaryRun r = run(agent, {"-freq", "01m", "-local-only"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("[CMD]"), std::string::npos);
    EXPECT_TRUE(fake.requests().empty());
  }
}

// The run's health check carries the command; the re-registration's sweep
// of the three endpoints then reads `auth` from the same address.
void reregisterRoutes(FakeCentral& fake, const std::string& sweep_auth) {
  nlohmann::json commanded = {{"s", "h"}, {"i", "nano-1"}, {"t", 1765700000123},
                              {"v", "9.1"}, {"r", "br"}, {"c", "reregister"}};
  // The health route gets two replies, used in order: the first gives the command to the run, the
  // second answers the sweep. Swapping them would hide the command from the health check.
  fake.setRoute(kHealth, {jsonReply(commanded), jsonReply({{"auth", sweep_auth}})});
  fake.setRoute("POST /tvx/v3x/auth/register",
                {jsonReply({{"token_main", "new-main"}, {"token_back", "new-back"},
                            {"server_id_ext", "srvB-test"}, {"short_code", "K7Q2"},
                            {"status", "orphan"}})});
  fake.setRoute(kIngest, {jsonReply(nlohmann::json::object())});
}

TEST_F(CommandRunTest, ReregisterEnrollsAgainAndTheRunGoesOn) {
  AgentCopy agent("");
  enroll(agent, "back-token");
  RefusingPort metadata;  // the host profile's cloud probes stay on loopback
  // The settings are written again after enroll because the two metadata addresses must be added
  // to them. Both point at a port that refuses connections, so the probes fail at once.
  writeTestFile(agent.file("pg_vardell.conf"),
                settings() + "cloud_metadata_url = http://" + metadata.hostPort() +
                    "\ngcp_metadata_url = http://" + metadata.hostPort() + "\n",
                0600);
  reregisterRoutes(fake, "ok");
  BinaryRun r = run(agent);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[REREG] ✅ Re-registration complete. Server is now orphan — claim in "
                       "dashboard.\n"),
            std::string::npos)
      << r.out;
  auto posts = requestsTo("/tvx/v3x/ingest");
  ASSERT_EQ(posts.size(), 1u);
  // The new token is used in the same run, not just from the next one on, and the state file
  // checked below keeps it for later runs.
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer new-main");
  std::string state = readTestFile(agent.file("pg_vardell.toml"));
  EXPECT_NE(state.find("token_main = \"new-main\""), std::string::npos) << state;
}

TEST_F(CommandRunTest, FailedReregisterEndsTheRunWithStatusOne) {
  AgentCopy agent("");
  enroll(agent, "back-token");
  // The sweep gets "down" where the successful case gets "ok", so re-registration stops before
  // anything is posted to the register route.
  reregisterRoutes(fake, "down");
  BinaryRun r = run(agent);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("[REREG] ❌ Re-registration failed: "), std::string::npos) << r.out;
  // Neither heading may appear: the run ends before it reports its configuration or starts
  // collecting.
  EXPECT_EQ(r.out.find("Config_file"), std::string::npos);
  EXPECT_EQ(r.out.find("Collection:"), std::string::npos);
  EXPECT_TRUE(requestsTo("/tvx/v3x/ingest").empty());
  EXPECT_TRUE(requestsTo("/tvx/v3x/auth/register").empty());
  std::string state = readTestFile(agent.file("pg_vardell.toml"));
  // The old token is already cleared when the sweep fails and is not put back, so a failed
  // re-registration leaves the host without a primary token.
  EXPECT_NE(state.find("token_main = \"\""), std::string::npos) << state;
}

TEST(PgProfileSendTest, PrimaryTokenWhateverTheActiveToken) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "VARDELL_TEST_PG is not 1";
  FakeCentral fake;
  // sendPgProfile runs inside the test process here, so the fake's certificate has to be set in
  // this process's environment and not in that of a started copy.
  ScopedEnv trust("SSL_CERT_FILE", fake.caFile());
  fake.setRoute(kProfile, {jsonReply({{"error", "no"}}, 401)});
  AgentState st;
  st.settings.values["br_ingest_hosts"] = fake.hostPort();
  st.pg_available = true;
  st.verbose = true;
  st.token_main = "main-token";
  st.token_back = "back-token";
  // The backup token is made the active one so that the test can tell "uses token_main" from "uses
  // whichever token is active".
  st.active_token = ActiveToken::kBack;
  testing::internal::CaptureStdout();
  sendPgProfile(st);
  std::string out = testing::internal::GetCapturedStdout();
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/tvx/v3x/auth/profile");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer main-token");
  // A refused profile prints nothing of its own, also with -v.
  EXPECT_EQ(out.find("pg_profile"), std::string::npos) << out;
}

TEST(PgProfileSendTest, NoReplyIsReportedOnlyWhenVerbose) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "VARDELL_TEST_PG is not 1";
  RefusingPort refusing;
  // Both settings run against the same refusing port, so verbosity is the only difference between
  // the two rounds. Each capture must be closed before the next round opens another.
  for (bool verbose : {false, true}) {
    AgentState st;
    st.settings.values["br_ingest_hosts"] = refusing.hostPort();
    st.pg_available = true;
    st.verbose = verbose;
    st.token_main = "main-token";
    testing::internal::CaptureStdout();
    sendPgProfile(st);
    std::string out = testing::internal::GetCapturedStdout();
    // The expected text stops at the colon before the cause, so the test doesn't depend on the
    // wording of the connection error.
    size_t warn = out.find("[WARN] pg_profile send failed: Post \"https://" + refusing.hostPort() +
                           "/tvx/v3x/auth/profile\": ");
    // One comparison covers both rounds: the warning must be present when verbose is true and
    // absent when it is false.
    EXPECT_EQ(warn != std::string::npos, verbose) << out;
  }
}

}  // namespace
