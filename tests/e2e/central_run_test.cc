// Whole runs of a copy of the built binary that talk to the fake central
// service: API check, collection, Envio and Summary, and the envelope the
// service opens.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/text.h"
#include "enroll/state_files.h"
#include "fake_central.h"
#include "test_support.h"

namespace {

// The two tokens are long and distinctive, so when expectNoSecrets finds one in the output it
// cannot be a chance match. They also differ from each other, which lets the Authorization check
// show which of the two was sent.
const std::string kMain = "main-token-e2e-0123456789";
const std::string kBack = "back-token-e2e-9876543210";

// A directory holding a copy of the binary, its settings and state files.
struct Install {
  Install() : use_copy("VARDELL_TEST_BINARY", binary) {
    std::filesystem::copy_file(original, binary);
    // A psql that exits with status 1 at once. run() passes it by path, so a database on the test
    // machine cannot influence the result.
    writeFakeTool(dir.path, "broken-psql", "exit 1");
  }
  void writeSettings(const std::string& text, int mode = 0600) {
    writeTestFile(dir.file("pg_vardell.conf"), text, mode);
  }
  // The state file fixes the region as br, so the runs use br_ingest_hosts. ASSERT_TRUE returns
  // from this helper only: if the write fails, the channel update is skipped and the calling test
  // still goes on.
  void writeState(int channel) {
    StateFileValues v{"db1", "srvB123", "m-id", "br", kMain, kBack};
    ASSERT_TRUE(writeStateFile(dir.file("pg_vardell.toml"), v, "https://support.test"));
    // StateFileValues is filled without a channel, so the channel is put into the file afterwards;
    // the file must exist by then.
    updateChannelInTOML(channel, dir.file("pg_vardell.toml"));
  }
  // The arguments are taken by value, so adding the psql path leaves the caller's list unchanged.
  BinaryRun run(std::vector<std::string> args, std::map<std::string, std::string> env) {
    args.insert(args.end(), {"-psql-path", dir.file("broken-psql")});
    return runBinary(args, dir.path, env);
  }
  // Members are built in the order declared here, whatever the initializer list suggests. The
  // directory must exist before binary takes its path from it, and binaryPath() must run before
  // use_copy is built with VARDELL_TEST_BINARY, so that original still names the built program.
  // Destruction runs in reverse, so use_copy goes before the directory.
  TempDir dir;
  std::string original = binaryPath();
  std::string binary = dir.file("pg_vardell");
  ScopedEnv use_copy;
};

std::string localDateTime(int64_t ms) {
  // Integer division drops the milliseconds: 1765700000000 becomes 1765700000 seconds. The result
  // is in the machine's local time zone, so the expected text is computed here and not written as
  // a constant.
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string lineStarting(const std::string& out, const std::string& start) {
  // A newline is put before both strings so that the first line can match too. The extra character
  // in front of the text and the newline in front of the match cancel out, so the position is
  // right for out itself: in "a\nbc", a search for "b" gives 2, where "bc" starts. If the last
  // line has no newline, the length becomes huge and substr stops at the end of the text.
  size_t at = ("\n" + out).find("\n" + start);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

void expectNoSecrets(const BinaryRun& r) {
  // The failure messages name only the stream, so a failing test does not itself print the secret.
  for (const std::string& secret : {kMain, kBack, std::string(kTestPassphrase)}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << "secret on standard output";
    EXPECT_EQ(r.err.find(secret), std::string::npos) << "secret on standard error";
  }
}

}  // namespace

TEST(CentralRunTest, UploadsAnEnvelopeThatOpensToTheHashedPayload) {
  FakeCentral fake;
  RefusingPort refusing;
  Install in;
  // Channels count from 1 in this list: 1 is the fake, 2 a loopback port and 3 the refusing port.
  // Starting at channel 3 therefore forces one failure before the fake can answer, and the stored
  // channel has to change from 3 to 1.
  in.writeSettings("br_ingest_hosts = " + fake.hostPort() + ", 127.0.0.1:1, " +
                   refusing.hostPort() + "\nbr_panel_host = panel.test\nenvelope_passphrase = " +
                   kTestPassphrase + "\njitter_unit_ms = 0\n");
  in.writeState(3);  // the third endpoint is tried first; it refuses
  // These values come back later: t, i, v and r are printed in the CENTRAL line, and i is also
  // sent with the upload as X-Health-NanoId.
  fake.setRoute("GET /tvx/v3x/health", {jsonReply({{"s", "h"},
                                                   {"i", "nano-e2e"},
                                                   {"t", 1765700000000},
                                                   {"v", "9.9"},
                                                   {"r", "br"}})});
  fake.setRoute("POST /tvx/v3x/ingest",
                {jsonReply({{"ack_id", "ack-e2e"},
                            {"telemetry", {{"ciclo_total_ms", 5}, {"rtt_ms", 2}, {"latencia_rede_ms", 1}}}})});
  // SSL_CERT_FILE points certificate checking at the fake's own authority; without it the https
  // requests to the fake would fail verification.
  BinaryRun r = in.run({"-freq", "03m"}, {{"SSL_CERT_FILE", fake.caFile()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  expectNoSecrets(r);

  // API check: the refusing endpoint, then the fake, which is stored as channel 1.
  std::string refused_health = "https://" + refusing.hostPort() + "/tvx/v3x/health";
  std::string fake_health = fake.url("https", "/tvx/v3x/health");
  // A failed check prints its time with one decimal and a successful one with three. The address
  // goes into the pattern unescaped, so its dots match any character, and it must not contain
  // other regex operators.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\\[INFO\\] API: " + padRight(refused_health, 55) +
                                                  " ❌ FAIL \\([0-9]+\\.[0-9]s\\)\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\\[INFO\\] API: " + padRight(fake_health, 55) +
                                                  " ✅ OK  \\([0-9]+\\.[0-9]{3}s\\)\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\n\\[INFO\\] CENTRAL: " + localDateTime(1765700000000) +
                        " \\| nano-e2e \\| Latency: [0-9]+ms \\| API v9\\.9 \\| Region: br\n")))
      << r.out;
  EXPECT_NE(r.out.find("\n[INFO] 🌐 Dashboard: https://panel.test/tvx/server/srvB123\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n[INFO] Region: Brasil (BR) — instancia completa (api + auth + pg + "
                       "panel + download)\n"),
            std::string::npos);
  std::string state = readTestFile(in.dir.file("pg_vardell.toml"));
  // The newline before and the space after pin the whole value, so a channel such as 10 would not
  // match.
  EXPECT_NE(state.find("\nchannel    = 1 "), std::string::npos) << state;
  // The end of the file is compared, not just searched, so these must stay the last two lines with
  // nothing added after them.
  EXPECT_TRUE(state.ends_with("last_update_check = 0\njitter     = 0\n")) << state;

  // Envio and Summary.
  for (const char* section : {"Envio:", "Summary:"}) {
    EXPECT_NE(r.out.find(std::string("\n[INFO] ") + section + " ="), std::string::npos) << section;
  }
  EXPECT_NE(r.out.find("\n[INFO] 🔑 ACK: ack-e2e\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[INFO] ✅ Execution: Completed successfully\n"), std::string::npos);
  std::string hash_line = lineStarting(r.out, "[INFO] 🔑 Hash: ");
  // This has to stop the test, because taking substr of an empty line at a position past its end
  // throws std::out_of_range.
  ASSERT_FALSE(hash_line.empty()) << r.out;
  std::string hash = hash_line.substr(std::string("[INFO] 🔑 Hash: ").size());

  // What the service received and opened.
  std::vector<RecordedRequest> ingests;
  // The fake also records the health requests, so only the POSTs are kept as uploads.
  for (const RecordedRequest& q : fake.requests()) {
    if (q.method == "POST") ingests.push_back(q);
  }
  ASSERT_EQ(ingests.size(), 1u);
  const RecordedRequest& up = ingests[0];
  EXPECT_EQ(up.scheme, "https");
  EXPECT_TRUE(up.opened) << up.open_error;
  // The hash shown to the user must be that of the text the service gets after opening the
  // envelope, not of the envelope as sent.
  EXPECT_EQ(up.opened_sha256, hash);
  EXPECT_EQ(up.header("Authorization"), "Bearer " + kMain);
  EXPECT_EQ(up.header("X-Server-Id"), "srvB123");
  EXPECT_EQ(up.header("X-Health-NanoId"), "nano-e2e");
  auto lines = splitString(up.opened_text, "\n");
  // The text ends in a newline, so the split leaves an empty last piece and the final real line is
  // at size() - 2. Three pieces are the least that can hold a first line, a last line and that
  // empty piece; the check also keeps the index from wrapping below zero.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex("#AALL[0-9]{12}313249[0-9a-f]{12}SN")))
      << lines.front();
  // The collector header repeats the payload's first line without its leading #.
  EXPECT_EQ(up.header("X-Collector-Id"), lines.front().substr(1));
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                               std::regex("#F03M[0-9]{12}313249[0-9a-f]{12}SN\\|.*")))
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "");
  // The payload is not printed when it was sent.
  EXPECT_EQ(r.out.find("\n#AALL"), std::string::npos);
}

TEST(CentralRunTest, NothingConfiguredMeansNoTrafficAndLocalMode) {
  FakeCentral proxy;  // any connection attempt would reach it through the proxy settings
  Install in;
  // Mode 0644 is deliberate: together with the passphrase in the file it triggers the permission
  // warning checked below. No host is set, so each address shows a placeholder naming the missing
  // setting.
  in.writeSettings("jitter_unit_ms = 0\nenvelope_passphrase = " + std::string(kTestPassphrase) +
                       "\n",
                   0644);
  in.writeState(1);
  std::map<std::string, std::string> env = {{"https_proxy", proxy.url("http", "")},
                                            {"HTTPS_PROXY", proxy.url("http", "")},
                                            {"http_proxy", proxy.url("http", "")}};
  BinaryRun r = in.run({"-freq", "03m"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectNoSecrets(r);
  EXPECT_NE(r.out.find("[WARN] Settings: " + in.dir.file("pg_vardell.conf") +
                       " holds envelope_passphrase and is readable by group or others (mode "
                       "0644); chmod 600 it\n"),
            std::string::npos)
      << r.out;
  // The address is 46 characters long, so padRight adds 9 spaces before the result column.
  std::string unset = "[INFO] API: " +
                      padRight("https://<unset:br_ingest_hosts>/tvx/v3x/health", 55) +
                      " ❌ FAIL (0.0s)\n";
  size_t first = r.out.find(unset);
  ASSERT_NE(first, std::string::npos) << r.out;
  // Exactly as many bytes as three failure lines and the local mode line are cut out and compared
  // as one block. This proves that there are three attempts, directly after one another, with
  // nothing printed in between and no fourth before local mode starts.
  EXPECT_EQ(r.out.substr(first, 3 * unset.size() +
                                    std::string("[INFO] CENTRAL: All endpoints offline - local "
                                                "mode enabled\n")
                                        .size()),
            unset + unset + unset + "[INFO] CENTRAL: All endpoints offline - local mode enabled\n");
  EXPECT_NE(r.out.find("\n#AALL"), std::string::npos) << "local mode prints the payload";
  EXPECT_EQ(r.out.find("Envio:"), std::string::npos);

  BinaryRun internal = in.run({"-freq", "03m", "-internal"}, env);
  EXPECT_EQ(internal.status, 0);
  // The internal mode has one endpoint, so one OFFLINE line without a time is followed directly by
  // the local mode line.
  EXPECT_NE(internal.out.find("[INFO] API: " +
                              padRight("http://<unset:internal_ingest_url>/api/metrics", 55) +
                              " ❌ OFFLINE\n[INFO] CENTRAL: Local mode enabled\n"),
            std::string::npos)
      << internal.out;
  // Checked last so that it covers both runs.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(CentralRunTest, InternalEndpointOverPlainHttp) {
  FakeCentral fake;
  Install in;
  // One address serves both purposes here: GET is the health check and POST the upload. Over plain
  // http no certificate is needed, so the run gets no extra environment.
  in.writeSettings("internal_ingest_url = " + fake.url("http", "/api/metrics") +
                   "\nenvelope_passphrase = " + kTestPassphrase + "\n");
  in.writeState(1);
  // The reply has no t and no v, and the run must still finish and upload.
  fake.setRoute("GET /api/metrics", {jsonReply({{"s", "h"}, {"i", "n-int"}, {"r", "br"}})});
  fake.setRoute("POST /api/metrics", {jsonReply({{"ack_id", "ack-int"}})});
  BinaryRun r = in.run({"-freq", "03m", "-internal"}, {});
  EXPECT_EQ(r.status, 0) << r.out;
  expectNoSecrets(r);
  auto reqs = fake.requests();
  // Exactly one health check and one upload, in this order; the count also guards the two indexes
  // below.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].scheme, "http");
  // The payload travels in an envelope over plain http too.
  EXPECT_TRUE(reqs[1].opened);
  EXPECT_NE(r.out.find("\n[INFO] 🔑 ACK: ack-int\n"), std::string::npos) << r.out;
  std::string hash = lineStarting(r.out, "[INFO] 🔑 Hash: ").substr(std::string("[INFO] 🔑 Hash: ").size());
  EXPECT_EQ(reqs[1].opened_sha256, hash);
}

TEST(CentralRunTest, RegionChoiceBeforeActivation) {
  Install in;
  in.writeSettings("jitter_unit_ms = 0\n");
  StateFileValues v{"db1", "srvE1", "m-id", "eu", kMain, kBack};
  ASSERT_TRUE(writeStateFile(in.dir.file("pg_vardell.toml"), v, "https://support.test"));
  // The state file's region outranks the flag.
  BinaryRun r = in.run({"-freq", "03m", "-region", "au"}, {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[INFO] Region: Europa (EU) — instancia completa"), std::string::npos)
      << r.out;
  // The checks' order and texts are exact; their durations are the machine's.
  std::string eu = "[INFO] API: " + padRight("https://<unset:eu_ingest_host>/tvx/v3x/health", 55) +
                   " ❌ FAIL (";
  std::string br = "[INFO] API: " + padRight("https://<unset:br_ingest_hosts>/tvx/v3x/health", 55) +
                   " ❌ FAIL (";
  size_t eu_at = r.out.find(eu);
  ASSERT_NE(eu_at, std::string::npos) << r.out;
  size_t next_line = r.out.find('\n', eu_at);
  ASSERT_NE(next_line, std::string::npos);
  EXPECT_EQ(r.out.compare(next_line + 1, br.size(), br), 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" ❌ FAIL \\([0-9]+\\.[0-9]s\\)\n\\[INFO\\] API: ")))
      << r.out;
  expectNoSecrets(r);
  // An unknown flag value is reported and prompted for twice (end of input: br).
  BinaryRun mars = in.run({"-freq", "03m", "-region", "Mars"}, {});
  EXPECT_EQ(mars.status, 0);
  std::string warning = "[WARN] Region 'Mars' not recognized. Valid: br, au, ca, eu\n";
  size_t first = mars.out.find(warning);
  ASSERT_NE(first, std::string::npos) << mars.out;
  EXPECT_NE(mars.out.find(warning, first + 1), std::string::npos) << mars.out;
}
