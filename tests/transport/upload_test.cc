// The ingest upload against the fake central service: headers of every kind
// of attempt, both fallback ladders, reply branches and the console.
#include "transport/upload.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "agent/console.h"
#include "base/text.h"
#include "enroll/reregister.h"
#include "fake_central.h"
#include "test_support.h"

namespace {

const char* kIngest = "POST /tvx/v3x/ingest";
const std::string kPayload = "#AALL202512140850313249abcdef012345SN\nuptime|12|0.001\n#F03M\n";
// 63 characters is the longest token sent as it is; at 64 its digest goes instead, so these two
// constants sit on either side of the limit.
const std::string kToken63(63, 'm');
const std::string kToken64(64, 'a');
const std::string kToken64Sent = "AUhC1IC1cUlaSgNjeT9zZw";  // MD5, URL-safe Base64, no padding

std::string hostName() {
  char buf[256] = {0};
  // The buffer starts zeroed and its last byte is held back, so the name is terminated even if it
  // was cut short.
  gethostname(buf, sizeof buf - 1);
  return buf;
}

struct Upload {
  // fake is declared before trust and so is built first, which caFile() needs here.
  Upload() : fake(), trust("SSL_CERT_FILE", fake.caFile()) {
    st.api_url = fake.url("https", "/tvx/v3x/ingest");
    st.token_main = kToken63;
    st.token_back = "back-token";
    st.settings.values["envelope_passphrase"] = kTestPassphrase;
    st.hostname = "db1";
    st.payload_hash = "hash-of-payload";
    // Three successes and one failure give the 75.0% that the summary test expects.
    st.metrics_success = 3;
    st.metrics_failed = 1;
    st.pg_version = "15.8";
    st.color_red = st.color_green = st.color_yellow = st.color_cyan = st.color_reset = "";
    token_path = dir.file("pg_vardell.toml");
    // The file must exist beforehand, so that its absence later proves that re-registration
    // deleted it.
    writeTestFile(token_path, "token_main = \"x\"\n");
    // Replaces the real enrollment: it counts calls, fails on request, and otherwise sets only the
    // main token.
    steps.enroll = [this](AgentState& s) -> Status {
      ++reenrolled;
      if (!reenroll_error.empty()) return fail(reenroll_error);
      s.token_main = "new-main";
      return {};
    };
    // No hold and no other run, unless a test says otherwise.
    steps.hold_state_files = [] { return Result<FileLock>(FileLock()); };
    steps.take_renewed_tokens = [](AgentState&) { return false; };
  }
  // Runs the upload; returns its error text ("" on success).
  std::string run(const std::string& payload = kPayload) {
    testing::internal::CaptureStdout();
    // What the run does with the outcome: a refusal that asks for it re-registers.
    Payload sealed{payload, collectorIdentifier(payload), ""};
    // Sending does not re-register by itself; it returns an outcome, and only kReregister leads to
    // the steps above. A send error skips them and is passed on unchanged.
    Result<UploadOutcome> sent = sendToAPIFromMemory(st, sealed, "03m", panel_url);
    Status r;
    if (!sent) {
      r = std::unexpected(sent.error());
    } else if (*sent == UploadOutcome::kReregister) {
      r = reregister(st, token_path, ReregisterOrder::kIngestReply, steps);
    }
    // Output is collected after both stages, so lines printed by the re-registration are included.
    out = testing::internal::GetCapturedStdout();
    // True only for a failure; after a success there is no error to ask.
    reported = !r && r.error().reported;
    return r ? "" : r.error().message;
  }
  // Matches a whole line. The breaks on both sides stop "ACK: " from matching "ACK: ack-1", and
  // the one put before out lets the first line match too.
  bool printed(const std::string& line) const {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
  }
  // Anchors only the beginning, for lines that end in a size or a time that varies.
  bool printedStart(const std::string& start) const {
    return ("\n" + out).find("\n" + start) != std::string::npos;
  }
  FakeCentral fake;
  ScopedEnv trust;
  TempDir dir;
  AgentState st;
  std::string panel_url = "https://panel.test";
  ReregisterSteps steps;
  std::string token_path;
  int reenrolled = 0;
  std::string reenroll_error;
  std::string out;
  bool reported = false;  // the failure came back marked as already printed
};

}  // namespace

TEST(TokenFormTest, LongTokensGoAsTheirDigest) {
  EXPECT_EQ(compressTokenForTransmission(kToken63), kToken63);
  // One character more than the line above, and the digest takes over.
  EXPECT_EQ(compressTokenForTransmission(kToken64), kToken64Sent);
  EXPECT_EQ(compressTokenForTransmission(std::string(100, 'x')), "rtVj7K-0vMVlTFl6QhVHsg");
  EXPECT_EQ(compressTokenForTransmission(""), "");
  // The identifier is the first line without its "#", whether or not a line break follows. Text
  // that does not begin with "#" has none.
  EXPECT_EQ(collectorIdentifier("#AALL1\nx\n"), "AALL1");
  EXPECT_EQ(collectorIdentifier("#AALL1"), "AALL1");
  EXPECT_EQ(collectorIdentifier("AALL1\n"), "");
  EXPECT_EQ(collectorIdentifier(""), "");
}

TEST(UploadTest, AcceptedUploadWithEveryFirstAttemptHeader) {
  Upload u;
  u.fake.setRoute(kIngest, {jsonReply({{"ack_id", "ack-1"},
                                       {"server_id_ext", "srvB9"},
                                       {"telemetry",
                                        {{"ciclo_total_ms", 120},
                                         {"rtt_ms", 15},
                                         {"latencia_rede_ms", 7},
                                         {"nano_id", "n"}}}})});
  // The state's own id goes out in the request, while the different one in the reply is stored and
  // used for the dashboard address at the end.
  u.st.server_id_ext = "srvB1";
  u.st.health_nano_id = "nano-7";
  u.st.health_rtt_ms = 42;
  EXPECT_EQ(u.run(), "");
  auto reqs = u.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.path, "/tvx/v3x/ingest");
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken63);
  // Date, time, frequency and host make up the id, so only the digits need a pattern.
  EXPECT_TRUE(std::regex_match(*r.header("X-Request-ID"),
                               std::regex("pgc_[0-9]{8}_[0-9]{6}_03m_" + hostName())))
      << *r.header("X-Request-ID");
  EXPECT_EQ(r.header("X-Frequency"), "03m");
  EXPECT_EQ(r.header("X-Encrypted"), "aes-256-gcm-zstd22");
  // The size before compression and sealing, not that of the body sent.
  EXPECT_EQ(r.header("X-Original-Size"), std::to_string(kPayload.size()));
  EXPECT_EQ(r.header("X-Host-Name"), hostName());
  EXPECT_EQ(r.header("X-Server-Id"), "srvB1");
  EXPECT_EQ(r.header("X-Collector-Id"), "AALL202512140850313249abcdef012345SN");
  EXPECT_EQ(r.header("X-Health-NanoId"), "nano-7");
  EXPECT_EQ(r.header("X-RTT-Ms"), "42");
  // The two fallback headers mark a repeated attempt, so a first attempt must carry neither.
  EXPECT_EQ(r.header("X-Protocol-Fallback"), std::nullopt);
  EXPECT_EQ(r.header("X-Token-Fallback"), std::nullopt);
  // Opening at the fake proves that the body was sealed with the shared passphrase, beyond having
  // the right label.
  EXPECT_TRUE(r.opened) << r.open_error;
  EXPECT_EQ(r.opened_text, kPayload);
  // Reply values stored; the console shows the Envio section and the summary.
  EXPECT_EQ(u.st.ack_id, "ack-1");
  EXPECT_EQ(u.st.server_id_ext, "srvB9");
  EXPECT_EQ(u.st.token_last_used, kToken63);
  EXPECT_TRUE(u.out.starts_with("\n" + formatSeparator("Envio:") + "\n" +
                                formatInfoLine("🌐 API", u.st.api_url) + "\n"))
      << u.out;
  EXPECT_TRUE(u.printedStart("[INFO] 📦 Comprimindo e criptografando: OK (")) << u.out;
  EXPECT_TRUE(u.printedStart("[INFO] 📉 Tamanho final: ")) << u.out;
  EXPECT_TRUE(u.printedStart("[INFO] 🚀 Enviando payload: OK")) << u.out;
  EXPECT_TRUE(u.printed("[INFO] 🔄 API-Response: 200 OK")) << u.out;
  EXPECT_TRUE(u.printed("[INFO] 🔑 ACK: ack-1")) << u.out;
  // Ciclo, Rede and RTT health are taken from the reply's telemetry: RTT health shows its 15, not
  // the 42 held in the state. RTT ingest is timed during the run, so the match stops before its
  // number.
  EXPECT_TRUE(u.printedStart(
      "[INFO] 📡 Telemetria: Ciclo: 120ms | Rede: 7ms | RTT health: 15ms | RTT ingest: "))
      << u.out;
  // The leading break also requires an empty line before the summary heading.
  EXPECT_TRUE(u.printed("\n" + formatSeparator("Summary:"))) << u.out;
  EXPECT_TRUE(u.printed(formatInfoLine("📊 Metrics", "3 OK | Failures: 1 | Collected: 75.0%")));
  EXPECT_TRUE(u.printed("[INFO] 🔑 Hash: hash-of-payload"));
  EXPECT_TRUE(u.printed("[INFO] 🌐 Dashboard: https://panel.test/tvx/server/srvB9"));
  EXPECT_TRUE(u.out.ends_with(formatSeparator("") + "\n")) << u.out;
  EXPECT_EQ(u.out.find(kToken63), std::string::npos) << "a token reached the console";
  EXPECT_EQ(u.out.find(kTestPassphrase), std::string::npos);
}

TEST(UploadTest, OptionalHeadersAndTokenForms) {
  struct Case {
    std::string token;
    std::string payload;
    std::string nano;
    int64_t rtt;
    // std::nullopt expects the header to be absent; an empty string expects it to be sent with no
    // value.
    std::optional<std::string> authorization, collector, nano_header, rtt_header;
  };
  // Both health headers hang on the nano id. With none, an RTT of 9 is not sent; with "n1", even
  // an RTT of 0 is. A payload without a header line still sends X-Collector-Id, but empty.
  const Case cases[] = {
      {kToken64, kPayload, "", 9, "Bearer " + kToken64Sent, "AALL202512140850313249abcdef012345SN",
       std::nullopt, std::nullopt},
      {kToken63, "no header line\n", "n1", 0, "Bearer " + kToken63, "", "n1", "0"},
  };
  for (const Case& c : cases) {
    Upload u;
    u.fake.setRoute(kIngest, {jsonReply({{"ack_id", "a"}})});
    u.st.token_main = c.token;
    u.st.health_nano_id = c.nano;
    u.st.health_rtt_ms = c.rtt;
    EXPECT_EQ(u.run(c.payload), "");
    auto reqs = u.fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), c.authorization);
    EXPECT_EQ(reqs[0].header("X-Collector-Id"), c.collector);
    EXPECT_EQ(reqs[0].header("X-Health-NanoId"), c.nano_header);
    EXPECT_EQ(reqs[0].header("X-RTT-Ms"), c.rtt_header);
    // No server id was set in the state, so its header is left out rather than sent empty.
    EXPECT_EQ(reqs[0].header("X-Server-Id"), std::nullopt);
    EXPECT_EQ(u.out.find(c.token), std::string::npos);
  }
}

TEST(UploadTest, ReplyBranches) {
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    int active_before;
    std::string back;
    std::string error;
    int requests;
    int active_after;
    int reenrolled;
  };
  const nlohmann::json rereg = {{"cmd", "reregister"}};
  // The backup token is tried only after 401 or 403, only from token 1, and only if there is one.
  // When both tokens fail, the first reply is the one reported, yet token 2 stays active. A
  // reregister command takes effect with status 500 but not with 200, and 202 counts as a failure.
  const Case cases[] = {
      {"200 not JSON", {textReply(200, "accepted")}, 1, "back-token", "", 1, 1, 0},
      {"200 with reregister", {jsonReply(rereg)}, 1, "back-token", "", 1, 1, 0},
      {"500 with reregister", {jsonReply(rereg, 500)}, 1, "back-token", "", 1, 1, 1},
      {"401 at token 2", {textReply(401, "denied")}, 2, "back-token",
       "❌ API error: 401 - denied", 1, 2, 0},
      {"401 without backup", {textReply(401, "denied")}, 1, "", "❌ API error: 401 - denied", 1, 1,
       0},
      {"403 then 500", {textReply(403, "first"), textReply(500, "second")}, 1, "back-token",
       "❌ API error: 403 - first", 2, 2, 0},
      {"403 then 200", {textReply(403, "first"), jsonReply({{"ack_id", "ack-2"}})}, 1,
       "back-token", "", 2, 2, 0},
      {"401 then 200 without telemetry", {textReply(401, "x"), textReply(200, "ok")}, 1,
       "back-token", "", 2, 2, 0},
      {"202 is a failure", {textReply(202, "later")}, 1, "back-token", "❌ API error: 202 - later",
       1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload u;
    u.fake.setRoute(kIngest, c.replies);
    u.st.active_token = tokenFromNumber(c.active_before);
    u.st.token_back = c.back;
    u.st.ack_id = "";
    EXPECT_EQ(u.run(), c.error);
    auto reqs = u.fake.requests();
    // Stops here on a wrong count, because reqs[1] is read below.
    ASSERT_EQ(reqs.size(), static_cast<size_t>(c.requests));
    EXPECT_EQ(tokenNumber(u.st.active_token), c.active_after);
    EXPECT_EQ(u.reenrolled, c.reenrolled);
    if (c.requests == 2) {
      const RecordedRequest& second = reqs[1];
      EXPECT_EQ(second.scheme, "https");
      EXPECT_EQ(second.header("Authorization"), "Bearer back-token");
      EXPECT_EQ(second.header("X-Token-Fallback"), "secondary");
      EXPECT_EQ(second.header("X-Host-Name"), hostName());
      EXPECT_EQ(second.header("X-Protocol-Fallback"), std::nullopt);
      EXPECT_TRUE(second.opened);
      // The second attempt delivers the same payload, so the fallback loses no data.
      EXPECT_EQ(second.opened_text, kPayload);
      EXPECT_TRUE(u.printed("[WARN] Token: ⚠️ Primary token rejected, trying secondary..."))
          << u.out;
    }
    if (c.error.empty() && c.requests == 2) {
      EXPECT_TRUE(u.printedStart("[INFO] 🚀 Sending payload: OK (SECONDARY TOKEN)")) << u.out;
      EXPECT_TRUE(u.printed("[WARN] Token: ⚠️ PRIMARY TOKEN EXPIRED - Update your main token"));
      EXPECT_EQ(u.st.token_last_used, "back-token");
      // None of the replies to a second attempt carries telemetry, so its line is left out rather
      // than filled with zeros.
      EXPECT_EQ(u.out.find("📡 Telemetria"), std::string::npos);
      // The closing line before the summary, then the summary's own.
      EXPECT_NE(u.out.find(formatSeparator("") + "\n\n" + formatSeparator("Summary:")),
                std::string::npos)
          << u.out;
    }
    if (!c.error.empty()) {
      EXPECT_TRUE(u.printedStart("[INFO] 🚀 Enviando payload: FAIL")) << u.out;
      // The returned error and the console line share their text but not their prefix: "❌ API
      // error: 401 - denied" is printed as "[ERROR] API: 401 - denied".
      std::string shown = c.error.substr(std::string("❌ API error: ").size());
      EXPECT_TRUE(u.printed("[ERROR] API: " + shown))
          << u.out;
      // The summary reports success, so a failed upload must end without it.
      EXPECT_EQ(u.out.find("Summary:"), std::string::npos);
    }
  }
}

TEST(UploadTest, AcceptedNonJsonReplyShowsAnEmptyAck) {
  Upload u;
  u.fake.setRoute(kIngest, {textReply(200, "accepted")});
  EXPECT_EQ(u.run(), "");
  // Status 200 is enough for acceptance. An unreadable body only leaves the ack empty, and its
  // line is still printed with nothing after the colon.
  EXPECT_EQ(u.st.ack_id, "");
  EXPECT_TRUE(u.printed("[INFO] 🔑 ACK: ")) << u.out;
  EXPECT_EQ(u.out.find("📡 Telemetria"), std::string::npos);
}

TEST(UploadTest, CommandedReregistration) {
  Upload u;
  u.fake.setRoute(kIngest, {jsonReply({{"cmd", "reregister"}}, 500)});
  EXPECT_EQ(u.run(), "");
  EXPECT_FALSE(std::filesystem::exists(u.token_path));
  EXPECT_EQ(u.st.token_back, "");
  EXPECT_EQ(u.st.token_main, "new-main");  // what the activation stored
  EXPECT_TRUE(u.printed("[WARN] API: ⚠️ Server commanded to re-register. Deleting token and "
                        "triggering re-registration..."))
      << u.out;
  // The payload was not accepted, so no summary follows even though the run returns success.
  EXPECT_EQ(u.out.find("Summary:"), std::string::npos);

  Upload failing;
  failing.fake.setRoute(kIngest, {jsonReply({{"cmd", "reregister"}}, 500)});
  failing.reenroll_error = "no auth-render reachable through any API";
  // The cause is the same in both places, but the returned text starts in lower case and the
  // console line with a capital.
  EXPECT_EQ(failing.run(), "re-registration failed: no auth-render reachable through any API");
  EXPECT_TRUE(failing.printed(
      "[ERROR] API: Re-registration failed: no auth-render reachable through any API"));
}

// The state files are held from before the deletion until the new enrollment
// has written them, so no other run sees the gap.
TEST(UploadTest, CommandedReregistrationHoldsTheStateFilesThroughout) {
  Upload u;
  u.fake.setRoute(kIngest, {jsonReply({{"cmd", "reregister"}}, 500)});
  std::string lock_path = u.token_path + ".lock";
  std::vector<std::string> seen;
  u.steps.hold_state_files = [&] {
    // Noting whether the token file still exists at this moment shows the order: first the lock,
    // then the deletion.
    seen.push_back(std::filesystem::exists(u.token_path) ? "held before deletion" : "late");
    // With no waiting time, a lock that is already held fails at once instead of stalling the
    // test.
    return lockFile(lock_path, std::chrono::milliseconds(0));
  };
  u.steps.enroll = [&](AgentState& s) -> Status {
    // Tries the same lock from inside the enrollment. It must be refused, although the holder is
    // this very process, for the answer "held" to appear.
    seen.push_back(lockFile(lock_path, std::chrono::milliseconds(0)) ? "free" : "held");
    s.token_main = "new-main";
    return {};
  };
  EXPECT_EQ(u.run(), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"held before deletion", "held"}));
  // This lock is dropped at the end of the statement, as nothing keeps the result.
  EXPECT_TRUE(lockFile(lock_path, std::chrono::milliseconds(0))) << "released afterwards";

  // Another run has just enrolled: its tokens serve, nothing is deleted.
  Upload late;
  late.fake.setRoute(kIngest, {jsonReply({{"cmd", "reregister"}}, 500)});
  // Returning true means that newer tokens were found and copied into the state. That ends the
  // re-registration before the file is deleted or an enrollment begins.
  late.steps.take_renewed_tokens = [](AgentState& s) {
    s.token_main = "other-run-main";
    return true;
  };
  EXPECT_EQ(late.run(), "");
  EXPECT_EQ(late.reenrolled, 0);
  EXPECT_TRUE(std::filesystem::exists(late.token_path));
  EXPECT_EQ(late.st.token_main, "other-run-main");
  // Matching the end of the output shows that nothing more was printed after the notice.
  EXPECT_TRUE(late.out.ends_with(
      "[WARN] API: ⚠️ Server commanded to re-register. Deleting token and triggering "
      "re-registration...\n"
      "[INFO] API: Another run has just re-registered this server — using its tokens\n"))
      << late.out;

  // Out of reach: said once, and the re-registration goes on.
  Upload busy;
  busy.fake.setRoute(kIngest, {jsonReply({{"cmd", "reregister"}}, 500)});
  // Failing to get the lock is only a warning: a server told to re-register would otherwise be
  // left with refused tokens.
  busy.steps.hold_state_files = [] { return Result<FileLock>(fail("lock x: still held")); };
  EXPECT_EQ(busy.run(), "");
  EXPECT_EQ(busy.reenrolled, 1);
  EXPECT_TRUE(busy.printed("[WARN] State: lock x: still held; going on without the lock"))
      << busy.out;
}

TEST(UploadTest, ProtocolFallbackOnlyWhenAllowed) {
  {
    // Off (the default): no plain-HTTP attempt, the token never leaves in clear.
    Upload u;
    u.st.token_main = kToken64;
    u.fake.refuseTLS(true);
    // The route would answer a plain-HTTP request, so the empty record below proves that none was
    // made.
    u.fake.setRoute(kIngest, {jsonReply({{"ack_id", "x"}})});
    std::string error = u.run();
    EXPECT_TRUE(error.starts_with("❌ API error: Post \"" + u.st.api_url + "\": ")) << error;
    EXPECT_TRUE(u.fake.requests().empty());
    EXPECT_EQ(u.out.find("HTTPS falhou"), std::string::npos);
    EXPECT_TRUE(u.printedStart("[INFO] 🚀 Enviando payload: FAIL")) << u.out;
    EXPECT_TRUE(u.printed("[ERROR] API: " + error.substr(std::string("❌ API error: ").size())));
  }
  {
    Upload u;
    u.st.settings.values["allow_http_fallback"] = "yes";
    u.st.token_main = kToken64;
    u.fake.refuseTLS(true);
    u.fake.setRoute(kIngest, {jsonReply({{"ack_id", "x"}})});
    EXPECT_EQ(u.run("payload without a header line\n"), "");
    // Only the plain-HTTP request is recorded; the refused TLS attempt never became a request.
    auto reqs = u.fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const RecordedRequest& r = reqs[0];
    EXPECT_EQ(r.scheme, "http");
    // The plain attempt carries fewer headers and the token in full, where HTTPS would send its
    // digest. This payload has no header line: over HTTPS that gives an empty X-Collector-Id, here
    // no such header.
    EXPECT_EQ(r.header("X-Protocol-Fallback"), "http");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken64);  // as stored
    EXPECT_EQ(r.header("X-Host-Name"), std::nullopt);
    EXPECT_EQ(r.header("X-Collector-Id"), std::nullopt);
    EXPECT_EQ(r.opened_text, "payload without a header line\n");
    EXPECT_TRUE(u.printed("[WARN] API: ⚠️ HTTPS falhou, tentando HTTP...")) << u.out;
    EXPECT_EQ(u.out.find(kToken64), std::string::npos);
  }
  {
    // The plain-HTTP reply refuses the token: the backup goes to the HTTPS address.
    Upload u;
    u.st.settings.values["allow_http_fallback"] = "yes";
    // Refuses a single handshake, so the order is HTTPS refused, HTTP answered with 401, then
    // HTTPS again with the backup token and accepted.
    u.fake.refuseTLSHandshakes(1);
    u.fake.setRoute(kIngest, {textReply(401, "no"), jsonReply({{"ack_id", "ok-2"}})});
    EXPECT_EQ(u.run(), "");
    auto reqs = u.fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].scheme, "http");
    EXPECT_EQ(reqs[1].scheme, "https");
    EXPECT_EQ(reqs[1].header("X-Token-Fallback"), "secondary");
    // The backup attempt has the full set of HTTPS headers again, unlike the plain one before it.
    EXPECT_EQ(reqs[1].header("X-Collector-Id"), "AALL202512140850313249abcdef012345SN");
    EXPECT_EQ(u.st.ack_id, "ok-2");
  }
  {
    // Neither protocol answers.
    Upload u;
    RefusingPort refusing;
    u.st.settings.values["allow_http_fallback"] = "yes";
    u.st.api_url = "https://" + refusing.hostPort() + "/tvx/v3x/ingest";
    std::string error = u.run();
    // The error quotes the http address: it describes the last attempt, and its prefix says that
    // both protocols failed.
    EXPECT_TRUE(error.starts_with("❌ API error (HTTPS e HTTP falharam): Post \"http://" +
                                  refusing.hostPort() + "/tvx/v3x/ingest\": "))
        << error;
    EXPECT_TRUE(u.printedStart("[ERROR] API: HTTPS e HTTP falharam: Post \"http://")) << u.out;
  }
  {
    // A plain-HTTP address fails at once.
    Upload u;
    RefusingPort refusing;
    // Allowed here too, to show that the setting has no effect when the address is already plain
    // HTTP.
    u.st.settings.values["allow_http_fallback"] = "yes";
    u.st.api_url = "http://" + refusing.hostPort() + "/api/metrics";
    std::string error = u.run();
    EXPECT_TRUE(error.starts_with("❌ API error: Post \"http://" + refusing.hostPort())) << error;
    EXPECT_EQ(u.out.find("HTTPS falhou"), std::string::npos);
  }
}

TEST(UploadTest, SealingFailureSendsNothing) {
  Upload u;
  u.st.settings.values.erase("envelope_passphrase");
  // Each layer puts its own words in front of the cause, and the innermost part is the message
  // that the envelope returns by itself.
  EXPECT_EQ(u.run(), "erro ao comprimir/criptografar: erro ao criar cipher AES: "
                     "envelope_passphrase is not set in pg_vardell.conf");
  EXPECT_TRUE(u.fake.requests().empty());
}

TEST(UploadTest, PeerTextIsEscapedAndEveryPrintedFailureComesBackReported) {
  {
    Upload u;
    u.fake.setRoute(kIngest, {textReply(500, "\x1b[31mboom\r\n" + std::string(2000, 'x'))});
    // The peer's text is cut to 512 characters after escaping. The escaped start takes 20 (three
    // escapes of 4, "[31m" and "boom"), 489 x's bring it to 509, and the dots fill the last three.
    std::string shown = "\\x1b[31mboom\\x0d\\x0a" + std::string(509 - 20, 'x') + "...";
    EXPECT_EQ(u.run(), "❌ API error: 500 - " + shown);
    // Marks an error whose line is already on the console, so that the caller does not print it a
    // second time.
    EXPECT_TRUE(u.reported);
    EXPECT_TRUE(u.printed("[ERROR] API: 500 - " + shown)) << u.out;
    EXPECT_EQ(u.out.find('\x1b'), std::string::npos);
  }
  {
    Upload u;
    RefusingPort refusing;
    // The same mark is needed when no reply came at all.
    u.st.api_url = "http://" + refusing.hostPort() + "/tvx/v3x/ingest";
    EXPECT_NE(u.run(), "");
    EXPECT_TRUE(u.reported);
  }
  {
    Upload u;
    u.fake.setRoute(kIngest, {jsonReply({{"cmd", "reregister"}}, 500)});
    // The failure arises in the enrollment step, and the re-registration around it prints and
    // marks it.
    u.reenroll_error = "no auth-render reachable through any API";
    EXPECT_EQ(u.run(), "re-registration failed: no auth-render reachable through any API");
    EXPECT_TRUE(u.reported);
  }
  {
    // Not printed by the upload: the run prints it.
    Upload u;
    u.st.settings.values.erase("envelope_passphrase");
    EXPECT_NE(u.run(), "");
    EXPECT_FALSE(u.reported);
  }
}

TEST(UploadTest, IngestServerIdThatCouldPlantAHeaderIsIgnoredWithOneLine) {
  Upload u;
  // The two values are treated differently: the ack is accepted and only escaped when shown, while
  // the id is refused outright because it would be sent on in a header.
  u.fake.setRoute(kIngest, {jsonReply({{"ack_id", "ack\x1b[31m"},
                                       {"server_id_ext", "srvB9\r\nX-Planted: yes"}})});
  u.st.server_id_ext = "srvB1";
  EXPECT_EQ(u.run(), "");
  EXPECT_EQ(u.st.server_id_ext, "srvB1");
  EXPECT_TRUE(u.printed("[WARN] API: ⚠️ Server id in ingest reply ignored (allowed: up to 512 bytes "
                        "of printable ASCII without quotes, backslashes or blanks)"))
      << u.out;
  EXPECT_TRUE(u.printed("[INFO] 🔑 ACK: ack\\x1b[31m")) << u.out;
  // The dashboard address keeps the earlier id, so a refused one leaves no trace in the output.
  EXPECT_TRUE(u.printed("[INFO] 🌐 Dashboard: https://panel.test/tvx/server/srvB1")) << u.out;
  EXPECT_EQ(u.out.find('\x1b'), std::string::npos);
}

TEST(UploadTest, NegativeSavingsForATinyPayload) {
  Upload u;
  u.fake.setRoute(kIngest, {jsonReply({{"ack_id", "x"}})});
  // Three bytes in, but nonce and tag alone take 28 bytes, or 40 Base64 characters, so the result
  // is bound to be larger and the saving negative.
  EXPECT_EQ(u.run("#A\n"), "");
  EXPECT_NE(u.out.find("| Economia: -"), std::string::npos) << u.out;
}

TEST(SummaryTest, DashboardAndClaimNoticeOnlyWhenDue) {
  AgentState st;
  st.color_green = st.color_reset = "";
  st.hostname = "db1";
  int notices = 0;
  std::string panel_url = "https://panel.test";
  // The run prints the claim notice after the summary when it is due.
  auto summary = [&] {
    printFinalSummary(st, "05m", panel_url);
    if (claimNoticeDue(st)) ++notices;
  };
  testing::internal::CaptureStdout();
  summary();
  std::string out = testing::internal::GetCapturedStdout();
  // Without a server id there is no address to show, even though the panel address is set.
  EXPECT_EQ(out.find("Dashboard"), std::string::npos);
  // The time is matched by shape only, since it is read while the summary is printed.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\\[INFO\\] 💻 Host: db1 \\| [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:"
                      "[0-9]{2} \\| Freq: \\[05m\\] \\| TARVEX v3\\.13\\.249\n")))
      << out;
  // No PostgreSQL version was stored, and the line says so instead of disappearing.
  EXPECT_NE(out.find("[INFO] 🐘 PostgreSQL: N/A"), std::string::npos);
  EXPECT_NE(out.find("[INFO] ✅ Execution: Completed successfully"), std::string::npos);
  st.claim_pending = true;  // no claim address: no notice
  st.server_id_ext = "srvC1";
  // With an empty panel address the line remains and shows the path alone.
  panel_url = "";
  testing::internal::CaptureStdout();
  summary();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[INFO] 🌐 Dashboard: /tvx/server/srvC1\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(notices, 0);
  st.claim_url = "https://panel.test/tvx/server/srvC1";
  testing::internal::CaptureStdout();
  summary();
  // Ends the capture and discards the text; only the count matters this time.
  testing::internal::GetCapturedStdout();
  // claim_pending is still set from before, so the address was the one thing lacking: both are
  // needed for a notice.
  EXPECT_EQ(notices, 1);
}
