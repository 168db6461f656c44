// What keeps the service's database to what tenants want: only the newest
// PostgreSQL profiles of a server, servers nobody claimed (or their tenant
// removed) deleted with their data by the upkeep, and a tenant throwing a
// server out of its fleet from the server's page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/http.h"
#include "central/admin/upkeep.h"
#include "central/central_service.h"
#include "central/config/context.h"
#include "central/config/settings.h"
#include "central/registered_host.h"
#include "protocol/messages.h"
#include "protocol/payload_format.h"
#include "protocol/wire.h"

using namespace std::chrono_literals;

namespace {

std::string payloadText(int n) {
  return formatHeaderLine("060526140327", "313249", "abcdef012345") + "CPU_USAGE|" + std::to_string(n) +
         "|0.012\n" + formatFooterLine({"03M", "060526140339", "313249", "abcdef012345", 1, 1, 0, 0.5, 0, 0.012});
}

class FleetHygieneTest : public ServiceTest {
 protected:
  void SetUp() override {
    startService();
    if (IsSkipped()) return;
    ASSERT_EQ(service_->admin({"tenant", "add", kEmail}).status, 0);
  }

  // One pass of the serving process's upkeep, on a thread of its own as in
  // the service (a thread keeps its connection, to this test's database).
  void runUpkeep() {
    ServiceContext ctx;
    auto settings = loadCentralSettings(service_->config(), SettingsUse::kDatabase);
    ASSERT_TRUE(settings) << settings.error().message;
    ctx.settings = *settings;
    Status done;
    std::thread([&] { done = runMaintenance(ctx); }).join();
    ASSERT_TRUE(done) << done.error().message;
  }

  HttpExchange post(const std::string& path, const std::string& token, const std::string& body) {
    return httpExchange("POST", service_->url(path),
                        {{"Content-Type", "application/json"}, {kHeaderAuthorization, kBearerPrefix + token}}, body,
                        20s);
  }

  // A host registered, associated with the tenant (as an agent run with
  // -email does), with one payload stored.
  RegisteredHost claimedHost() {
    auto host = registerHost(*service_, "UTC");
    EXPECT_TRUE(host);
    if (!host) return {};
    HttpExchange claimed = post(kAssociatePath, host->token, associateRequestJson({kEmail}));
    EXPECT_EQ(claimed.reply.status, 200) << claimed.reply.body;
    uploadPayload(*service_, host->token, payloadText(1));
    return *host;
  }

  // How many rows of each table hold the server, as "servers,tokens,payloads,...".
  std::string rowsOf(const std::string& sid) {
    std::string where = " WHERE server_id = '" + sid + "'";
    std::string out;
    for (const char* table : {"servers", "server_tokens", "payloads", "payload_acks", "server_latest",
                              "pg_profiles", "commands"}) {
      out += (out.empty() ? "" : ",") + db_->query(std::string("SELECT count(*) FROM ") + table + where);
    }
    return out;
  }

  static constexpr const char* kEmail = "hygiene@example.test";
};

TEST_F(FleetHygieneTest, OnlyTheNewestTenProfilesAreKeptAndAnOversizedBodyIsRefused) {
  auto host = registerHost(*service_, "UTC");
  ASSERT_TRUE(host);
  for (int i = 1; i <= 12; ++i) {
    HttpExchange r = post(kProfilePath, host->token, profileRequestJson({{"n", i}}));
    ASSERT_EQ(r.reply.status, 200) << r.reply.body;
    EXPECT_EQ(r.reply.body, R"({"status":"stored"})");
  }
  EXPECT_EQ(db_->query("SELECT string_agg(profile::json->>'n', ',' ORDER BY profile_id) FROM pg_profiles"),
            "3,4,5,6,7,8,9,10,11,12");
  // Past 4 MiB (under max_body_bytes): refused before it is parsed.
  HttpExchange big = post(kProfilePath, host->token, profileRequestJson({{"n", std::string(4 << 20, 'x')}}));
  EXPECT_EQ(big.reply.status, 413);
  EXPECT_EQ(big.reply.body, R"({"error":"profile is too large"})");
  EXPECT_EQ(db_->query("SELECT count(*) FROM pg_profiles"), "10");
}

TEST_F(FleetHygieneTest, ServersLeftUnclaimedGoWithAllTheirDataAfterOrphanDays) {
  RegisteredHost claimed = claimedHost();
  auto young = registerHost(*service_, "UTC");
  auto old = registerHost(*service_, "UTC");
  ASSERT_TRUE(young && old);
  for (const RegisteredHost* h : {&claimed, &*young, &*old}) {
    uploadPayload(*service_, h->token, payloadText(2));
    ASSERT_EQ(post(kProfilePath, h->token, profileRequestJson({{"n", 1}})).reply.status, 200);
    ASSERT_EQ(service_->admin({"command", h->server_id, "full"}).status, 0);
  }
  // Registered eight days ago, past the default orphan_days of 7; the
  // claimed one too, which keeps it all the same.
  db_->query("UPDATE servers SET registered_at = now() - interval '8 days' WHERE server_id IN ('" + old->server_id +
             "', '" + claimed.server_id + "')");
  EXPECT_EQ(rowsOf(old->server_id), "1,2,1,1,1,1,1");
  runUpkeep();
  EXPECT_EQ(rowsOf(old->server_id), "0,0,0,0,0,0,0");
  EXPECT_EQ(rowsOf(young->server_id), "1,2,1,1,1,1,1");
  EXPECT_EQ(rowsOf(claimed.server_id), "1,2,2,2,1,1,1");
  // Its agent is told to enroll again, as for any host the service forgot.
  HttpExchange up = httpExchange("POST", service_->url(kIngestPath),
                                 {{kHeaderAuthorization, kBearerPrefix + old->token},
                                  {kHeaderEncrypted, kEnvelopeLabel}, {kHeaderOriginalSize, "1"}},
                                 "x", 20s);
  EXPECT_EQ(up.reply.status, 401);
  EXPECT_EQ(up.reply.body, R"({"cmd":"reregister","error":"unknown token"})");
}

TEST_F(FleetHygieneTest, ATenantRemovesAPlantedServerFromItsFleet) {
  RegisteredHost planted = claimedHost();
  // A signed-in session of the tenant (the sign-in itself is the browser test's).
  const std::string cookie = "hygiene-session-cookie-0123456789abcdefghijk";
  const std::string csrf = "hygiene-form-token-0123456789abcdefghijklmn";
  db_->query("INSERT INTO tenant_sessions (tenant_email, session_digest, csrf_token, expires_at) VALUES ('" +
             std::string(kEmail) + "', '" + *sha256Hex(cookie) + "', '" + csrf + "', now() + interval '1 hour')");
  auto page = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return httpExchange(method, service_->url(path),
                        {{"Cookie", "__Host-vardell-session=" + cookie},
                         {"Content-Type", "application/x-www-form-urlencoded"}},
                        body, 20s);
  };
  std::string server_page = std::string(kServerPagePath) + planted.server_id;
  HttpExchange fleet = page("GET", "/tvx/fleet");
  EXPECT_NE(fleet.reply.body.find(server_page), std::string::npos) << fleet.reply.body;
  HttpExchange shown = page("GET", server_page);
  EXPECT_EQ(shown.reply.status, 200);
  EXPECT_NE(shown.reply.body.find("<form method=\"post\" action=\"/tvx/server/" + planted.server_id +
                                  "/remove\" id=\"remove\"><input type=\"hidden\" name=\"csrf\" value=\"" + csrf +
                                  "\"><button type=\"submit\" id=\"remove-button\">Remove this server from the "
                                  "fleet</button> Its tokens stop working at once, and its data is deleted after "
                                  "7 days.</form>"),
            std::string::npos)
      << shown.reply.body;

  // Without the page's token nothing happens.
  for (const std::string& body : {std::string(""), std::string("csrf=forged")}) {
    HttpExchange refused = page("POST", server_page + "/remove", body);
    EXPECT_EQ(refused.reply.status, 403);
    EXPECT_EQ(db_->query("SELECT count(*) FROM servers WHERE removed_at IS NULL AND tenant_email IS NOT NULL"), "1");
  }
  HttpExchange removed = page("POST", server_page + "/remove", "csrf=" + csrf);
  EXPECT_EQ(removed.reply.status, 303);
  fleet = page("GET", "/tvx/fleet");
  EXPECT_EQ(fleet.reply.status, 200);
  EXPECT_EQ(fleet.reply.body.find(server_page), std::string::npos) << fleet.reply.body;
  EXPECT_EQ(page("GET", server_page).reply.status, 404);
  // Its tokens are revoked: the host can neither upload nor claim it again.
  HttpExchange up = httpExchange("POST", service_->url(kIngestPath),
                                 {{kHeaderAuthorization, kBearerPrefix + planted.token},
                                  {kHeaderEncrypted, kEnvelopeLabel}, {kHeaderOriginalSize, "1"}},
                                 "x", 20s);
  EXPECT_EQ(up.reply.status, 401);
  EXPECT_EQ(up.reply.body, R"({"error":"revoked token"})");
  HttpExchange again = post(kAssociatePath, planted.token, associateRequestJson({kEmail}));
  EXPECT_EQ(again.reply.status, 401);
  EXPECT_EQ(again.reply.body, R"({"error":"revoked token"})");
  EXPECT_EQ(page("POST", server_page + "/claim", "csrf=" + csrf + "&code=ABCDEFGH").reply.status, 303);
  EXPECT_EQ(db_->query("SELECT count(*) FROM servers WHERE tenant_email IS NOT NULL"), "0");
  BinaryRun listed = service_->admin({"servers"});
  EXPECT_NE(listed.out.find(" removed "), std::string::npos) << listed.out;

  // Its data stays until orphan_days after the removal, then goes.
  runUpkeep();
  EXPECT_EQ(rowsOf(planted.server_id), "1,2,1,1,1,0,0");
  db_->query("UPDATE servers SET removed_at = now() - interval '8 days'");
  runUpkeep();
  EXPECT_EQ(rowsOf(planted.server_id), "0,0,0,0,0,0,0");
}

}  // namespace
