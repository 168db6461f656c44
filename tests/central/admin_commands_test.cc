// The operator's subcommands run as the built pg_vardell_central against a
// throw-away database: what `command` and `release` say they did, a
// release that would take agents back refused unless asked for, the tenant
// list and the removal of a tenant, JSON from every listing, and text that
// a host sent shown so that it cannot drive the operator's terminal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/http.h"
#include "central/central_service.h"
#include "central/registered_host.h"
#include "base/text.h"
#include "protocol/messages.h"
#include "protocol/payload_format.h"
#include "protocol/wire.h"

using namespace std::chrono_literals;

namespace {

// Kept in lower case because the removal test types this address in mixed case and expects the
// tool to print and match it in this form.
constexpr const char* kOwner = "owner@example.test";
constexpr const char* kPassword = "a-long-enough-password";

// Each test arranges state through the service's own HTTP paths or the admin binary, then compares
// printed text with what the database holds. Several tests compare whole listings and bare row
// counts, so they need a database that holds only the rows they made themselves.
class AdminCommandsTest : public ServiceTest {
 protected:
  void SetUp() override { startService(); }

  // A host registered under `hostname`, associated with `email` unless "".
  RegisterResult host(const std::string& hostname, const std::string& email) {
    // The fields are filled by position, so a change in the order of RegisterRequest's members
    // silently shifts these values.
    RegisterRequest req{hostname, "10.0.0.1", "Debian", "15", "0123456789abcdef", "m", "", {}};
    HttpExchange reg = httpExchange("POST", service_->url(kRegisterPath), {}, registerRequestJson(req).dump(), 20s);
    auto who = decodeRegisterResult(reg.reply.body);
    EXPECT_TRUE(who) << reg.reply.body;
    // ASSERT macros need a function returning void, so a failed registration is recorded by the
    // EXPECT above and the test goes on with empty identifiers instead of dereferencing an empty
    // result.
    if (!who) return {};
    if (!email.empty()) {
      // The claim is made as the agent would make it, with the server's own main token as bearer.
      // Callers add the tenant first, because the address must already belong to one.
      HttpExchange claimed = httpExchange(
          "POST", service_->url(kAssociatePath),
          {{"Content-Type", "application/json"}, {kHeaderAuthorization, kBearerPrefix + who->token_main}},
          associateRequestJson({email}), 20s);
      EXPECT_EQ(claimed.reply.status, 200) << claimed.reply.body;
    }
    return *who;
  }

  // A subcommand expected to succeed and to say nothing on standard error;
  // its output with every UTC time masked.
  std::string ok(const std::vector<std::string>& args) {
    BinaryRun r = service_->admin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The mask is exactly as long as a real time, 20 characters, so columns after it keep their
    // positions and whole listings can be compared as text.
    static const std::regex kTime("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
    return std::regex_replace(r.out, kTime, "YYYY-MM-DDTHH:MM:SSZ");
  }

  // Results come back as text, which is why counts are compared with strings such as "0" and can
  // be joined to check two at once.
  std::string q(const std::string& sql) { return db_->query(sql); }

};

TEST_F(AdminCommandsTest, CommandAndReleaseSayWhatTheyDidAndAReleaseGoesBackOnlyWhenAskedTo) {
  RegisterResult h = host("db1", "");
  std::string queued = ok({"command", h.server_id_ext, "full"});
  // The identifier is read back from the table, not assumed to be 1. The highest one is the right
  // one because this test has queued a single command so far.
  EXPECT_EQ(queued, "queued full for " + h.server_id_ext + " as command " +
                        q("SELECT max(command_id) FROM commands") +
                        "; it is delivered with the server's next health check\n");

  TempDir pub;
  std::string build = pub.file("pg_vardell");
  writeTestFile(build, "a build of the agent\n", 0755);
  // The size is written out by hand, 20 characters and a newline, so it checks the tool's count
  // independently. Changing the build's text means changing this number too.
  std::string size = "21", digest = *sha256Hex(readTestFile(build));
  std::string dir = service_->releaseDir();
  // The second argument carries its own leading space and brackets, and is empty for the first
  // release, which has no predecessor to name.
  auto published = [&](const std::string& version, const std::string& was) {
    return "published pg_vardell " + version + was + ": " + size + " bytes, sha256 " + digest + ", in " + dir + "\n";
  };
  // The cases are steps of one sequence, each starting from the version the one before left
  // announced, so they cannot be reordered. 1.9.2 to 1.10.0 passes unasked because parts compare
  // as numbers; as text 1.10.0 would sort lower. A pre-release ranks below its final version:
  // 1.10.0-rc1 is refused over 1.10.0, but accepted once 1.9.3 is current, and then rc2 and 1.10.0
  // follow as upgrades.
  struct Case {
    std::vector<std::string> args;
    // 0 is done, 1 is a well-formed request that was refused, and 2 is a command line that does
    // not fit the usage.
    int status;
    std::string out, err, announced;  // announced: the .version file afterwards
  } cases[] = {
      {{"release", build, "1.9.2"}, 0, published("1.9.2", ""), "", "1.9.2\n"},
      {{"release", build, "1.10.0"}, 0, published("1.10.0", " (was 1.9.2)"), "", "1.10.0\n"},
      {{"release", build, "1.10.0"}, 0, published("1.10.0", " (was 1.10.0)"), "", "1.10.0\n"},
      {{"release", build, "1.9.3"},
       1,
       "",
       "pg_vardell_central: release: 1.9.3 is lower than the current release 1.10.0: pass --allow-downgrade "
       "to publish it all the same\n",
       "1.10.0\n"},
      {{"release", build, "1.10.0-rc1"},
       1,
       "",
       "pg_vardell_central: release: 1.10.0-rc1 is lower than the current release 1.10.0: pass "
       "--allow-downgrade to publish it all the same\n",
       "1.10.0\n"},
      {{"release", "--allow-downgrade", build, "1.9.3"}, 0, published("1.9.3", " (was 1.10.0)"), "", "1.9.3\n"},
      {{"release", build, "1.10.0-rc1"}, 0, published("1.10.0-rc1", " (was 1.9.3)"), "", "1.10.0-rc1\n"},
      {{"release", build, "1.10.0-rc2"}, 0, published("1.10.0-rc2", " (was 1.10.0-rc1)"), "", "1.10.0-rc2\n"},
      {{"release", build, "1.10.0"}, 0, published("1.10.0", " (was 1.10.0-rc2)"), "", "1.10.0\n"},
      {{"command", h.server_id_ext, "full", "--allow-downgrade"}, 2, "", "usage", "1.10.0\n"},
  };
  for (const Case& c : cases) {
    BinaryRun r = service_->admin(c.args);
    std::string what = c.args.back();
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    // "usage" is a marker and not the expected text: only the start of the usage message is
    // compared, so new subcommands do not break this case.
    if (c.err == "usage") EXPECT_TRUE(r.err.starts_with("usage: pg_vardell_central")) << what << ": " << r.err;
    else EXPECT_EQ(r.err, c.err) << what;
    // Read after refusals as well, to show that a refused release leaves the announced version as
    // it was.
    EXPECT_EQ(readTestFile(dir + "/pg_vardell.version"), c.announced) << what;
  }
}

TEST_F(AdminCommandsTest, TenantListAndRemovalTakeTheTenantsServersOutOfService) {
  // This tenant gets its password on standard input and the next one gets none, which is what the
  // PASSWORD column tells apart.
  ASSERT_EQ(adminWithInput(*service_, {"tenant", "add", kOwner}, kPassword).status, 0);
  ASSERT_EQ(service_->admin({"tenant", "add", "idle@example.test"}).status, 0);
  RegisterResult mine = host("db1", kOwner), other = host("db2", "idle@example.test");
  ASSERT_EQ(service_->admin({"token", "add", kOwner, "grafana"}).status, 0);
  // One session is still valid and the other ran out an hour ago. The listing and the removal
  // message count only the valid one, while the removal must delete both rows.
  q(std::string("INSERT INTO tenant_sessions (tenant_email, session_digest, csrf_token, expires_at) VALUES") +
    " ('" + kOwner + "', 'd1', 'c1', now() + interval '1 hour'), ('" + kOwner +
    "', 'd2', 'c2', now() - interval '1 hour')");

  EXPECT_EQ(ok({"tenant", "list"}),
            "TENANT                           CREATED               SERVERS  API TOKENS  SESSIONS  PASSWORD\n"
            "idle@example.test                YYYY-MM-DDTHH:MM:SSZ  1        0           0         no\n"
            "owner@example.test               YYYY-MM-DDTHH:MM:SSZ  1        1           1         yes\n");

  EXPECT_EQ(ok({"tenant", "remove", "Owner@Example.test"}),
            "removed tenant owner@example.test: 1 server out of service (tokens revoked, deleted with their data "
            "after 7 days), 1 API token and 1 page session ended\n");
  EXPECT_EQ(q("SELECT count(*) FROM tenants WHERE email = 'owner@example.test'"), "0");
  // Two counts joined as text: "00" means that both tables are empty, the expired session
  // included.
  EXPECT_EQ(q("SELECT count(*) FROM tenant_sessions") + q("SELECT count(*) FROM api_tokens"), "00");
  // The server's row outlives its tenant, since its data is deleted only later. "-true" reads as
  // no tenant and a removal time set.
  EXPECT_EQ(q("SELECT coalesce(tenant_email, '-') || (removed_at IS NOT NULL) FROM servers WHERE server_id = '" +
              mine.server_id_ext + "'"),
            "-true");
  // Its agent is turned away; the other tenant's is not.
  std::string text = formatHeaderLine("060526140327", "313249", "abcdef012345") + "CPU_USAGE|1|0.012\n" +
                     formatFooterLine({"03M", "060526140339", "313249", "abcdef012345", 1, 1, 0, 0.5, 0, 0.012});
  // The request is complete, with a body sealed under the service's passphrase and the size of the
  // text before sealing, so that the token is what gets it refused.
  HttpExchange refused = httpExchange("POST", service_->url(kIngestPath),
                                      {{kHeaderAuthorization, kBearerPrefix + mine.token_main},
                                       {kHeaderEncrypted, kEnvelopeLabel},
                                       {kHeaderOriginalSize, std::to_string(text.size())}},
                                      *sealEnvelope(text, *envelopeKey(kCentralPassphrase)), 20s);
  EXPECT_EQ(refused.reply.status, 401);
  // The body is checked too, because a 401 alone would not tell a revoked token from one the
  // service does not know.
  EXPECT_EQ(refused.reply.body, R"({"error":"revoked token"})");
  uploadPayload(*service_, other.token_main, text);
  EXPECT_EQ(ok({"tenant", "list"}),
            "TENANT                           CREATED               SERVERS  API TOKENS  SESSIONS  PASSWORD\n"
            "idle@example.test                YYYY-MM-DDTHH:MM:SSZ  1        0           0         no\n");
  std::string servers = ok({"servers"});
  // "removed" stands in the tenant column, where an unclaimed server shows "orphan".
  EXPECT_NE(servers.find(padRight(mine.server_id_ext, 18) + " db1                      br     removed "),
            std::string::npos)
      << servers;

  // A repeated removal is an error with status 1, not a silent success, and the message gives the
  // address in lower case.
  BinaryRun again = service_->admin({"tenant", "remove", kOwner});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "pg_vardell_central: tenant remove: no tenant owner@example.test\n");
}

TEST_F(AdminCommandsTest, EveryListingPrintsJsonAndOnlyListingsTakeTheFlag) {
  ASSERT_EQ(service_->admin({"tenant", "add", kOwner}).status, 0);
  RegisterResult h = host("db1", kOwner);
  ASSERT_EQ(service_->admin({"token", "add", kOwner, "grafana"}).status, 0);
  ASSERT_EQ(service_->admin({"command", h.server_id_ext, "profile"}).status, 0);
  std::string command_id = q("SELECT max(command_id) FROM commands");
  // A default-constructed value is JSON null. Objects are compared whole, so a key expected as
  // null must be present in the output; leaving it out fails.
  nlohmann::json null;
  struct Case {
    std::vector<std::string> args;
    // A braced list of pairs that each start with a string becomes a JSON object. Types count in
    // the comparison: a command's id is expected as a string, the tenant's counts as numbers.
    nlohmann::json first;  // the first object, its times left out
    std::vector<std::string> times;
  } cases[] = {
      {{"servers", "--json"},
       {{"server_id", h.server_id_ext}, {"host", "db1"}, {"region", "br"}, {"tenant", kOwner}, {"last_payload", null}},
       {}},
      {{"commands", "--json", h.server_id_ext},
       {{"id", command_id},
        {"command", "profile"},
        {"state", "queued"},
        {"delivered", null},
        {"answered", null},
        {"expired", null},
        {"note", ""}},
       {"queued"}},
      {{"token", "list", kOwner, "--json"}, {{"name", "grafana"}, {"revoked", null}}, {"created"}},
      {{"tenant", "list", "--json"},
       {{"email", kOwner}, {"servers", 1}, {"api_tokens", 1}, {"sessions", 0}, {"password", false}},
       {"created"}},
  };
  for (const Case& c : cases) {
    BinaryRun r = service_->admin(c.args);
    ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    // Checked before parsing because parse throws on malformed text, which would hide the output
    // that caused it.
    ASSERT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    nlohmann::json all = nlohmann::json::parse(r.out);
    // The setup made one server, one command, one token and one tenant, so every listing has
    // exactly one entry.
    ASSERT_TRUE(all.is_array() && all.size() == 1) << r.out;
    nlohmann::json first = all[0];
    for (const std::string& t : c.times) {
      // Times differ from run to run, so only their shape is checked before the key is dropped. A
      // missing key yields "" and fails the match.
      EXPECT_TRUE(std::regex_match(first.value(t, ""), std::regex("[0-9-]{10}T[0-9:]{8}Z"))) << r.out;
      first.erase(t);
    }
    EXPECT_EQ(first, c.first) << c.args[0];
  }
  // The catalogue, which needs no settings.
  BinaryRun catalogue = runCentral({"metrics", "--json"});
  ASSERT_EQ(catalogue.status, 0) << catalogue.err;
  ASSERT_TRUE(nlohmann::json::accept(catalogue.out));
  nlohmann::json metrics = nlohmann::json::parse(catalogue.out);
  auto cpu = std::find_if(metrics.begin(), metrics.end(), [](const nlohmann::json& m) { return m["name"] == "cpu_usage"; });
  // Must stop the test here, since the next check dereferences the iterator.
  ASSERT_NE(cpu, metrics.end());
  EXPECT_EQ(*cpu, nlohmann::json::parse(R"({"name":"cpu_usage","block":"CPU_USAGE","family":"CPU and load",
      "frequency":"03m","source":"operating system","help":"User CPU share as top shows it",
      "fields":[{"name":"user_ratio","kind":"gauge","unit":"ratio"}]})"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"command", h.server_id_ext, "full", "--json"}, {"tenant", "remove", kOwner, "--json"}, {"init-db", "--json"}}) {
    BinaryRun r = service_->admin(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.err.starts_with("usage: pg_vardell_central")) << r.err;
  }
  // One tenant and one command, joined as text, not eleven: the rejected command lines neither
  // queued a second command nor removed the tenant.
  EXPECT_EQ(q("SELECT count(*) FROM tenants") + q("SELECT count(*) FROM commands"), "11");
}

TEST_F(AdminCommandsTest, TextAHostSentCannotDriveTheTerminalOrForgeARow) {
  // Clears the screen, homes the cursor, ends the line and writes a row of
  // its own; a tab, DEL, a C1 control and a backslash beside them; the é
  // and the ✓ are shown as they are.
  std::string hostile = std::string("\x1b[2J\x1b[Hé\tok\x7f") + "\xc2\x9b" + "\\✓\nsrvBforged  evil";
  RegisterResult h = host(hostile, "");
  // Each control character becomes \x and two hex digits, and a backslash is doubled so that a
  // host cannot send text that looks like an escape. The two bytes c2 9b are one character,
  // U+009B, and give the single \x9b. The newline turns into \x0a, which keeps the forged row
  // inside the real one.
  std::string shown = "\\x1b[2J\\x1b[Hé\\x09ok\\x7f\\x9b\\\\✓\\x0asrvBforged  evil";
  // The whole output is compared, so an extra line would fail. The name is longer than its column
  // and pushes the rest to the right instead of being cut.
  EXPECT_EQ(ok({"servers"}),
            "SERVER             HOST                     REGION TENANT                           LAST PAYLOAD\n" +
                padRight(h.server_id_ext, 18) + " " + shown +
                " br     orphan                           -\n");
  // JSON keeps the text itself, escaped as JSON escapes it.
  BinaryRun json = service_->admin({"servers", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(json.out).at(0).at("host"), hostile);
  // An identifier typed by the operator is shown the same way in an error.
  BinaryRun unknown = service_->admin({"commands", "srv\x1b[2J"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "pg_vardell_central: commands: no server srv\\x1b[2J\n");
}

}  // namespace
