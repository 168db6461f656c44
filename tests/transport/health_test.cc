// The health check against the fake central service over TLS.
#include "transport/health.h"

#include <set>

#include <gtest/gtest.h>

#include "collect/host.h"
#include "fake_central.h"
#include "test_support.h"

namespace {

const char* kHealthRoute = "GET /tvx/v3x/health";

// Only the ingest address is stored. The health address is derived from it by exchanging the last
// path element, which is why these tests see requests for /tvx/v3x/health.
AgentState stateFor(const std::string& host_port) {
  AgentState st;
  st.api_url = "https://" + host_port + "/tvx/v3x/ingest";
  st.token_main = "main-token";
  st.token_back = "back-token";
  return st;
}

}  // namespace

TEST(HealthTest, HealthyReplyIsStored) {
  FakeCentral fake;
  // Makes the client accept the fake's certificate; without it the TLS requests below would fail
  // before reaching a route.
  ScopedEnv trust("SSL_CERT_FILE", fake.caFile());
  // The two replies are served in turn, one for each fetch below. The unknown "extra" member must
  // not get the first one refused.
  fake.setRoute(kHealthRoute,
                {jsonReply({{"s", "h"}, {"i", "nano-1"}, {"t", 1765700000123}, {"v", "2.4"},
                            {"r", "br"}, {"c", "rotate"}, {"sid", "srvB42"}, {"extra", 1}}),
                 jsonReply({{"s", "h"}, {"i", ""}, {"c", ""}, {"sid", ""}})});
  AgentState st = stateFor(fake.hostPort());
  st.server_id_ext = "srvB1";
  // Older values are planted first, so that the checks prove an overwrite and not merely a first
  // store.
  st.health_ts_ms = 5;
  ASSERT_TRUE(fetchHealthTelemetry(st));
  EXPECT_EQ(st.health_nano_id, "nano-1");
  EXPECT_EQ(st.health_ts_ms, 1765700000123);
  EXPECT_EQ(st.api_version, "2.4");
  EXPECT_EQ(st.api_region, "br");
  EXPECT_EQ(st.pending_cmd, "rotate");
  EXPECT_EQ(st.server_id_ext, "srvB42");
  // Zero is allowed, since a round trip on the same machine can take less than a millisecond.
  EXPECT_GE(st.health_rtt_ms, 0);
  // Empty "c" and "sid" keep what an earlier reply stored; the rest is overwritten.
  ASSERT_TRUE(fetchHealthTelemetry(st));
  EXPECT_EQ(st.pending_cmd, "rotate");
  EXPECT_EQ(st.server_id_ext, "srvB42");
  EXPECT_EQ(st.health_nano_id, "");
  // The second reply has no "t" or "v" at all: a missing member resets the stored value just as an
  // empty one does.
  EXPECT_EQ(st.health_ts_ms, 0);
  EXPECT_EQ(st.api_version, "");
}

TEST(HealthTest, ServerIdThatCouldPlantAHeaderOrALineIsIgnoredWithOneLine) {
  FakeCentral fake;
  ScopedEnv trust("SSL_CERT_FILE", fake.caFile());
  const std::string warning =
      "[WARN] API: ⚠️ Server id in health reply ignored (allowed: up to 512 bytes of printable "
      "ASCII without quotes, backslashes or blanks)\n";
  struct Case {
    std::string sid;
    std::string stored;
    std::string printed;
  };
  // 512 and 513 characters sit on either side of the length limit. The id is later sent as the
  // X-Server-Id header, where the CR LF case would begin a header of its own.
  const Case cases[] = {
      {"srvB42", "srvB42", ""},
      {std::string(512, 's'), std::string(512, 's'), ""},
      {"srvB9\r\nX-Planted: yes", "srvB1", warning},
      {"srvB9\nregion        = \"au\"", "srvB1", warning},
      {"srv B9", "srvB1", warning},
      {"srv\"B9", "srvB1", warning},
      {std::string(513, 's'), "srvB1", warning},
  };
  for (const Case& c : cases) {
    // Cut to 30 characters so the long ids do not flood a failure report.
    SCOPED_TRACE(c.sid.substr(0, 30));
    fake.setRoute(kHealthRoute, {jsonReply({{"s", "h"}, {"i", "n1"}, {"sid", c.sid}})});
    AgentState st = stateFor(fake.hostPort());
    // Without colour codes the captured output can be compared with the warning exactly.
    st.color_yellow = st.color_reset = "";
    // The id already held must survive a refused one, so it differs from every id offered.
    st.server_id_ext = "srvB1";
    testing::internal::CaptureStdout();
    auto r = fetchHealthTelemetry(st);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    ASSERT_TRUE(r) << r.error().message;  // the reply is healthy all the same
    EXPECT_EQ(st.server_id_ext, c.stored);
    EXPECT_EQ(st.health_nano_id, "n1");
  }
}

TEST(HealthTest, HeaderFieldsByTokens) {
  FakeCentral fake;
  ScopedEnv trust("SSL_CERT_FILE", fake.caFile());
  fake.setRoute(kHealthRoute, {jsonReply({{"s", "h"}})});
  fake.setRoute("GET /api/metrics", {jsonReply({{"s", "h"}})});
  struct Case {
    std::string main, back;
    int active;
    std::optional<std::string> authorization, x_main, x_back;
  };
  // The active number alone picks the Authorization token. An empty active token means no such
  // header, even when the other token is set (third and fifth rows). X-Token-Main and X-Token-Back
  // depend only on their own token being present.
  const Case cases[] = {
      {"main-token", "back-token", 1, "Bearer main-token", "main-token", "back-token"},
      {"main-token", "back-token", 2, "Bearer back-token", "main-token", "back-token"},
      {"", "back-token", 1, std::nullopt, std::nullopt, "back-token"},
      {"", "", 1, std::nullopt, std::nullopt, std::nullopt},
      {"main-token", "", 2, std::nullopt, "main-token", std::nullopt},
  };
  for (const Case& c : cases) {
    // The record builds up across rows, so it is emptied for the count of one below to hold.
    fake.clearRequests();
    AgentState st = stateFor(fake.hostPort());
    st.token_main = c.main;
    st.token_back = c.back;
    st.active_token = tokenFromNumber(c.active);
    ASSERT_TRUE(fetchHealthTelemetry(st));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const RecordedRequest& r = reqs[0];
    EXPECT_EQ(r.scheme, "https");
    EXPECT_EQ(r.path, "/tvx/v3x/health");
    EXPECT_EQ(r.header("Authorization"), c.authorization) << c.main << "/" << c.back;
    EXPECT_EQ(r.header("X-Token-Main"), c.x_main);
    EXPECT_EQ(r.header("X-Token-Back"), c.x_back);
    // Compared with the same lookup the client uses, because the name differs from machine to
    // machine.
    EXPECT_EQ(r.header("X-Host-Name"), hostNameOrUnknown(systemEnv()));
    EXPECT_EQ(r.header("X-Vardell-Version"), "3.13.249");
  }
  // An address without the ingest path is asked as it is (the internal endpoint).
  fake.clearRequests();
  AgentState st = stateFor(fake.hostPort());
  // The scheme is kept as well: this request goes over plain HTTP because the address says so.
  st.api_url = fake.url("http", "/api/metrics");
  ASSERT_TRUE(fetchHealthTelemetry(st));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/api/metrics");
}

TEST(HealthTest, Failures) {
  FakeCentral fake;
  RefusingPort refusing;
  ScopedEnv trust("SSL_CERT_FILE", fake.caFile());
  struct Case {
    FakeReply reply;
    std::string error;  // exact, or a prefix when it ends with "..."
  };
  // Only the exact text "h" counts as healthy, so "H" and "healthy" fail. The HTTP status is
  // judged before the body, as the 503 with a healthy body shows. Control characters from the peer
  // come back escaped, and a "t" of the wrong type spoils an otherwise healthy reply.
  const Case cases[] = {
      {jsonReply({{"s", "H"}}), "API not healthy: H"},
      {jsonReply({{"s", "healthy"}}), "API not healthy: healthy"},
      {jsonReply(nlohmann::json::object()), "API not healthy: "},
      {jsonReply({{"s", "\x1b]0;owned\x07"}}), "API not healthy: \\x1b]0;owned\\x07"},
      {jsonReply({{"s", "h"}}, 503), "health check returned HTTP 503"},
      {textReply(503, "{\"s\":\"h\"}"), "health check returned HTTP 503"},
      {textReply(200, "not json"),
       "error parsing health JSON: [json.exception.parse_error.101] parse error at line 1, "
       "column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
      {textReply(200, "[1]"), "error parsing health JSON: reply is not a JSON object"},
      {jsonReply({{"s", "h"}, {"t", "soon"}}),
       "error parsing health JSON: member \"t\" is not a 64-bit integer"},
  };
  for (const Case& c : cases) {
    fake.setRoute(kHealthRoute, {c.reply});
    // A fresh state for each reply, so nothing stored by one case can reach the next.
    AgentState st = stateFor(fake.hostPort());
    auto r = fetchHealthTelemetry(st);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(st.health_nano_id, "");  // a failed check changes nothing
  }
  AgentState st = stateFor(refusing.hostPort());
  auto refused = fetchHealthTelemetry(st);
  ASSERT_FALSE(refused);
  // Only the start and one phrase are pinned, since the rest of the message comes from the HTTP
  // library.
  EXPECT_TRUE(refused.error().message.starts_with("health check failed: Get \"https://" +
                                                  refusing.hostPort() + "/tvx/v3x/health\": "))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("Couldn't connect to server"), std::string::npos);

  // The placeholder names the missing setting, and the error turns it into an instruction instead
  // of a failed name lookup.
  st.api_url = "https://<unset:br_ingest_hosts>/tvx/v3x/ingest";
  EXPECT_EQ(fetchHealthTelemetry(st).error().message,
            "health check failed: Get \"https://<unset:br_ingest_hosts>/tvx/v3x/health\": address "
            "not configured: set br_ingest_hosts in pg_vardell.conf");
}

TEST(HealthTest, ServerSlowerThanFiveSecondsTimesOut) {
  // No CA file is set here, as no reply is expected from this listener.
  SilentListener silent;
  AgentState st = stateFor(silent.hostPort());
  auto r = fetchHealthTelemetry(st);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("health check failed: Get \"https://" +
                                            silent.hostPort() +
                                            "/tvx/v3x/health\": "))
      << r.error().message;
  // The measured time follows this phrase and varies between runs, so it is left out of the match.
  EXPECT_NE(r.error().message.find(" timed out after "), std::string::npos) << r.error().message;
}

TEST(HealthTest, LocalOnlyMakesNoRequest) {
  FakeCentral fake;
  AgentState st = stateFor(fake.hostPort());
  st.local_only = true;
  // Skipping the check counts as success, so a local run is not treated as one whose service
  // failed.
  EXPECT_TRUE(fetchHealthTelemetry(st));
  EXPECT_TRUE(fake.requests().empty());
}

TEST(JitterTest, PausesAreWholeUnitsSleptOnTheRunsClock) {
  VirtualEnv clock;
  AgentState st;
  // The virtual clock records each pause instead of waiting, so fifty pauses cost no real time.
  st.env = &clock;
  for (int i = 0; i < 50; ++i) applyJitter(st, 1, 3);
  ASSERT_EQ(clock.sleeps.size(), 50u);
  // Both bounds are inclusive: a draw between 1 and 3 may give 1, 2 or 3 whole units.
  for (auto pause : clock.sleeps) {
    EXPECT_TRUE(pause == std::chrono::seconds(1) || pause == std::chrono::seconds(2) ||
                pause == std::chrono::seconds(3))
        << pause.count();
  }
  clock.sleeps.clear();
  // The unit scales the drawn number, so 4 gives 4 * 250 = 1000 ms and 5 gives 1250 ms.
  st.settings.values["jitter_unit_ms"] = "250";
  applyJitter(st, 2, 2);  // low >= high: no pause
  applyJitter(st, 4, 5);
  // Two calls but one recorded pause: equal bounds skip the sleep altogether and do not record a
  // sleep of zero.
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_TRUE(clock.sleeps[0] == std::chrono::milliseconds(1000) ||
              clock.sleeps[0] == std::chrono::milliseconds(1250));
}

TEST(JitterTest, DrawsWholeSecondsInTheBoundsAndPrintsThemWhenVerbose) {
  AgentState st;
  st.settings.values["jitter_unit_ms"] = "0";  // every pause instant
  st.verbose = true;
  std::set<std::string> seen;
  // The comparison below needs each of the three outcomes to turn up at least once. With equal
  // odds, the chance of one staying away for 300 draws is negligible.
  for (int i = 0; i < 300; ++i) {
    testing::internal::CaptureStdout();
    applyJitter(st, 0, 2);
    seen.insert(testing::internal::GetCapturedStdout());
  }
  // The empty text stands for a draw of 0, which prints nothing. The lines show the drawn number,
  // not the time slept, which is zero here.
  EXPECT_EQ(seen, (std::set<std::string>{"", "[INFO] Jitter: 1s\n", "[INFO] Jitter: 2s\n"}));
  testing::internal::CaptureStdout();
  applyJitter(st, 3, 3);
  applyJitter(st, 3, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  st.verbose = false;
  testing::internal::CaptureStdout();
  // The lower bound is 1, so a draw of 0 cannot be what keeps the output empty; only the verbose
  // switch can.
  for (int i = 0; i < 20; ++i) applyJitter(st, 1, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
