// Whole runs of a copy of the built binary against a central service and a
// cloud metadata service that send what no honest peer would: terminal
// escapes, huge bodies, values that would plant lines or headers, a reply
// nested 100 000 deep.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "enroll/loopback_http.h"
#include "enroll/state_files.h"
#include "fake_central.h"
#include "test_support.h"

namespace {

using nlohmann::json;

// Route keys are the method, one space and the path. Recorded requests are searched by path alone,
// so requestsTo is given the same text without the method.
const char* kHealth = "GET /tvx/v3x/health";
const char* kRegister = "POST /tvx/v3x/auth/register";
const char* kIngest = "POST /tvx/v3x/ingest";

// A directory holding a copy of the binary, its settings (every address on
// loopback) and fake tools, with or without a state file.
struct HostileInstall {
  // Declaration order matters here: bin and toml are built from dir, and the constructor body
  // reads the ports of fake and refusing, so all four must exist first.
  TempDir dir;
  TempDir tools;
  FakeCentral fake;
  RefusingPort refusing;
  std::string bin = dir.file("pg_vardell");
  std::string toml = dir.file("pg_vardell.toml");

  explicit HostileInstall(const std::string& metadata_base = "") {
    // The copy, its settings, the state file and the working directory of the run share one
    // temporary directory, so nothing is written beside the built binary.
    std::filesystem::copy_file(binaryPath(), bin);
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    // Without a metadata address the run is pointed at a refusing port, so no test asks the real
    // metadata service of a cloud machine it happens to run on.
    std::string cloud = metadata_base.empty() ? "http://" + refusing.hostPort() : metadata_base;
    writeTestFile(dir.file("pg_vardell.conf"),
                  "br_ingest_hosts = " + fake.hostPort() + "\nbr_panel_host = 127.0.0.1:1\n" +
                      "envelope_passphrase = " + kTestPassphrase +
                      "\njitter_unit_ms = 0\ncloud_metadata_url = " + cloud +
                      "\ngcp_metadata_url = http://" + refusing.hostPort() + "\n",
                  0600);
    writeFakeTool(tools.path, "hostname",
                  "if [ \"$1\" = -I ]; then echo 10.0.0.5; else echo db-hostile; fi");
    writeFakeTool(tools.path, "psql", "exit 1");
  }
  void writeState() {
    // The values are, in order, host name, server id, machine id, region, main token and backup
    // token. A failed ASSERT here leaves only this helper, and the calling test goes on.
    StateFileValues v{"db1", "srvB123", "m-id", "br", "main-token-1", "back-token-1"};
    ASSERT_TRUE(writeStateFile(toml, v, "https://support.test"));
  }
  BinaryRun run(std::vector<std::string> args) {
    args.insert(args.end(), {"-freq", "03m", "-psql-path", tools.file("psql")});
    // The tools directory comes first in PATH so that the fake hostname hides the real one.
    // SSL_CERT_FILE makes OpenSSL verify the fake's certificate against the fake's own CA.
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

size_t occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // The search resumes one character further on, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

const std::string kHealthyAuth = R"({"auth":"ok","s":"h","i":"n1","t":0,"v":"9","r":"br"})";

}  // namespace

// A state file exists, so the run goes straight to health check and upload. Copied into a request,
// the line break inside "sid" would end X-Server-Id and start a header of its own.
TEST(HostileCentralRun, HealthValuesAreShownEscapedAndAPlantedServerIdIsIgnored) {
  HostileInstall in;
  in.writeState();
  in.fake.setRoute(kHealth, {jsonReply({{"s", "h"},
                                        {"i", "n1"},
                                        {"t", 0},
                                        {"v", "9\x1b[2J"},
                                        {"r", "br\xc2\x9b"},  // U+009B, a C1 control
                                        {"c", "\x1b]0;owned\x07" + std::string(600, 'c')},
                                        {"sid", "srvB666\r\nX-Planted: yes"}})});
  in.fake.setRoute(kIngest, {jsonReply({{"ack_id", "ack-1"}})});
  BinaryRun r = in.run({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string escaped = "\\x1b]0;owned\\x07";
  // Shown text is limited to 512 characters after escaping. The escaped start takes 16, so 493 of
  // the 600 c's fit before the three dots: 16 + 493 + 3 = 512.
  std::string command = escaped + std::string(509 - escaped.size(), 'c') + "...";
  EXPECT_NE(r.out.find(" | API v9\\x1b[2J | Region: br\\x9b | CMD: " + command + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n[CMD] Unknown command: " + command + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(occurrences(r.out,
                        "[WARN] API: ⚠️ Server id in health reply ignored (allowed: up to 512 "
                        "bytes of printable ASCII without quotes, backslashes or blanks)\n"),
            1u)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "an escape reached the console";
  auto uploads = in.requestsTo("/tvx/v3x/ingest");
  ASSERT_EQ(uploads.size(), 1u);
  // The upload still carries the id from the state file, which shows that the rejected one
  // replaced nothing.
  EXPECT_EQ(uploads[0].header("X-Server-Id"), "srvB123");
  EXPECT_EQ(uploads[0].header("X-Planted"), std::nullopt);
}

TEST(HostileCentralRun, AHugeErrorBodyIsPrintedOnceCutAndEscaped) {
  HostileInstall in;
  in.writeState();
  in.fake.setRoute(kHealth, {textReply(200, kHealthyAuth)});
  // The marker and control bytes lead the 4 MiB body so that they survive the cut.
  std::string body = "\x1b[31mrefused-by-peer\r\n" + std::string(4 << 20, 'x');
  TempDir files;
  writeTestFile(files.file("body"), body);
  FakeReply huge;
  huge.status = 500;
  huge.body_file = files.file("body");
  in.fake.setRoute(kIngest, {huge});
  BinaryRun r = in.run({});
  // A refused upload is reported on the console but does not change the exit status.
  EXPECT_EQ(r.status, 0) << r.err;
  std::string escaped = "\\x1b[31mrefused-by-peer\\x0d\\x0a";
  // The escaped start is 31 characters long, so 478 x's and the dots fill the 512.
  std::string shown = escaped + std::string(509 - escaped.size(), 'x') + "...";
  EXPECT_EQ(occurrences(r.out, "[ERROR] API: 500 - " + shown + "\n"), 1u) << r.out.substr(0, 4000);
  EXPECT_EQ(occurrences(r.out, "refused-by-peer"), 1u);
  EXPECT_EQ(r.out.find("API Send"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_LT(r.out.size(), 64u * 1024) << "the body reached the console";
}

TEST(HostileCentralRun, RegisterReplyThatWouldPlantStateLinesIsRefused) {
  HostileInstall in;
  in.fake.setRoute(kHealth, {textReply(200, kHealthyAuth)});
  // Written into the state file as it stands, this token would close its own quotes and add an
  // auto_update line below it.
  in.fake.setRoute(kRegister,
                   {jsonReply({{"token_main", "tm\"\nauto_update = \"no"},
                               {"token_back", "tb"},
                               {"server_id_ext", "srvB1"},
                               {"short_code", "Q1"}})});
  BinaryRun r = in.run({"-region", "br"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\n❌ Error decoding response: \"token_main\" must be up to 512 bytes of "
                       "printable ASCII without quotes, backslashes or blanks\n"),
            std::string::npos)
      << r.out;
  // The reply is checked before anything is stored: neither the state file nor the identity file
  // appears, and no upload follows.
  EXPECT_FALSE(std::filesystem::exists(in.toml));
  EXPECT_FALSE(std::filesystem::exists(in.dir.file("pg_vardell.id")));
  EXPECT_TRUE(in.requestsTo("/tvx/v3x/ingest").empty());
}

TEST(HostileCentralRun, DeeplyNestedCloudMetadataLeavesTheDetailsOutAndEnrollmentGoesOn) {
  const std::string compute = "/metadata/instance/compute?api-version=2021-02-01";
  // The first path identifies the cloud, the second gives the details. The nested reply is
  // balanced, valid JSON, so only its depth can get it turned down.
  LoopbackServer azure(
      {{"/metadata/instance?api-version=2021-02-01",
        {200, R"({"compute":{"vmId":"v1"}})", {{"metadata", "true"}}}},
       {compute,
        {200,
         R"({"location":"westeurope","vmSize":)" + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         {{"metadata", "true"}}}}});
  HostileInstall in(azure.base());
  in.fake.setRoute(kHealth, {textReply(200, kHealthyAuth)});
  in.fake.setRoute(kRegister, {jsonReply({{"token_main", "tm"},
                                          {"token_back", "tb"},
                                          {"server_id_ext", "srvB1"},
                                          {"short_code", "Q1"}})});
  in.fake.setRoute(kIngest, {jsonReply({{"ack_id", "ack-1"}})});
  BinaryRun r = in.run({"-region", "br"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n[INFO] Hardware: Cloud: azure\n"), std::string::npos) << r.out;
  auto registered = in.requestsTo("/tvx/v3x/auth/register");
  ASSERT_EQ(registered.size(), 1u);
  json profile = json::parse(registered[0].body)["system_profile"];
  EXPECT_EQ(profile["cloud_provider"], "azure");
  // The detail reply is dropped as a whole: its location is well formed, yet no region is sent
  // either.
  EXPECT_FALSE(profile.contains("instance_type"));
  EXPECT_FALSE(profile.contains("cloud_region"));
  EXPECT_NE(readTestFile(in.toml).find("token_main = \"tm\""), std::string::npos);
}
