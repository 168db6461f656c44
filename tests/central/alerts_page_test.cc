// The alerts page of a signed-in tenant over TLS: a rule added with its
// form (and a wrong one refused with the message that names what is wrong),
// the alert it raises listed with a link to its server and shown on the
// server's page and the fleet's, a silence set with
// its form; a form without the session's token changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "central/alert_receivers.h"
#include "central/central_service.h"
#include "central/registered_host.h"
#include "protocol/payload_format.h"

using namespace std::chrono_literals;

namespace {

// What a test checks of one HTTP answer. A default Reply means that curl printed nothing usable,
// so a test expecting a real status then fails on 0 instead of crashing.
struct Reply {
  int status = 0;
  // `set_cookie` holds just the session cookie's name=value pair, without its attributes, so it
  // can be sent back as it is in a Cookie header.
  std::string location, set_cookie, body;
};

// One request with curl against the test CA; `form` fields are URL-encoded.
Reply curlPage(const TestCertificates& certs, const std::string& url, const std::string& cookie,
               const std::vector<std::string>& form = {}) {
  // With -i the headers come before the body in the output, where the parsing below needs them.
  // Redirects are not followed, so a 303 is seen as a 303 and its Location can be checked.
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--cacert", certs.caFile(), "-H", "Cookie: " + cookie};
  // Any --data-urlencode field turns the request into a POST, and an empty `form` leaves it a GET.
  // Only what follows the first '=' is encoded, so "op=>" goes out as op=%3E and the '@' in an
  // address stays part of the value.
  for (const std::string& f : form) argv.insert(argv.end(), {"--data-urlencode", f});
  argv.push_back(url);
  auto out = runProgram(argv);
  Reply r;
  if (!out) return r;
  // The first blank line ends the headers. Without one, the body is empty and the whole output is
  // searched for headers.
  size_t end = out->find("\r\n\r\n");
  r.body = end == std::string::npos ? "" : out->substr(end + 4);
  for (const std::string& line : splitString(out->substr(0, end), "\r\n")) {
    // For "HTTP/1.1 303 See Other" the first space is at 8, so the three characters from 9 on give
    // 303.
    if (line.starts_with("HTTP/")) r.status = std::stoi(line.substr(line.find(' ') + 1, 3));
    // Header names may come in either case, so they are matched on a lower-cased copy. The values
    // are cut from the original line, because the cookie's value must keep its case.
    std::string lower = toLower(line);
    if (lower.starts_with("location: ")) r.location = trimSpace(line.substr(10));
    if (lower.starts_with("set-cookie: __host-vardell-session=")) {
      // 12 is the length of "set-cookie: ", and the count stops just before the first ';', which
      // drops Path, Secure and the like.
      r.set_cookie = line.substr(12, line.find(';') - 12);
    }
  }
  return r;
}

// The text between the first `open` and the next `close` after it. A missing `open` gives "", and
// a missing `close` gives everything to the end, so a caller that needs a value checks its size.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  size_t at = text.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return text.substr(at, text.find(close, at) - at);
}

// The steps build on one another: the session and token from the start serve every later form, the
// accepted rules raise the alert, and the tag set at the end brings in the second rule.
TEST(AlertsPageTest, RulesAndSilencesByFormAndTheAlertListed) {
  if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  TestDatabase db;
  TestCertificates certs;
  // The waits below give up after 20 seconds, so the rounds that judge the rules must come in
  // quick succession.
  CentralService service(db, certs, "alert_eval_s = 1\n");
  // curlPage names the CA itself. This covers code that relies on OpenSSL's default trust file.
  ScopedEnv ca("SSL_CERT_FILE", certs.caFile());
  BinaryRun added = adminWithInput(service, {"tenant", "add", "page@tenant.test"}, "a long enough password");
  ASSERT_EQ(added.status, 0) << added.err;
  auto host = registerHost(service, "UTC");
  ASSERT_TRUE(host);
  // The server is given to the tenant directly in the database. The address must be the one signed
  // in with below, or the tenant's pages would have no such server to show.
  db.query("UPDATE servers SET tenant_email = 'page@tenant.test' WHERE server_id = '" + host->server_id + "'");

  // There is no session yet, so the sign-in form is vouched for by the same token in a cookie and
  // in the csrf field. The test picks the value itself; what counts is that the two agree.
  Reply signed_in = curlPage(certs, service.url("/tvx/signin"), "__Host-vardell-signin=form-token",
                             {"csrf=form-token", "email=page@tenant.test", "password=a long enough password"});
  ASSERT_EQ(signed_in.status, 303);
  ASSERT_FALSE(signed_in.set_cookie.empty());
  const std::string cookie = signed_in.set_cookie;
  Reply empty = curlPage(certs, service.url("/tvx/alerts"), cookie);
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("<p id=\"no-alerts\">No alert is firing or pending.</p>"), std::string::npos);
  // This rule is listed before any form has added one, and it is not a row of alert_rules, as the
  // count of 2 further down shows.
  EXPECT_NE(empty.body.find("<td>ServerStopped</td><td>No payload for 3 times the server&#39;s shortest collection "
                            "frequency</td><td>&gt; 3</td><td>0s</td><td>critical</td>"),
            std::string::npos)
      << empty.body;
  std::string csrf = between(empty.body, "name=\"csrf\" value=\"", "\"");
  // An assertion that stops the test, because `between` gives "" when the field is missing and
  // every form below would then be refused for its token rather than for the fault it is meant to
  // show.
  ASSERT_EQ(csrf.size(), 43u);
  // Every page's header leads to the fleet, the alerts and the claim page.
  EXPECT_NE(empty.body.find("<header><strong>pg_vardell central</strong><a href=\"/tvx/fleet\">Fleet</a>"
                            "<a href=\"/tvx/alerts\">Alerts</a><a href=\"/tvx/claim\">Claim a server</a>"
                            "<span id=\"tenant\">page@tenant.test</span><form method=\"post\" action=\"/tvx/signout\">"
                            "<input type=\"hidden\" name=\"csrf\" value=\"" + csrf + "\">"),
            std::string::npos)
      << empty.body;

  // One form to post and the answer it must get. `message` is compared as it stands in the HTML,
  // with quotes as &quot;, and an empty one leaves the body unchecked.
  struct Case {
    std::vector<std::string> form;
    int status;
    std::string message;  // "" for a redirect back to the page
  };
  const std::string sid = host->server_id;
  // The order matters at the end: the two accepted forms come last, and the tag-scoped one, being
  // the second, is looked up there as rule_id 2.
  const Case cases[] = {
      {{"metric=pg_connections", "field=sessions", "op=>", "value=5", "for=0"}, 403, ""},  // no token
      {{"csrf=" + csrf, "metric=pg_conections", "field=sessions", "op=>", "value=5"}, 400,
       "no metric named &quot;pg_conections&quot;"},
      {{"csrf=" + csrf, "metric=pg_connections", "field=sessions", "op=>", "value=5", "for=soon"}, 400,
       "duration &quot;soon&quot; is not one such as 30s, 5m, 2h or 1d"},
      {{"csrf=" + csrf, "metric=pg_connections", "field=sessions", "op=>", "value=5", "server=" + sid, "tag=env:prod"},
       400, "a rule is scoped to a server or to a tag, not both (server &quot;" + sid + "&quot;, tag &quot;env:prod&quot;)"},
      {{"csrf=" + csrf, "metric=pg_connections", "field=sessions", "op=>", "value=5", "tag=env!"}, 400,
       "tag &quot;env!&quot; is not 1 to 32 of a-z, 0-9 and . _ - : = /"},
      {{"csrf=" + csrf, "metric=pg_connections", "field=sessions", "op=>", "value=5", "for=0", "severity=critical"},
       303, ""},
      // Scoped to a tag the server does not carry: it never judges it.
      {{"csrf=" + csrf, "metric=pg_connections", "field=sessions", "op=>", "value=1", "tag=Env:Prod"}, 303, ""},
  };
  for (const Case& c : cases) {
    Reply r = curlPage(certs, service.url("/tvx/alerts/rule"), cookie, c.form);
    // The last field of the form tells in a failure's output which case it was.
    EXPECT_EQ(r.status, c.status) << c.form.back();
    if (c.status == 303) {
      EXPECT_EQ(r.location, "/tvx/alerts");
    }
    if (!c.message.empty()) {
      EXPECT_EQ(between(r.body, "<p class=\"msg\" id=\"message\">", "</p>"), c.message);
    }
  }
  // Seven forms were posted and two accepted, so the five refused ones left no row behind.
  EXPECT_EQ(db.query("SELECT count(*) FROM alert_rules"), "2");
  Reply listed = curlPage(certs, service.url("/tvx/alerts"), cookie);
  // The tag was posted as Env:Prod and comes back in lower case, in the listed rule's own form.
  EXPECT_NE(listed.body.find("<input name=\"server\" size=\"16\" placeholder=\"every server\" aria-label=\"server\" "
                             "value=\"\"><input name=\"tag\" size=\"10\" placeholder=\"or a tag\" aria-label=\"tag\" "
                             "value=\"env:prod\">"),
            std::string::npos)
      << listed.body;

  // 9 sessions exceed the first rule's 5, and its "for" of 0 lets the alert fire without a pending
  // time. They exceed the second rule's 1 as well, but the server lacks that rule's tag, so only
  // one alert may appear.
  uploadPayload(service, host->token,
                formatHeaderLine("060526140327", "313249", "abcdef012345") + "CONNECTIONS|9/100|0.001\n" +
                    formatFooterLine({"03M", "060526140327", "313249", "abcdef012345", 1, 1, 0, 0.1, 0, 0.001}));
  // The queries that follow read alert_state without a filter and expect a single row, so the test
  // cannot go on before the alert is there.
  ASSERT_TRUE(waitUntil([&] { return db.query("SELECT count(*) FROM alert_state WHERE state = 'firing'") == "1"; },
                        20s));
  // The alert links to its server's page over the hour either side of its
  // start, and that page shows it at the top, since when it fires.
  const long long started = std::stoll(db.query("SELECT floor(extract(epoch FROM active_since))::bigint FROM alert_state"));
  const std::string fired_at =
      db.query("SELECT to_char(firing_since AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM alert_state");
  // For a start at 10000 this gives from=6400 and to=13600. The ampersand is written &amp; because
  // the string is looked for inside an HTML attribute.
  const std::string at_start = "/tvx/server/" + sid + "?from=" + std::to_string(started - 3600) +
                               "&amp;to=" + std::to_string(started + 3600);
  Reply firing = curlPage(certs, service.url("/tvx/alerts"), cookie);
  EXPECT_NE(firing.body.find("<tr class=\"firing\"><td>firing</td><td>pg_connections_sessions</td><td><a "
                             "href=\"" + at_start + "\">db1</a> <small>" + sid + "</small></td><td>critical</td>"),
            std::string::npos)
      << firing.body;
  Reply server_page = curlPage(certs, service.url("/tvx/server/" + sid), cookie);
  EXPECT_NE(server_page.body.find("<h1 id=\"host\">db1</h1><section id=\"firing-alerts\" class=\"bad\"><h2>Firing "
                                  "alerts</h2><ul><li><strong>pg_connections_sessions</strong> (critical) since <a href=\"" +
                                  at_start + "\">" + fired_at + " UTC</a></li></ul>"),
            std::string::npos)
      << server_page.body;
  Reply fleet = curlPage(certs, service.url("/tvx/fleet?state=alerting"), cookie);
  EXPECT_NE(fleet.body.find("\">db1</a> <a class=\"alert-badge critical\" href=\"/tvx/alerts\">1 firing (critical)</a></td>"),
            std::string::npos)
      << fleet.body;
  // The same range as the alert's link, now requested as a URL and hence with a bare ampersand, to
  // show that the link leads to a page that opens.
  Reply at_time = curlPage(certs, service.url("/tvx/server/" + sid + "?from=" + std::to_string(started - 3600) +
                                              "&to=" + std::to_string(started + 3600)),
                           cookie);
  EXPECT_EQ(at_time.status, 200) << at_time.body;

  // The comment carries markup on purpose: it must be stored unchanged and escaped only when the
  // page shows it.
  Reply silenced = curlPage(certs, service.url("/tvx/alerts/silence"), cookie,
                            {"csrf=" + csrf, "server=" + sid, "for=2h", "comment=<b>upgrade</b>"});
  EXPECT_EQ(silenced.status, 303);
  Reply after = curlPage(certs, service.url("/tvx/alerts"), cookie);
  EXPECT_NE(after.body.find("<td>page@tenant.test</td><td>&lt;b&gt;upgrade&lt;/b&gt;</td>"), std::string::npos)
      << after.body;
  // The form names no author, so created_by can only have come from the session.
  EXPECT_EQ(db.query("SELECT created_by || ' ' || comment FROM alert_silences"), "page@tenant.test <b>upgrade</b>");

  // The server given the tag on its page: the tag-scoped rule judges it from
  // the next round on.
  EXPECT_EQ(db.query("SELECT count(*) FROM alert_state WHERE server_id = '" + sid + "'"), "1");
  // Of the two tags given, env:prod is the one the second rule is scoped to.
  Reply tagged = curlPage(certs, service.url("/tvx/server/" + sid + "/labels"), cookie,
                          {"csrf=" + csrf, "alias=", "tags=db env:prod"});
  EXPECT_EQ(tagged.status, 303) << tagged.body;
  // No new payload is sent, so the rule has to judge the values already stored. The ->> operator
  // yields text, hence the quoted '2'.
  ASSERT_TRUE(waitUntil([&] {
    return db.query("SELECT count(*) FROM alert_state WHERE server_id = '" + sid + "' AND labels->>'rule_id' = '2'") == "1";
  }, 20s)) << db.query("SELECT string_agg(alert_key || ' ' || labels::text, E'\\n') FROM alert_state");
}

// A webhook or an e-mail address added with the page's form, checked as
// the command line checks them, a webhook's secret shown once and kept
// only sealed, a private address refused unless the operator allows it, and
// a target removed.
TEST(AlertsPageTest, NotificationTargetsByForm) {
  if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  TestDatabase db;
  TestCertificates certs;
  // Lets this instance accept the loopback webhook further down. The instance named `strict`
  // leaves the setting out and must refuse one.
  CentralService service(db, certs, "notify_allow_private = yes\n");
  ScopedEnv ca("SSL_CERT_FILE", certs.caFile());
  BinaryRun added = adminWithInput(service, {"tenant", "add", "page@tenant.test"}, "a long enough password");
  ASSERT_EQ(added.status, 0) << added.err;
  Reply signed_in = curlPage(certs, service.url("/tvx/signin"), "__Host-vardell-signin=form-token",
                             {"csrf=form-token", "email=page@tenant.test", "password=a long enough password"});
  ASSERT_EQ(signed_in.status, 303);
  const std::string cookie = signed_in.set_cookie;
  Reply empty = curlPage(certs, service.url("/tvx/alerts"), cookie);
  EXPECT_NE(empty.body.find("<h2>Notifications</h2><p id=\"no-targets\">No webhook or e-mail address yet.</p>"),
            std::string::npos)
      << empty.body;
  const std::string csrf = between(empty.body, "name=\"csrf\" value=\"", "\"");

  struct Case {
    std::vector<std::string> form;
    int status;
    std::string message;  // "" for none
  };
  // The last two cases belong together: the address is first accepted with spaces around it, then
  // refused as a duplicate without them, which shows that it is trimmed before it is stored and
  // compared.
  const Case cases[] = {
      {{"kind=email", "target=oncall@example.com"}, 403, ""},
      {{"csrf=" + csrf, "kind=email", "target=oncall at example.com"}, 400,
       "&quot;oncall at example.com&quot; is not an e-mail address"},
      {{"csrf=" + csrf, "kind=webhook", "target=ftp://127.0.0.1/hook"}, 400,
       "&quot;ftp://127.0.0.1/hook&quot; is not an https URL"},
      {{"csrf=" + csrf, "kind=pager", "target=oncall@example.com"}, 400, "&quot;pager&quot; is not webhook or email"},
      {{"csrf=" + csrf, "kind=email", "target= oncall@example.com "}, 303, ""},
      {{"csrf=" + csrf, "kind=email", "target=oncall@example.com"}, 400, "You have this target already"},
  };
  for (const Case& c : cases) {
    Reply r = curlPage(certs, service.url("/tvx/alerts/target"), cookie, c.form);
    EXPECT_EQ(r.status, c.status) << c.form.back();
    if (!c.message.empty()) {
      EXPECT_EQ(between(r.body, "<p class=\"msg\" id=\"message\">", "</p>"), c.message);
    }
  }
  // The query has no filter, so it also shows that none of the refused forms stored a target.
  EXPECT_EQ(db.query("SELECT kind || ' ' || target FROM notify_targets"), "email oncall@example.com");
  // A second instance on the same database, which allows no private
  // address (the setting's default), refuses a loopback webhook.
  {
    // The session and its token were issued by the other instance and still hold here. The block
    // ends this second instance before the test goes on with the first.
    CentralService strict(db, certs);
    // An https URL, so that the address alone is the reason for the refusal and not the scheme.
    Reply r = curlPage(certs, strict.url("/tvx/alerts/target"), cookie,
                       {"csrf=" + csrf, "kind=webhook", "target=https://127.0.0.1:9/hook"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(between(r.body, "<p class=\"msg\" id=\"message\">", "</p>"),
              "127.0.0.1 is a loopback, link-local or private address (notify_allow_private is no)");
  }

  // The webhook's secret is on the page that answers the form, and only there.
  Reply hook = curlPage(certs, service.url("/tvx/alerts/target"), cookie,
                        {"csrf=" + csrf, "kind=webhook", "target=http://127.0.0.1:9/hook"});
  // Not a redirect as for an e-mail address, since the secret has to be in this very answer.
  EXPECT_EQ(hook.status, 200);
  const std::string secret = between(hook.body, "<code id=\"secret\">", "</code>");
  EXPECT_EQ(secret.size(), 43u) << hook.body;
  // The sealed column is bytes, so the secret is converted before the search; position 0 means it
  // does not occur. The count of 1 also shows that the webhook refused by `strict` was not stored.
  EXPECT_EQ(db.query("SELECT count(*) FROM notify_targets WHERE kind = 'webhook' AND position(convert_to('" + secret +
                     "', 'UTF8') in secret_sealed) = 0"),
            "1");
  Reply listed = curlPage(certs, service.url("/tvx/alerts"), cookie);
  // An empty secret would be found at 0 and fail here, so this check cannot pass just because
  // nothing was extracted.
  EXPECT_EQ(listed.body.find(secret), std::string::npos);
  EXPECT_NE(listed.body.find("<td>webhook</td><td>http://127.0.0.1:9/hook</td>"), std::string::npos) << listed.body;

  const std::string id = db.query("SELECT target_id FROM notify_targets WHERE kind = 'email'");
  // The refused request must leave the target in place, or the next one, with the token, would not
  // get its 303.
  EXPECT_EQ(curlPage(certs, service.url("/tvx/alerts/untarget"), cookie, {"id=" + id}).status, 403);
  EXPECT_EQ(curlPage(certs, service.url("/tvx/alerts/untarget"), cookie, {"csrf=" + csrf, "id=" + id}).status, 303);
  // Removing the same id a second time is an error and not a silent success.
  Reply again = curlPage(certs, service.url("/tvx/alerts/untarget"), cookie, {"csrf=" + csrf, "id=" + id});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(between(again.body, "<p class=\"msg\" id=\"message\">", "</p>"), "No such target");
  // Only the e-mail address is gone; the webhook added after it is untouched.
  EXPECT_EQ(db.query("SELECT string_agg(kind, ',') FROM notify_targets"), "webhook");
}

}  // namespace
