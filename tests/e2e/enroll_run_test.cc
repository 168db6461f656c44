// Enrollment end to end: a copy of the built binary in a temporary directory,
// with its own settings, enrolls against the fake central service, uploads,
// re-registers and associates an owner.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "collect/config_file.h"
#include "enroll/state_files.h"
#include "fake_central.h"
#include "test_support.h"

namespace {

using nlohmann::json;

// Routes are keyed by method and path together, while requestsTo takes the path alone.
const char* kHealth = "GET /tvx/v3x/health";
const char* kRegister = "POST /tvx/v3x/auth/register";
const char* kAssociate = "POST /tvx/v3x/auth/associate";
const char* kIngest = "POST /tvx/v3x/ingest";

// The suffix marks which registration handed out the tokens: "two" gives tm-two and tb-two. Tests
// use it to tell from a token which reply a run received.
json registerReply(const std::string& id, const std::string& suffix) {
  return {{"token_main", "tm-" + suffix}, {"token_back", "tb-" + suffix}, {"short_code", "Q1"},
          {"server_id_ext", id}, {"status", "registered"}};
}

// The state file as enrollment writes it, completed by the run's first
// sanitizeTOML (written out here independently of the agent's template).
std::string expectedStateFile(const std::string& host, const std::string& id,
                              const std::string& machine, const std::string& region,
                              const std::string& main, const std::string& back) {
  // The rule is 60 characters wide: "# " and 58 equals signs.
  std::string rule = "# " + std::string(58, '=') + "\n";
  // The gaps before the trailing comments are fixed and not fitted to the values, so a longer
  // token moves its comment to the right. The comparison is byte for byte, and these spaces are
  // part of it.
  return rule +
         "# Brimwell Collector Configuration\n"
         "# This file is automatically managed by the Brimwell agent.\n"
         "# Manual changes may be overwritten by system updates.\n"
         "# For support: https://support.brimwell.example\n" +
         rule + "\n[server]\n" +
         "hostname   = \"" + host + "\"                        # Auto-detected from system (read-only)\n" +
         "server_id_ext = \"" + id + "\"                     # Unique server ID (assigned by Brimwell)\n" +
         "machine_id = \"" + machine + "\" # System unique identifier (read-only)\n" +
         "region     = \"" + region + "\"                               # Configured region\n" +
         "timeout    = 55                                 # Max execution time (seconds)\n"
         "\n[auth]\n" +
         "token_main = \"" + main + "\"         # Available in your dashboard or ask support\n" +
         "token_back = \"" + back + "\"         # Auto-managed backup token\n" +
         "channel    = 1                                  # Auto-managed, best channel for this server\n"
         "delta      = \"S\"\n"
         "auto_update = \"yes\"" + std::string(29, ' ') + "# Auto-update agent: yes | no\n" +
         "last_update_check = 0\njitter     = 0\n";
}

// The trailing newline is trimmed because the id is expected between quotes in the state file. The
// test machine must have this file.
std::string machineId() { return trimSpace(readTestFile("/etc/machine-id")); }

// A host directory holding a copy of the agent, its settings (every address on
// loopback) and a small metric list under the frequency "t01".
struct AgentDir {
  // The directories and servers are declared first because the paths below are built from dir, and
  // the constructor body needs the ports of fake and metadata to write the settings.
  TempDir dir;
  // The fake tools live apart from the agent, so the directory put on PATH holds nothing but them.
  TempDir tools;
  FakeCentral fake;
  // Both cloud metadata addresses point at this refusing port, so such a lookup fails on loopback
  // and does not leave the machine.
  RefusingPort metadata;
  std::string bin = dir.file("pg_vardell");
  std::string toml = dir.file("pg_vardell.toml");
  std::string id = dir.file("pg_vardell.id");

  AgentDir() {
    std::filesystem::copy_file(binaryPath(), bin);
    chmod(bin.c_str(), 0755);
    // The same fake is listed three times, so whichever channel a run picks, it reaches the fake.
    std::string hosts = fake.hostPort() + "," + fake.hostPort() + "," + fake.hostPort();
    writeTestFile(dir.file("pg_vardell.conf"),
                  "au_ingest_hosts = " + hosts + "\nbr_ingest_hosts = " + hosts +
                      "\nau_panel_host = 127.0.0.1:1\nbr_panel_host = 127.0.0.1:1\n"
                      "envelope_passphrase = " + kTestPassphrase +
                      "\njitter_unit_ms = 0\ncloud_metadata_url = http://" + metadata.hostPort() +
                      "\ngcp_metadata_url = http://" + metadata.hostPort() + "\n",
                  0600);
    // The two metrics go directly below the section header, and the rest of the default
    // configuration stays as it is. run() asks for this section with -freq t01.
    writeTestFile(dir.file("pg_vardell.onconfig"),
                  replaceFirst(defaultConfigContent(), "[t01]\n", "[t01]\nuptime\nkernel_version\n"));
    // With -I the tool prints the address shown in the claim notice; otherwise it prints the host
    // name expected in the state file.
    writeFakeTool(tools.path, "hostname",
                  "if [ \"$1\" = -I ]; then echo 10.0.0.5; else echo db-e2e; fi");
    writeFakeTool(tools.path, "broken-psql", "exit 1");
    // The same failing psql under its usual name, placed ahead of the system directories on PATH,
    // so that a search by name does not find a real one.
    writeFakeTool(tools.path, "psql", "exit 1");
    // Registration depends on the auth value: the re-registration test changes it to "down" to
    // make registering fail. These three routes are defaults that a test may replace between runs.
    fake.setRoute(kHealth, {jsonReply({{"auth", "ok"}, {"s", "h"}, {"i", "n1"}, {"t", 0},
                                       {"v", "9"}, {"r", "au"}})});
    fake.setRoute(kRegister, {jsonReply(registerReply("srvA9k", "one"))});
    fake.setRoute(kIngest, {jsonReply({{"status", "ok"}, {"ack_id", "ack-1"}})});
  }

  BinaryRun run(std::vector<std::string> args) {
    args.insert(args.end(), {"-freq", "t01", "-psql-path", tools.file("broken-psql")});
    // The three empty variables override any values set in the shell that started the tests. PATH
    // keeps the system directories for ordinary commands but searches the fake tools first.
    return runBinary(args, dir.path,
                     {{"VARDELL_TEST_BINARY", bin},
                      {"SSL_CERT_FILE", fake.caFile()},
                      {"PATH", tools.path + ":/usr/bin:/bin"},
                      {"LOCAL_ONLY", ""},
                      {"SEND_TO_API", ""},
                      {"CONFIG_FILE", ""}});
  }

  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& r : fake.requests()) {
      if (r.path == path) found.push_back(r);
    }
    return found;
  }
};

// The QR drawing between the claim notice's prompt and its dashboard line,
// decoded from an image: two pixel rows per line, light drawn white.
std::string decodeClaimQR(const std::string& out) {
  std::string start = "🔗 SCAN THE QR CODE OR OPEN THE URL:\n\n";
  // The drawing has no markers of its own, so it is cut out between the text before and after it.
  // If either is missing, the empty result makes the caller's comparison fail.
  size_t a = out.find(start);
  size_t b = out.find("\n\n🌐 Dashboard: ");
  if (a == std::string::npos || b == std::string::npos) return "";
  std::vector<std::vector<int>> px;
  for (const std::string& line : splitString(out.substr(a + start.size(), b - a - start.size()), "\n")) {
    std::vector<int> up, down;
    // The first four bytes of a line are its indent. A shorter line would make substr throw, so no
    // blank line may stand inside the drawing.
    std::string_view rest = std::string_view(line).substr(4);
    while (!rest.empty()) {
      // The block characters take three bytes in UTF-8 and a space takes one; characters of other
      // lengths are not expected here.
      size_t len = static_cast<unsigned char>(rest[0]) < 0x80 ? 1 : 3;
      std::string_view c = rest.substr(0, len);
      rest.remove_prefix(len);
      // 0 is white and 1 is black, as in the image format. A full block is light in both rows, an
      // upper half block gives 0 above and 1 below, a lower half block the reverse, and a space is
      // dark in both.
      up.push_back(c == "█" || c == "▀" ? 0 : 1);
      down.push_back(c == "█" || c == "▄" ? 0 : 1);
    }
    px.push_back(up);
    px.push_back(down);
  }
  // Each module becomes a square of 6 by 6 pixels, large enough for the reader to resolve; a row
  // of 33 modules is 198 pixels wide.
  const int scale = 6;
  // P1 is the plain text bitmap format: the width and height, then one digit per pixel.
  std::string pbm = fmt::format("P1\n{} {}\n", px.front().size() * scale, px.size() * scale);
  for (const auto& row : px) {
    std::string text;
    for (int p : row) {
      for (int i = 0; i < scale; ++i) text += p ? "1 " : "0 ";
    }
    for (int i = 0; i < scale; ++i) pbm += text + "\n";
  }
  TempDir tmp;
  writeTestFile(tmp.file("qr.pbm"), pbm);
  // --raw leaves only the decoded text, without the symbol type in front. If zbarimg is not
  // installed or finds no code, the result is empty.
  auto decoded = runProgram({"zbarimg", "--raw", "-q", tmp.file("qr.pbm")});
  return decoded ? trimSpace(*decoded) : "";
}

TEST(EnrollRun, FreshHostEnrollsUploadsAndShowsTheClaimNoticeThenUsesItsTokens) {
  AgentDir host;
  // The flag answers the region question, so the first run does not wait for input.
  BinaryRun first = host.run({"-region", "au"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The whole file is compared, so a stray, missing or reordered line fails as well as a wrong
  // token.
  EXPECT_EQ(readTestFile(host.toml),
            expectedStateFile("db-e2e", "srvA9k", machineId(), "au", "tm-one", "tb-one"));
  struct stat sb {};
  stat(host.toml.c_str(), &sb);
  // The mask removes the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  stat(host.id.c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The creation time changes with every run, so it is matched as ten digits and the rest
  // literally.
  EXPECT_TRUE(std::regex_match(readTestFile(host.id),
                               std::regex("server_id_ext = \"srvA9k\"\ncreated_at    = [0-9]{10}\n"
                                          "region        = \"au\"\n")));
  EXPECT_NE(first.out.find("[INFO] Mode: New host registration\n"), std::string::npos);
  EXPECT_NE(first.out.find("[INFO] Register: Tokens saved to " + host.toml + "\n"), std::string::npos);
  EXPECT_NE(first.out.find("\n[INFO] Region: Austrália (AU) — instancia completa"), std::string::npos);
  EXPECT_NE(first.out.find("[INFO] 🔑 ACK: ack-1"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("⏳ ORPHAN SERVER - ASSOCIATE WITH YOUR TENANT\n"), std::string::npos);
  EXPECT_NE(first.out.find("🌐 Dashboard: https://127.0.0.1:1/tvx/server/srvA9k\n"), std::string::npos);
  // One byte less than the buffer is offered because gethostname need not end a cut-off name with
  // a zero; the zeroed last byte does that.
  char name[256] = {0};
  gethostname(name, sizeof name - 1);  // the summary's host is the system's own name
  EXPECT_NE(first.out.find(fmt::format("📋 Host: {} (10.0.0.5)\n", name)), std::string::npos);
  // The notice must be the last thing printed. Its closing line is built in a loop because the
  // character takes several bytes, so the std::string constructor that repeats one char cannot
  // produce it.
  EXPECT_TRUE(first.out.ends_with(
      "After association, future collections will be linked to your tenant.\n" +
      [] { std::string r; for (int i = 0; i < 60; ++i) r += "═"; return r; }() + "\n\n"))
      << first.out;
  // The code must lead to the same address as the printed dashboard line, so scanning and typing
  // end at the same page.
  EXPECT_EQ(decodeClaimQR(first.out), "https://127.0.0.1:1/tvx/server/srvA9k");
  for (const char* token : {"tm-one", "tb-one"}) {
    EXPECT_EQ(first.out.find(token), std::string::npos) << token;  // never on the console
  }
  auto uploads = host.requestsTo("/tvx/v3x/ingest");
  ASSERT_EQ(uploads.size(), 1u);
  // The run that enrolls also uploads, with the token it has just received.
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer tm-one");
  EXPECT_TRUE(uploads[0].opened) << uploads[0].open_error;

  // Cleared so that the counts below belong to the second run alone.
  host.fake.clearRequests();
  // Without a region flag the second run has to take everything from its state files: it neither
  // registers nor shows the notice again.
  BinaryRun second = host.run({});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_TRUE(host.requestsTo("/tvx/v3x/auth/register").empty());
  EXPECT_EQ(second.out.find("Register:"), std::string::npos);
  EXPECT_EQ(second.out.find("ORPHAN SERVER"), std::string::npos);
  uploads = host.requestsTo("/tvx/v3x/ingest");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer tm-one");
  // A normal run leaves the completed state file exactly as it was.
  EXPECT_EQ(readTestFile(host.toml),
            expectedStateFile("db-e2e", "srvA9k", machineId(), "au", "tm-one", "tb-one"));
}

TEST(EnrollRun, EmailAssociationOnEnrollment) {
  struct Case {
    int status;
    std::string line;
    bool notice;
  } cases[] = {
      {200, "[OK] Server associated successfully!\n", false},
      {404, "[WARN] Failed to associate email: Email not registered\n", true},
  };
  for (const Case& c : cases) {
    // The association belongs to enrollment, so each case needs a host that has not been enrolled
    // yet.
    AgentDir host;
    host.fake.setRoute(kAssociate, {textReply(c.status, "{}")});
    BinaryRun r = host.run({"-region", "au", "-email", "owner@example.test"});
    // A refused association is only a warning; the run still ends with status 0.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[INFO] Associating with email: owner@example.test\n" + c.line),
              std::string::npos)
        << r.out;
    // The notice disappears only when the association succeeded: after 200 the server has an
    // owner, after 404 it is still an orphan.
    EXPECT_EQ(r.out.find("ORPHAN SERVER") != std::string::npos, c.notice) << c.status;
    auto assoc = host.requestsTo("/tvx/v3x/auth/associate");
    // Exactly one request, so the 404 is not retried.
    ASSERT_EQ(assoc.size(), 1u);
    EXPECT_EQ(assoc[0].header("Authorization"), "Bearer tm-one");
    EXPECT_EQ(assoc[0].header("Content-Type"), "application/json");
    EXPECT_EQ(assoc[0].body, R"({"email":"owner@example.test"})");
  }
}

TEST(EnrollRun, ReregisterOptionKeepsTheServerIdAndEndsTheRun) {
  AgentDir host;
  ASSERT_EQ(host.run({"-region", "au"}).status, 0);
  host.fake.clearRequests();
  // The service answers with the same id but new tokens, so the state file can show that the
  // tokens were replaced.
  host.fake.setRoute(kRegister, {jsonReply(registerReply("srvA9k", "two"))});
  BinaryRun r = host.run({"-reregister"});
  EXPECT_EQ(r.status, 0) << r.out;
  // No region flag is given: the region comes from the identity file, which keeps its values while
  // the tokens are cleared.
  EXPECT_NE(r.out.find("[REREG] Server ID : srvA9k\n[REREG] Region    : au\n"
                       "[REREG] Tokens cleared from TOML\n[REREG] Using region from .id: au\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[REREG] ✅ Re-registration complete."), std::string::npos);
  EXPECT_EQ(r.out.find("ORPHAN SERVER"), std::string::npos);
  auto reg = host.requestsTo("/tvx/v3x/auth/register");
  ASSERT_EQ(reg.size(), 1u);
  // The request carries the known id, which is how the service can recognize the host and not
  // create a new one.
  EXPECT_EQ(json::parse(reg[0].body)["server_id_ext"], "srvA9k");
  // This option ends the run after registering, so nothing is collected or sent.
  EXPECT_TRUE(host.requestsTo("/tvx/v3x/ingest").empty());
  EXPECT_EQ(readTestFile(host.toml),
            expectedStateFile("db-e2e", "srvA9k", machineId(), "au", "tm-two", "tb-two"));

  // Failure: the tokens stay cleared and the run ends with status 1.
  host.fake.setRoute(kHealth, {jsonReply({{"auth", "down"}})});
  BinaryRun failed = host.run({"-reregister"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.out.ends_with(
      "[REREG] ❌ Re-registration failed: no auth-render reachable through any API\n"))
      << failed.out;
  std::string cleared = readTestFile(host.toml);
  // The keys stay in the file with empty values, and the comments behind them are kept.
  EXPECT_NE(cleared.find("token_main = \"\"         # Available"), std::string::npos) << cleared;
  EXPECT_NE(cleared.find("token_back = \"\"         # Auto-managed"), std::string::npos);
  // An ordinary run does not enroll again by itself from here: it treats the empty tokens as a
  // damaged file and stops with status 1.
  BinaryRun after = host.run({});
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.out.find("ERROR: Config file has invalid or corrupted format\n"), std::string::npos);
}

TEST(EnrollRun, IngestReplyCommandingReregistrationEnrollsAgain) {
  AgentDir host;
  ASSERT_EQ(host.run({"-region", "au"}).status, 0);
  host.fake.clearRequests();
  // The command comes with status 500, so the body must be read even when the upload failed.
  host.fake.setRoute(kIngest, {jsonReply({{"cmd", "reregister"}}, 500)});
  host.fake.setRoute(kRegister, {jsonReply(registerReply("srvA9k", "three"))});
  BinaryRun r = host.run({});
  // The refused upload does not make the run fail, because the registration that follows succeeds.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("⚠️ Server commanded to re-register. Deleting token and triggering "
                       "re-registration..."),
            std::string::npos);
  auto reg = host.requestsTo("/tvx/v3x/auth/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(json::parse(reg[0].body)["server_id_ext"], "srvA9k");  // from the kept identity file
  // Rewritten from the template; the next run completes it.
  std::string state = readTestFile(host.toml);
  EXPECT_NE(state.find("token_main = \"tm-three\""), std::string::npos) << state;
  // The pair holds the id first and the region second; both must survive the new registration.
  EXPECT_EQ(readIDFile(host.id), std::make_pair(std::string("srvA9k"), std::string("au")));
}

}  // namespace

namespace {

// Waits until the fake has recorded a request to `path` (the register route
// records before it pauses, so the registering run is then holding the state
// files). False after a minute without one.
bool awaitRequest(const AgentDir& host, const std::string& path) {
  // 3000 waits of 20 ms make 60 seconds.
  for (int i = 0; i < 3000; ++i) {
    if (!host.requestsTo(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// Regression: a run started while another re-registered found no tokens and
// either registered the host a second time or failed, and the two runs ended
// with different tokens.
TEST(EnrollRun, ARunStartedDuringAReregistrationWaitsAndTakesItsTokens) {
  struct Case {
    std::string name;
    std::vector<std::string> first_args;
    std::vector<FakeReply> ingest;  // the first reply goes to the first run's upload, if any
    int first_uploads;
    // The first run's refused payload, kept and sent by the second run.
    int resent;
  } cases[] = {
      {"-reregister", {"-reregister"}, {jsonReply({{"status", "ok"}, {"ack_id", "ack-2"}})}, 0, 0},
      {"ingest reply", {}, {jsonReply({{"cmd", "reregister"}}, 500),
                            jsonReply({{"status", "ok"}, {"ack_id", "ack-2"}})}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDir host;
    ASSERT_EQ(host.run({"-region", "au"}).status, 0);
    host.fake.clearRequests();
    FakeReply slow = jsonReply(registerReply("srvA9k", "two"));
    slow.delay_ms = 2000;
    // A second registration would get other tokens.
    host.fake.setRoute(kRegister, {slow, jsonReply(registerReply("srvA9k", "three"))});
    host.fake.setRoute(kIngest, c.ingest);

    BinaryRun first;
    std::thread reregistering([&] { first = host.run(c.first_args); });
    bool registering = awaitRequest(host, "/tvx/v3x/auth/register");
    BinaryRun second = host.run({});
    reregistering.join();
    ASSERT_TRUE(registering) << first.out;

    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(host.requestsTo("/tvx/v3x/auth/register").size(), 1u);
    EXPECT_EQ(second.out.find("Mode: New host registration"), std::string::npos) << second.out;
    auto uploads = host.requestsTo("/tvx/v3x/ingest");
    EXPECT_EQ(uploads.size(), static_cast<size_t>(c.first_uploads + 1 + c.resent));
    if (uploads.size() == static_cast<size_t>(c.first_uploads + 1 + c.resent)) {
      if (c.first_uploads == 1) {
        EXPECT_EQ(uploads[0].header("Authorization"), "Bearer tm-one");
      }
      EXPECT_EQ(uploads[c.first_uploads].header("Authorization"), "Bearer tm-two");
      if (c.resent == 1) {
        EXPECT_EQ(uploads.back().body, uploads[0].body);
        EXPECT_EQ(uploads.back().header("Authorization"), "Bearer tm-two");
        EXPECT_NE(second.out.find("\n[INFO] Spool: sent: 1 | left: 0\n"), std::string::npos) << second.out;
      }
    }
    EXPECT_NE(second.out.find("[INFO] 🔑 ACK: ack-2"), std::string::npos) << second.out;
    EXPECT_EQ(readTestFile(host.toml),
              expectedStateFile("db-e2e", "srvA9k", machineId(), "au", "tm-two", "tb-two"));
    EXPECT_EQ(readIDFile(host.id), std::make_pair(std::string("srvA9k"), std::string("au")));
  }
}

TEST(EnrollRun, StateFilesOthersMayReadDrawWarnings) {
  AgentDir host;
  ASSERT_EQ(host.run({"-region", "au"}).status, 0);
  // The two modes cover both cases: 0644 is readable by the group and others, 0640 by the group
  // only. Either one is enough for a warning.
  chmod(host.toml.c_str(), 0644);
  chmod(host.id.c_str(), 0640);
  // Taken before the run, so that the last check can show the file was not rewritten.
  std::string state = readTestFile(host.toml);
  BinaryRun r = host.run({});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[WARN] State: " + host.toml +
                       " holds token_main and token_back and is readable by group or others "
                       "(mode 0644); chmod 600 it\n"
                       "[WARN] State: " + host.id +
                       " holds server_id_ext and is readable by group or others (mode 0640); "
                       "chmod 600 it\n"),
            std::string::npos)
      << r.out;
  // The requests were not cleared, so the upload made while enrolling counts as well: one from
  // each run.
  EXPECT_EQ(host.requestsTo("/tvx/v3x/ingest").size(), 2u) << "the run goes on";
  struct stat sb {};
  stat(host.toml.c_str(), &sb);
  // The run only warns; it does not change the permissions itself.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  stat(host.id.c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  EXPECT_EQ(readTestFile(host.toml), state);
}

// Regression: runs started together were refused the same old tokens with
// the command to re-register, and each of them registered the host.
TEST(EnrollRun, RunsCommandedTogetherToReregisterRegisterOnce) {
  AgentDir host;
  ASSERT_EQ(host.run({"-region", "au"}).status, 0);
  host.fake.clearRequests();
  // Each run's health check waits a second, so both hold the old tokens
  // before either is refused.
  FakeReply healthy = jsonReply({{"auth", "ok"}, {"s", "h"}, {"i", "n1"}, {"t", 0}, {"v", "9"},
                                 {"r", "au"}});
  FakeReply slow_healthy = healthy;
  slow_healthy.delay_ms = 1000;
  // The first two health requests are the slow ones, one for each run; later ones, such as those
  // made while re-registering, are answered at once.
  host.fake.setRoute(kHealth, {slow_healthy, slow_healthy, healthy});
  FakeReply slow_register = jsonReply(registerReply("srvA9k", "two"));
  // The times have to overlap: the first refusal comes at once and starts a registration lasting
  // two seconds, and the second refusal comes about one second later, in the middle of it. A
  // shorter delay here, or a longer one for the second refusal, would lose the overlap.
  slow_register.delay_ms = 2000;
  host.fake.setRoute(kRegister, {slow_register, jsonReply(registerReply("srvA9k", "three"))});
  // The second refusal comes while the first refused run is registering.
  FakeReply refused = jsonReply({{"cmd", "reregister"}}, 500);
  FakeReply refused_later = refused;
  refused_later.delay_ms = 1000;
  host.fake.setRoute(kIngest, {refused, refused_later});

  // Each thread writes its own element, so no lock is needed, and both are read only after the
  // join.
  BinaryRun runs[2];
  std::thread other([&] { runs[1] = host.run({}); });
  runs[0] = host.run({});
  other.join();

  EXPECT_EQ(host.requestsTo("/tvx/v3x/auth/register").size(), 1u);
  // Which run is refused first is left to chance, so the messages are counted over both runs and
  // not expected from a particular one. Each comparison adds 0 or 1.
  int registered = 0, took = 0;
  for (const BinaryRun& r : runs) {
    EXPECT_EQ(r.status, 0) << r.out;
    registered += r.out.find("[INFO] Register: Tokens saved to ") != std::string::npos;
    took += r.out.find("[INFO] API: Another run has just re-registered this server — using its "
                       "tokens\n") != std::string::npos;
  }
  EXPECT_EQ(registered, 1);
  // The other run notices on its turn that the tokens have already been replaced, and takes them
  // over without a request of its own.
  EXPECT_EQ(took, 1);
  auto uploads = host.requestsTo("/tvx/v3x/ingest");
  ASSERT_EQ(uploads.size(), 2u);
  // Both uploads used the old token and there are only two, so neither run sends its payload again
  // after getting the new tokens.
  for (const RecordedRequest& up : uploads) EXPECT_EQ(up.header("Authorization"), "Bearer tm-one");
  std::string state = readTestFile(host.toml);
  // The stored token comes from the first register reply, so the "three" tokens were never handed
  // out.
  EXPECT_NE(state.find("token_main = \"tm-two\""), std::string::npos) << state;
}
