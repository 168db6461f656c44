// Who may claim a server, against the real service: a registration of a
// known server (a clone of its host re-registering) leaves it with its
// tenant, and the server page's claim button takes the code issued at
// registration, not the server's identifier alone; wrong codes are limited.
// Page sessions are opened in the database (the browser test signs in).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/http.h"
#include "central/central_service.h"
#include "control/agent_copy.h"
#include "fake_central.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kOwner = "owner@example.test";
constexpr const char* kOther = "other@example.test";

std::string fileValue(const std::string& text, const std::string& key) {
  size_t at = text.find(key + " = \"");
  if (at == std::string::npos) return "";
  size_t open = text.find('"', at), close = text.find('"', open + 1);
  return text.substr(open + 1, close - open - 1);
}

// A signed-in browser: its session cookie and the token its forms carry.
struct Session {
  std::string cookie, csrf;
};

class ClaimTest : public ServiceTest {
 protected:
  void SetUp() override {
    startService();
    if (IsSkipped()) return;
    ASSERT_EQ(service_->admin({"tenant", "add", kOwner}).status, 0);
    ASSERT_EQ(service_->admin({"tenant", "add", kOther}).status, 0);
  }

  // A session of `email`, as a sign-in opens it (only the cookie's digest kept).
  Session signedIn(const std::string& email) {
    Session s{"cookie-" + email + "-0123456789", "csrf-" + email};
    db_->query("INSERT INTO tenant_sessions (tenant_email, session_digest, csrf_token, expires_at) VALUES ('" +
               email + "', '" + sha256Hex(s.cookie).value() + "', '" + s.csrf + "', now() + interval '1 hour')");
    return s;
  }

  HttpReply get(const Session& s, const std::string& path) {
    return httpExchange("GET", service_->url(path), {{"Cookie", "__Host-vardell-session=" + s.cookie}}, "", 20s).reply;
  }
  HttpReply claim(const Session& s, const std::string& sid, const std::string& code_field) {
    return httpExchange("POST", service_->url("/tvx/server/" + sid + "/claim"),
                        {{"Cookie", "__Host-vardell-session=" + s.cookie},
                         {"Content-Type", "application/x-www-form-urlencoded"}},
                        "csrf=" + s.csrf + code_field, 20s)
        .reply;
  }

  // Registers a host straight over HTTPS; `sid` names a known server again.
  RegisterResult registerHost(const std::string& sid = "") {
    RegisterRequest req{"db1", "10.0.0.1", "Debian", "15", "0123456789abcdef", "m", sid, {}};
    HttpExchange reg = httpExchange("POST", service_->url(kRegisterPath), {}, registerRequestJson(req).dump(), 20s);
    auto who = decodeRegisterResult(reg.reply.body);
    EXPECT_TRUE(who) << reg.reply.body;
    return who ? *who : RegisterResult{};
  }

  std::string tenantOf(const std::string& sid) {
    return db_->query("SELECT coalesce(tenant_email, 'orphan') FROM servers WHERE server_id = '" + sid + "'");
  }

};

TEST_F(ClaimTest, ACloneReregisteringLeavesTheServerWithItsTenant) {
  RefusingPort metadata;
  std::string settings = agentSettingsFor(service_->hostPort(), metadata.hostPort());
  auto runAgent = [&](AgentCopy& agent, const std::vector<std::string>& args) {
    writeTestFile(agent.file("pg_vardell.onconfig"),
                  "[INI-AREA-DE-EXECUCAO]\n[01m]\nuptime\n[FIM-AREA-DE-EXECUCAO]\n");
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-psql-path", "/bin/false"});
    return agent.run(all, {{"SSL_CERT_FILE", certs_->caFile()}, {"CONFIG_FILE", agent.file("pg_vardell.onconfig")}});
  };
  AgentCopy host(settings);
  BinaryRun enrolled = runAgent(host, {"-freq", "01m", "-region", "br", "-email", kOwner});
  ASSERT_NE(enrolled.out.find("[OK] Server associated successfully!\n"), std::string::npos) << enrolled.out;
  std::string sid = fileValue(readTestFile(host.file("pg_vardell.toml")), "server_id_ext");
  ASSERT_EQ(tenantOf(sid), kOwner);

  // The clone: the same files on a machine with the same machine id and host name.
  AgentCopy clone(settings);
  for (const char* name : {"pg_vardell.toml", "pg_vardell.id"}) {
    writeTestFile(clone.file(name), readTestFile(host.file(name)), 0600);
  }
  BinaryRun rereg = runAgent(clone, {"-reregister"});
  ASSERT_EQ(rereg.status, 0) << rereg.out;
  ASSERT_NE(rereg.out.find("[INFO] Register: Re-registration detected (id=" + sid + ")\n"), std::string::npos);
  EXPECT_EQ(fileValue(readTestFile(clone.file("pg_vardell.toml")), "server_id_ext"), sid);
  EXPECT_EQ(tenantOf(sid), kOwner);

  // Another tenant who knows the identifier, and even the new code the
  // clone printed, gets neither the server nor its data.
  size_t at = rereg.out.find(" | Code: ");
  ASSERT_NE(at, std::string::npos) << rereg.out;
  std::string code = rereg.out.substr(at + 9, 8);
  Session other = signedIn(kOther);
  for (const std::string& field : {std::string(""), "&code=" + code}) {
    EXPECT_EQ(claim(other, sid, field).status, field.empty() ? 404 : 303) << field;
    EXPECT_EQ(tenantOf(sid), kOwner);
  }
  for (const char* path : {"", "/payload", "/profile"}) {
    EXPECT_EQ(get(other, "/tvx/server/" + sid + path).status, 404) << path;
  }
  EXPECT_EQ(get(signedIn(kOwner), "/tvx/server/" + sid + "/payload").status, 200);
}

TEST_F(ClaimTest, TheClaimButtonTakesTheCodeOfTheServersRegistration) {
  RegisterResult first = registerHost();
  const std::string& sid = first.server_id_ext;
  ASSERT_EQ(first.short_code.size(), 8u);
  EXPECT_EQ(first.status, "orphan");
  EXPECT_EQ(first.claim_url, "/tvx/server/" + sid + "?code=" + first.short_code);
  // Only the code's digest is kept.
  EXPECT_EQ(db_->query("SELECT claim_code_digest FROM servers"), sha256Hex(first.short_code).value());
  EXPECT_EQ(db_->query("SELECT count(*) FROM information_schema.columns WHERE table_name = 'servers'"
                       " AND column_name = 'short_code'"),
            "0");

  Session owner = signedIn(kOwner);
  // Opened by its identifier alone the page asks for the code; by the claim
  // link it carries it.
  std::string asked = get(owner, "/tvx/server/" + sid).body;
  EXPECT_NE(asked.find("<p><label>Claim code <input type=\"text\" name=\"code\" id=\"claim-code\" required "
                       "maxlength=\"64\" autocomplete=\"off\"></label></p><p id=\"code-hint\">The agent prints the "
                       "claim code when it registers: &quot;[INFO] Register: Server: " + sid +
                       " | Code: &lt;code&gt;&quot;.</p>"),
            std::string::npos)
      << asked;
  std::string given = get(owner, first.claim_url).body;
  EXPECT_NE(given.find("<input type=\"hidden\" name=\"code\" id=\"claim-code\" value=\"" + first.short_code + "\">"),
            std::string::npos)
      << given;

  // A re-registration issues a new code: the old one no longer claims.
  RegisterResult again = registerHost(sid);
  ASSERT_EQ(again.server_id_ext, sid);
  ASSERT_NE(again.short_code, first.short_code);
  std::string lower = again.short_code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string field;
    long status;
    std::string message, tenant;
  };
  const std::vector<Case> cases = {
      {"", 400, "Enter the claim code.", "orphan"},
      {"&code=", 400, "Enter the claim code.", "orphan"},
      {"&code=" + first.short_code, 403, "Wrong claim code.", "orphan"},
      {"&code=ABCDEFGH", 403, "Wrong claim code.", "orphan"},
      // Typed in lower case, with a blank in the middle.
      {"&code=" + lower.substr(0, 4) + "+" + lower.substr(4), 303, "", kOwner},
  };
  for (const Case& c : cases) {
    HttpReply r = claim(owner, sid, c.field);
    EXPECT_EQ(r.status, c.status) << c.field;
    if (!c.message.empty()) {
      EXPECT_NE(r.body.find("<p class=\"msg\" id=\"message\">" + c.message + "</p>"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("id=\"claim-code\""), std::string::npos);
    }
    EXPECT_EQ(tenantOf(sid), c.tenant) << c.field;
  }
  // Claimed, a registration keeps its tenant and says so.
  EXPECT_EQ(registerHost(sid).status, "claimed");
  EXPECT_EQ(tenantOf(sid), kOwner);
}

TEST_F(ClaimTest, WrongCodesAreLimitedPerTenantAndPerAddress) {
  RegisterResult host = registerHost();
  const std::string& sid = host.server_id_ext;
  Session owner = signedIn(kOwner), other = signedIn(kOther);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(claim(owner, sid, "&code=WRONG" + std::to_string(100 + i)).status, 403) << i;
  }
  // Past the limit even the right code is refused, for this tenant and for
  // any other tenant from the same address.
  for (const Session* s : {&owner, &other}) {
    HttpReply r = claim(*s, sid, "&code=" + host.short_code);
    EXPECT_EQ(r.status, 429);
    EXPECT_NE(r.body.find("<p class=\"msg\" id=\"message\">Too many wrong claim codes: try again in 15 minutes.</p>"),
              std::string::npos)
        << r.body;
  }
  EXPECT_EQ(tenantOf(sid), "orphan");
  // The agent's own association, proven by its token, is not limited.
  HttpExchange assoc = httpExchange("POST", service_->url(kAssociatePath),
                                    {{kHeaderAuthorization, kBearerPrefix + host.token_main}},
                                    R"({"email":"owner@example.test"})", 20s);
  EXPECT_EQ(assoc.reply.status, 200) << assoc.reply.body;
  EXPECT_EQ(tenantOf(sid), kOwner);
}

}  // namespace
