// The operator's alert and notify subcommands: what they print, as text
// and as JSON, and the messages that refuse a rule, a silence or a target,
// with nothing stored.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "central/central_service.h"
#include "central/registered_host.h"

namespace {

// One test database is carried through three stages: a table of commands run in order, the two
// listings of what those commands stored, and a webhook added after the configuration is changed.
// The order matters, since later cases and the listings rely on rule 1, the new threshold and the
// first e-mail target.
TEST(AlertCommandsTest, RulesSilencesAndTargetsAsTheOperatorSeesThem) {
  if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  TestDatabase db;
  TestCertificates certs;
  CentralService service(db, certs);
  // OpenSSL takes its trusted certificates from this variable, so the test's own authority is
  // named before the host registers.
  ScopedEnv ca("SSL_CERT_FILE", certs.caFile());
  ASSERT_EQ(service.admin({"tenant", "add", "t@example.com"}).status, 0);
  ASSERT_EQ(service.admin({"tenant", "add", "other@example.com"}).status, 0);
  auto host = registerHost(service, "UTC");
  ASSERT_TRUE(host);
  db.query("UPDATE servers SET tenant_email = 't@example.com' WHERE server_id = '" + host->server_id + "'");

  // Both output streams are compared in full, so an accepted command must leave stderr empty and a
  // refused one must print nothing on stdout.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string p = "pg_vardell_central: ";
  const Case cases[] = {
      {{"alert", "add", "t@example.com", "--metric", "connection_count", "--field", "active", "--label",
        "database=app", "--op", ">", "--value", "10", "--for", "5m", "--severity", "warning", "--server",
        host->server_id},
       0, "added rule 1\n", ""},
      {{"alert", "add", "t@example.com", "--metric", "nope", "--field", "x", "--op", ">", "--value", "1"},
       1, "", p + "alert add: no metric named \"nope\"\n"},
      {{"alert", "add", "t@example.com", "--metric", "connection_count", "--field", "active", "--op", ">", "--value",
        "1", "--server", host->server_id, "--tag", "env:prod"},
       1, "",
       p + "alert add: a rule is scoped to a server or to a tag, not both (server \"" + host->server_id +
           "\", tag \"env:prod\")\n"},
      {{"alert", "add", "t@example.com", "--metric", "connection_count", "--field", "active", "--op", ">", "--value",
        "1", "--tag", "env prod"},
       1, "", p + "alert add: tag \"env prod\" is not 1 to 32 of a-z, 0-9 and . _ - : = /\n"},
      {{"alert", "add", "t@example.com", "--metric", "connection_count", "--field", "active", "--op", ">"},
       1, "", p + "alert add: --value is required\n"},
      {{"alert", "add", "t@example.com", "--metric", "connection_count", "--field", "active", "--op", ">", "--value",
        "1", "--colour", "red"},
       1, "", p + "alert add: unknown option \"--colour\"\n"},
      {{"alert", "add", "other@example.com", "--metric", "connection_count", "--field", "active", "--op", ">",
        "--value", "1", "--server", host->server_id},
       1, "", p + "alert add: other@example.com holds no server " + host->server_id + "\n"},
      {{"alert", "add", "nobody@example.com", "--metric", "connection_count", "--field", "active", "--op", ">",
        "--value", "1"},
       1, "", p + "alert add: no tenant nobody@example.com\n"},
      {{"alert", "remove", "other@example.com", "1"}, 1, "", p + "alert remove: other@example.com has no rule \"1\"\n"},
      {{"alert", "silence", "t@example.com", "--server", host->server_id, "--for", "forever", "--comment", "x"},
       1, "", p + "alert silence: duration \"forever\" is not one such as 30s, 5m, 2h or 1d\n"},
      {{"alert", "silence", "other@example.com", "--server", host->server_id, "--for", "2h", "--comment", "x"},
       1, "", p + "alert silence: other@example.com holds no server " + host->server_id + "\n"},
      {{"alert", "threshold", "t@example.com", "FilesystemFull", "--value", "0.95"}, 0,
       "FilesystemFull: > 0.95 for 0s\n", ""},
      {{"alert", "threshold", "t@example.com", "DiskOnFire", "--value", "1"}, 1, "",
       p + "alert threshold: no built-in rule named \"DiskOnFire\"\n"},
      {{"notify", "add", "t@example.com", "webhook", "http://127.0.0.1:9/hook"}, 1, "",
       p + "notify add: \"http://127.0.0.1:9/hook\" is not an https URL\n"},
      {{"notify", "add", "t@example.com", "webhook", "https://127.0.0.1:9/hook"}, 1, "",
       p + "notify add: 127.0.0.1 is a loopback, link-local or private address (notify_allow_private is no)\n"},
      {{"notify", "add", "t@example.com", "webhook", "https://[fe80::1]/hook"}, 1, "",
       p + "notify add: fe80::1 is a loopback, link-local or private address (notify_allow_private is no)\n"},
      {{"notify", "add", "t@example.com", "email", "oncall at example.com"}, 1, "",
       p + "notify add: \"oncall at example.com\" is not an e-mail address\n"},
      {{"notify", "add", "t@example.com", "email", "oncall@example.com"}, 0, "added email 1\n", ""},
      {{"notify", "add", "t@example.com", "email", "oncall@example.com"}, 1, "",
       p + "notify add: t@example.com has this email already\n"},
      {{"notify", "remove", "other@example.com", "1"}, 1, "", p + "notify remove: other@example.com has no target \"1\"\n"},
  };
  for (const Case& c : cases) {
    BinaryRun r = service.admin(c.args);
    // Names the case in a failure by its first two words and its last argument, for example "alert
    // add red" for the unknown option. Each case therefore needs at least two arguments.
    std::string what = c.args[0] + " " + c.args[1] + " " + c.args.back();
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
  // Nothing refused was stored.
  EXPECT_EQ(db.query("SELECT count(*) FROM alert_rules"), "1");
  // The silence with a bad duration and the one for another tenant's server must both have left no
  // row.
  EXPECT_EQ(db.query("SELECT count(*) FROM alert_silences"), "0");
  // Only the first e-mail target counts; its duplicate and the three webhook addresses were
  // refused.
  EXPECT_EQ(db.query("SELECT count(*) FROM notify_targets"), "1");

  BinaryRun list = service.admin({"alert", "list", "t@example.com"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("BUILT-IN             THRESHOLD        FOR    SEVERITY  MEANING\n"
                          "ServerStopped        > 3              0s     critical  No payload for 3 times the server's "
                          "shortest collection frequency\n"),
            std::string::npos)
      << list.out;
  // The threshold column shows the 0.95 this tenant set in the table above, while the wording of
  // the meaning stays as it is for the built-in rule.
  EXPECT_NE(list.out.find("FilesystemFull       > 0.95           0s     critical  A file system more than 90 % full\n"),
            std::string::npos)
      << list.out;
  // The server column is 19 characters wide, so an id of 17 is followed by two spaces. The
  // subtraction is unsigned: an id longer than 19 would wrap round to a huge count and make the
  // string constructor throw.
  EXPECT_NE(list.out.find("1      connection_count.active              database=app             > 10             5m "
                          "    warning   " + host->server_id + std::string(19 - host->server_id.size(), ' ') + "-\n"),
            std::string::npos)
      << list.out;

  BinaryRun targets = service.admin({"notify", "list", "t@example.com"});
  ASSERT_EQ(targets.status, 0);
  // The row is checked from both ends because the creation time between them differs on each run.
  EXPECT_TRUE(targets.out.starts_with("ID     KIND     CREATED               TARGET\n1      email    ")) << targets.out;
  EXPECT_TRUE(targets.out.ends_with(" oncall@example.com\n")) << targets.out;

  // A webhook's secret is printed once and kept sealed, never as itself.
  writeTestFile(service.config(), readTestFile(service.config()) + "notify_allow_private = yes\n", 0600);
  // The table had this same URL refused for not being https. With notify_allow_private on, plain
  // http to a loopback address is accepted, and the next command already goes by the changed file.
  BinaryRun hook = service.admin({"notify", "add", "t@example.com", "webhook", "http://127.0.0.1:9/hook"});
  ASSERT_EQ(hook.status, 0) << hook.err;
  // The id is 3 although only one target was stored before: ids can have gaps after a refused
  // command, so they must not be read as a count.
  ASSERT_TRUE(hook.out.starts_with("added webhook 3\nsecret: ")) << hook.out;
  // Adding 8 skips the label "secret: " itself; the 43 characters after it are the secret.
  std::string secret = hook.out.substr(hook.out.find("secret: ") + 8, 43);
  // The column holds bytes, so the secret is converted to bytes before the search. position gives
  // 0 when nothing is found, and a count of "0" means no row contains the secret in the clear.
  EXPECT_EQ(db.query("SELECT count(*) FROM notify_targets WHERE position(convert_to('" + secret +
                     "', 'UTF8') in secret_sealed) > 0"),
            "0");
  EXPECT_EQ(service.admin({"notify", "list", "t@example.com"}).out.find(secret), std::string::npos);
}

// Stores two rules, a silence, a target and a firing alert, then reads them back as text and as
// JSON. The two forms differ on purpose: text escapes control characters and shows a dash for an
// absent value, while JSON gives back the exact comment and null.
TEST(AlertCommandsTest, ListingsAsJsonAndTheirTextEscaped) {
  if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  TestDatabase db;
  TestCertificates certs;
  CentralService service(db, certs);
  ScopedEnv ca("SSL_CERT_FILE", certs.caFile());
  ASSERT_EQ(service.admin({"tenant", "add", "t@example.com"}).status, 0);
  auto host = registerHost(service, "UTC");
  ASSERT_TRUE(host);
  const std::string sid = host->server_id;
  db.query("UPDATE servers SET tenant_email = 't@example.com' WHERE server_id = '" + sid + "'");
  // Without --for, --server or --tag the rule gets a duration of 0s and applies to all servers, as
  // both listings below expect.
  ASSERT_EQ(service.admin({"alert", "add", "t@example.com", "--metric", "connection_count", "--field", "active", "--op",
                           ">=", "--value", "2.5", "--severity", "info"})
                .status,
            0);
  // The tag is given in mixed case, and the listings below expect "env:prod": tags are folded to
  // lower case, not refused for their capitals.
  ASSERT_EQ(service.admin({"alert", "add", "t@example.com", "--metric", "pg_connections", "--field", "sessions", "--op",
                           ">", "--value", "40", "--for", "5m", "--tag", "Env:Prod"})
                .status,
            0);
  // A comment that would clear the screen and start a row of its own.
  const std::string hostile = "\x1b[2Jup\ngrade\\";
  // The silence is accepted with its control characters. Making them harmless is left to the
  // listing, which is why the JSON case can expect the same string back.
  ASSERT_EQ(service.admin({"alert", "silence", "t@example.com", "--server", sid, "--for", "2h", "--comment", hostile})
                .status,
            0);
  ASSERT_EQ(service.admin({"notify", "add", "t@example.com", "email", "oncall@example.com"}).status, 0);
  // The firing alert is written straight into the table, so the "alerts" listing has a row without
  // waiting for a rule to be evaluated.
  db.query("INSERT INTO alert_state (server_id, alert_key, tenant_email, alertname, severity, labels, state,"
           " active_since, firing_since, value) VALUES ('" + sid + "', 'k', 't@example.com', 'BlockedSessions',"
           " 'warning', '{}', 'firing', now(), now(), 12)");

  BinaryRun text = service.admin({"alert", "list", "t@example.com"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  // Control characters become a backslash, x and two hex digits, and a backslash is doubled so
  // that the two cannot be confused. Here ESC turns into \x1b, the newline into \x0a and the final
  // backslash into two, which keeps the comment on one row.
  EXPECT_NE(text.out.find("operator     \\x1b[2Jup\\x0agrade\\\\\n"), std::string::npos) << text.out;
  // An unscoped rule shows "all" as its server, whereas one scoped by tag shows a dash there and
  // its tag in the last column.
  EXPECT_NE(text.out.find("\n\nRULE   SERIES                               LABELS                   THRESHOLD        FOR"
                          "    SEVERITY  SERVER             TAG\n"
                          "1      connection_count.active              -                        >= 2.5"
                          "           0s     info      all                -\n"
                          "2      pg_connections.sessions              -                        > 40"
                          "             5m     warning   -                  env:prod\n"),
            std::string::npos)
      << text.out;

  // Checks only the shape of a UTC time, ten digits or hyphens, a T, eight digits or colons and a
  // Z, not that the date exists.
  const std::regex when("[0-9-]{10}T[0-9:]{8}Z");
  // Each listing's JSON, the first object of `key` ("" for a top array),
  // its times checked and left out.
  struct Case {
    std::vector<std::string> args;
    std::string key;
    nlohmann::json first;
    std::vector<std::string> times;
  } cases[] = {
      {{"alert", "list", "t@example.com", "--json"}, "builtin",
       {{"name", "ServerStopped"}, {"threshold", "> 3"}, {"for", "0s"}, {"severity", "critical"},
        {"meaning", "No payload for 3 times the server's shortest collection frequency"}},
       {}},
      {{"alert", "list", "t@example.com", "--json"}, "rules",
       {{"id", "1"}, {"series", "connection_count.active"}, {"labels", nullptr}, {"threshold", ">= 2.5"}, {"for", "0s"},
        {"severity", "info"}, {"server", "all"}, {"tag", nullptr}},
       {}},
      {{"alert", "list", "t@example.com", "--json"}, "alerts",
       {{"state", "firing"}, {"alert", "BlockedSessions"}, {"server_id", sid}, {"severity", "warning"}, {"value", 12}},
       {"since"}},
      {{"alert", "list", "t@example.com", "--json"}, "silences",
       {{"id", "1"}, {"server_id", sid}, {"by", "operator"}, {"comment", hostile}},
       {"from", "until"}},
      {{"notify", "list", "t@example.com", "--json"}, "",
       {{"id", "1"}, {"kind", "email"}, {"target", "oncall@example.com"}},
       {"created"}},
  };
  for (const Case& c : cases) {
    BinaryRun r = service.admin(c.args);
    ASSERT_EQ(r.status, 0) << c.key << ": " << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    ASSERT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    nlohmann::json all = nlohmann::json::parse(r.out);
    // A missing key yields null, which the next assertion reports together with the whole output.
    nlohmann::json list = c.key.empty() ? all : all.value(c.key, nlohmann::json());
    ASSERT_TRUE(list.is_array() && !list.empty()) << r.out;
    nlohmann::json first = list[0];
    for (const std::string& t : c.times) {
      // A missing time reads as an empty string and fails the match, so leaving one out is caught
      // before the member is erased.
      EXPECT_TRUE(std::regex_match(first.value(t, ""), when)) << r.out;
      first.erase(t);
    }
    // The whole object is compared, so a member added to a listing fails here until it is added to
    // the table too. Ids are strings, while an alert's value is a number.
    EXPECT_EQ(first, c.first) << c.key;
    if (c.key == "rules") {
      ASSERT_EQ(list.size(), 2u) << r.out;
      EXPECT_EQ(list[1], nlohmann::json({{"id", "2"}, {"series", "pg_connections.sessions"}, {"labels", nullptr},
                                         {"threshold", "> 40"}, {"for", "5m"}, {"severity", "warning"},
                                         {"server", nullptr}, {"tag", "env:prod"}}));
    }
  }
  // Only the listings take --json.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"alert", "remove", "t@example.com", "1", "--json"}, {"notify", "remove", "t@example.com", "1", "--json"}}) {
    BinaryRun r = service.admin(args);
    // Status 2 marks a command line that was not understood; the refusals in the other test, where
    // the arguments could be read, end with 1.
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.err.starts_with("usage: pg_vardell_central")) << r.err;
  }
  // The two counts are joined as text, not added: "2" rules and "1" target give "21", which shows
  // that neither refused removal deleted anything.
  EXPECT_EQ(db.query("SELECT count(*) FROM alert_rules") + db.query("SELECT count(*) FROM notify_targets"), "21");
}

}  // namespace
