/*
 * Checks associateAgent against a fake TLS service and printOrphanClaimInfo against captured
 * stdout. The association test changes the scripted status from case to case and compares error
 * texts, then points the same state at a refusing port to see the transport error. The notice test
 * compares the complete printed text, so a changed blank line or symbol fails it.
 */
#include "enroll/claim.h"

#include <gtest/gtest.h>

#include "enroll/profile_fixture.h"
#include "fake_central.h"
#include "test_support.h"

namespace {

// Repeats a piece 60 times; the rules are drawn with multi-byte UTF-8 characters, which
// std::string(60, c) could not build.
std::string rule(const char* piece) {
  std::string r;
  for (int i = 0; i < 60; ++i) r += piece;
  return r;
}

TEST(Association, StatusesAndTransportFailure) {
  FakeCentral fake;
  ScopedEnv trust("SSL_CERT_FILE", fake.caFile());
  AgentState st;
  st.settings.values["br_ingest_hosts"] = fake.hostPort() + ",127.0.0.1:1,127.0.0.1:1";
  struct Case {
    int status;
    std::string error;
  } cases[] = {{200, ""}, {404, "Email not registered"}, {500, "HTTP error 500"},
               {201, "HTTP error 201"}};
  std::string token(80, 't');  // sent as stored, not shortened
  // Only 200 counts as success: 201 comes back as "HTTP error 201", and 404 has a text of its own.
  for (const Case& c : cases) {
    fake.setRoute("POST /tvx/v3x/auth/associate", {textReply(c.status, "")});
    Status r = associateAgent(st, token, "a@b.test");
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.status;
  }
  auto reqs = fake.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().header("Authorization"), "Bearer " + token);

  RefusingPort refused;
  st.settings.values["br_ingest_hosts"] = refused.hostPort() + ",127.0.0.1:1,127.0.0.1:1";
  Status r = associateAgent(st, token, "a@b.test");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Post \"https://" + refused.hostPort() +
                                            "/tvx/v3x/auth/associate\": "))
      << r.error().message;
}

TEST(ClaimNotice, WholeNoticeForARegionWithoutDashboardSite) {
  ProfileHost host;
  // Two addresses are printed, but the notice is expected to show just the first.
  host.tool("hostname", "echo 10.1.2.3 10.1.2.4");
  AgentState& st = host.st;
  st.region = "eu";
  st.hostname = "db-eu";
  st.server_id_ext = "srvE77";
  st.claim_url = "/tvx/server/srvE77";
  testing::internal::CaptureStdout();
  printOrphanClaimInfo(st);
  std::string out = testing::internal::GetCapturedStdout();
  // The QR block is built with generateQRCodeSimple, so this pins its place in the notice, not its
  // pattern.
  EXPECT_EQ(out, "\n\n" + rule("═") + "\n⏳ ORPHAN SERVER - ASSOCIATE WITH YOUR TENANT\n" +
                     rule("═") + "\n\n🔗 SCAN THE QR CODE OR OPEN THE URL:\n\n" +
                     generateQRCodeSimple("/tvx/server/srvE77") +
                     "\n🌐 Dashboard: /tvx/server/srvE77\n\n" + rule("─") +
                     "\n📋 Host: db-eu (10.1.2.3)\n💻 System: Debian GNU/Linux 12 (bookworm)\n"
                     "🐘 PostgreSQL: 15.8\n" +
                     rule("─") +
                     "\n\n📱 STEPS:\n   1. Open the URL above or scan the QR code\n"
                     "   2. Log in with your account\n   3. Associate this server with your tenant\n\n"
                     "After association, future collections will be linked to your tenant.\n" +
                     rule("═") + "\n\n");
}

}  // namespace
