// The fleet page's address, the labels a tenant gives its servers, the page
// a sign-in leads on to, and the fleet's statement on the real cluster:
// search, filters, order, paging and staleness applied by the database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "central/central_service.h"
#include "central/pages/fleet_page.h"
#include "central/pages/server_labels.h"
#include "central/pages/sign_in.h"
#include "central/store/fleet.h"

namespace {

// Each query string goes through parseFleetView. One that is read is written out by fleetViewQuery
// and parsed again, so the links a page builds from its own view lead back to the same view.
TEST(FleetPageTest, AddressValuesRefusedClampedOrReadBack) {
  // A row either names the message it is refused with or gives the canonical query and page; for a
  // refused row the loop never looks at read_back and page.
  struct Case {
    std::string query;
    std::string refused;    // the page's message, "" when read
    std::string read_back;  // fleetViewQuery of what was read
    int page = 1;
  };
  // One character past the limit of 100, the shortest search that is refused for its length.
  const std::string long_search(101, 'x');
  // Reading normalises: in the second row "+db1+" is decoded to blanks and trimmed to "db1", and
  // the tag ENV%3Dprod becomes lower case with its "=" encoded again. Defaults are left out of
  // what is written, so worst-first order on page 1 reads back as an empty query.
  const std::vector<Case> cases = {
      {"", "", "", 1},
      {"q=+db1+&region=eu&tag=ENV%3Dprod&state=stale&sort=cpu&dir=desc&page=3", "",
       "q=db1&region=eu&tag=env%3Dprod&state=stale&sort=cpu&dir=desc&page=3", 3},
      {"state=failing&sort=host", "", "state=failing&sort=host", 1},
      // Worst first has one direction; the last of a repeated name counts;
      // other names are ignored.
      {"sort=worst&dir=desc&page=2&page=1&utm=x", "", "", 1},
      {"q=%C3%A9t%C3%A9%20%25_", "", "q=%C3%A9t%C3%A9%20%25_", 1},
      {"q=" + long_search, "The search is longer than 100 characters.", "", 1},
      {"q=a%0Ab", "The search holds a control character.", "", 1},
      {"region=" + std::string(65, 'r'), "Unknown region.", "", 1},
      {"tag=has%20blank", "Unknown tag.", "", 1},
      {"tag=" + std::string(33, 't'), "Unknown tag.", "", 1},
      {"state=alerting&sort=disk", "", "state=alerting&sort=disk", 1},
      {"state=alarming", "Unknown state.", "", 1},
      {"sort=password_hash", "Unknown sort column.", "", 1},
      {"sort=host%3BDROP", "Unknown sort column.", "", 1},
      {"dir=up", "Unknown sort direction.", "", 1},
      {"page=0", "The page is a whole number from 1.", "", 1},
      {"page=-2", "The page is a whole number from 1.", "", 1},
      {"page=2.5", "The page is a whole number from 1.", "", 1},
      {"page=9999999999999", "The page is a whole number from 1.", "", 1},
      // A page past the last shows the last (the database clamps); a huge
      // one is first bounded here.
      {"page=99999999999", "", "page=1000000", kMaxFleetPage},
  };
  for (const Case& c : cases) {
    auto v = parseFleetView(c.query);
    if (!c.refused.empty()) {
      ASSERT_FALSE(v) << c.query;
      EXPECT_EQ(v.error().message, c.refused) << c.query;
      // There is no view to read after a refusal, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(v) << c.query << ": " << v.error().message;
    EXPECT_EQ(fleetViewQuery(*v), c.read_back) << c.query;
    // Checked apart from the query, because page 1 is not written there and a wrong default would
    // not show.
    EXPECT_EQ(v->page, c.page) << c.query;
    // Writing must be a fixed point: the canonical query, parsed and written once more, has to
    // give the same text. A value decoded or encoded twice, such as the "%25_" search, would
    // change here.
    auto again = parseFleetView(fleetViewQuery(*v));
    ASSERT_TRUE(again) << c.query;
    EXPECT_EQ(fleetViewQuery(*again), c.read_back) << c.query;
  }
}

// localNextPath gives an accepted path back unchanged, its query included, and an empty string for
// anything it refuses.
TEST(SignInNextTest, OnlyPagePathsOfThisSiteAreFollowed) {
  struct Case {
    std::string next, kept;
  };
  // Starting with /tvx/ is required but not enough: the sign-in and sign-out pages and
  // /tvx/v3x/health are refused as well. Backslashes are refused wherever they stand, since
  // browsers read them as slashes and "/\" would then name another host. Blanks, control
  // characters and bytes outside ASCII must come percent-encoded, so "q=db%201" is kept and a raw
  // blank is not. The last row is 5 + 1020 = 1025 characters long.
  const std::vector<Case> cases = {
      {"/tvx/server/srvBabc", "/tvx/server/srvBabc"},
      {"/tvx/server/srvBabc?code=ABCD2345", "/tvx/server/srvBabc?code=ABCD2345"},
      {"/tvx/fleet?q=db%201&page=2", "/tvx/fleet?q=db%201&page=2"},
      {"", ""},
      {"//evil.example", ""},
      {"/\\evil.example", ""},
      {"\\\\evil.example", ""},
      {"/tvx/\\evil.example", ""},
      {"https://evil.example/tvx/fleet", ""},
      {"javascript:alert(1)", ""},
      {"tvx/fleet", ""},
      {"/tvx/ /evil", ""},
      {"/\t/evil.example", ""},
      {"/tvx/fleet\r\nSet-Cookie:x=1", ""},
      {"/tvx/v3x/health", ""},
      {"/tvx/signin?next=/tvx/fleet", ""},
      {"/tvx/signout", ""},
      {"/other/place", ""},
      {"/tvx/caf\xc3\xa9", ""},
      {"/tvx/" + std::string(1020, 'a'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(localNextPath(c.next), c.kept) << c.next;
}

// parseServerLabels takes both form fields as typed and either refuses them with one message or
// returns the trimmed alias and the list of tags.
TEST(ServerLabelsTest, AliasAndTagsCheckedAndNormalised) {
  struct Case {
    std::string alias, tags;
    std::string refused;  // "" when kept
    std::string kept_alias;
    std::vector<std::string> kept_tags;
  };
  std::string e64;  // 64 characters of two bytes each
  // The result is 128 bytes but 64 characters, so its row passes only if the alias limit counts
  // characters and not bytes.
  for (int i = 0; i < 64; ++i) e64 += "\xc3\xa9";
  // Tags are split at commas and blanks, put in lower case and kept in the order typed, with empty
  // ones and repeats dropped: the first row's four words become three tags. Markup in an alias is
  // kept as it is, so a page showing it has to escape it. The row of single letters a to q holds
  // 17 tags, one over the limit.
  const std::vector<Case> cases = {
      {"  shop primary ", "Env=Prod, team-db  team-db,,eu/west", "", "shop primary", {"env=prod", "team-db", "eu/west"}},
      {"", "", "", "", {}},
      {"<b>São Paulo</b> \"1\"", "", "", "<b>São Paulo</b> \"1\"", {}},
      {std::string(64, 'a'), "", "", std::string(64, 'a'), {}},
      {e64, "", "", e64, {}},
      {std::string(65, 'a'), "", "The alias is longer than 64 characters.", "", {}},
      {"tab\there", "", "The alias holds a control character.", "", {}},
      {"right\xe2\x80\xaeleft", "", "The alias holds a control character.", "", {}},
      {"bad \xc3", "", "The alias is not valid UTF-8.", "", {}},
      {"overlong \xc0\xaf", "", "The alias is not valid UTF-8.", "", {}},
      {"", "ok <b>", "A tag holds only a-z, 0-9 and . _ - : = /", "", {}},
      {"", std::string(33, 't'), "A tag is 1 to 32 characters.", "", {}},
      {"", "a b c d e f g h i j k l m n o p q", "A server has at most 16 tags.", "", {}},
  };
  for (const Case& c : cases) {
    auto got = parseServerLabels(c.alias, c.tags);
    if (!c.refused.empty()) {
      ASSERT_FALSE(got) << c.alias << " / " << c.tags;
      EXPECT_EQ(got.error().message, c.refused) << c.alias << " / " << c.tags;
      continue;
    }
    ASSERT_TRUE(got) << c.alias << " / " << c.tags << ": " << got.error().message;
    EXPECT_EQ(got->alias, c.kept_alias);
    EXPECT_EQ(got->tags, c.kept_tags) << c.tags;
  }
}

// A tenant's fleet written straight into the database: servers with
// regions, aliases, tags, figures, and runs fresh or overdue.
class FleetSliceTest : public ServiceTest {
 protected:
  // A skip raised inside startService leaves only that function, so IsSkipped has to be asked here
  // before the database is used. The servers of tenant b and of no tenant are there to show up in
  // the totals if a query were not held to tenant a. In each run's array the second number is the
  // time that staleness is judged by.
  void SetUp() override {
    startService();
    if (IsSkipped()) return;
    db_->query(
        "INSERT INTO tenants (email) VALUES ('a@example.test'), ('b@example.test');"
        "INSERT INTO servers (server_id, region, hostname, ip_address, os, pg_version, fingerprint, machine_id,"
        " claim_code_digest, system_profile, tenant_email, alias, tags) VALUES"
        " ('srvB001', 'eu', 'vm', '', '', '', 'f1', 'm1', 'd1', '{}', 'a@example.test', 'shop', '{env=prod,db}'),"
        " ('srvB002', 'eu', 'vm', '', '', '', 'f2', 'm2', 'd2', '{}', 'a@example.test', '', '{env=test}'),"
        " ('srvB003', 'us', 'billing_1', '', '', '', 'f3', 'm3', 'd3', '{}', 'a@example.test', '', '{}'),"
        " ('srvB004', 'us', 'Archive', '', '', '', 'f4', 'm4', 'd4', '{}', 'a@example.test', 'old', '{env=prod}'),"
        " ('srvB005', 'eu', 'other', '', '', '', 'f5', 'm5', 'd5', '{}', 'b@example.test', '', '{}'),"
        " ('srvB006', 'eu', 'orphan', '', '', '', 'f6', 'm6', 'd6', '{}', NULL, '', '{}');"
        // srvB001: a 03m run 1 minute ago (fresh); srvB002: a 01m run 10
        // minutes ago (overdue) beside a fresh 01h run; srvB003: a run of
        // two days ago only; srvB004: no payload.
        "INSERT INTO server_latest (server_id, received_at, collected_at, runs, failed_metrics, cpu_pct)"
        " SELECT id, now() - age, now() - age, runs::jsonb, failed, cpu FROM (VALUES"
        "  ('srvB001', interval '1 minute', format('{\"03m\": [0, %s, 1, 1, 0, 0]}',"
        "    extract(epoch FROM now() - interval '1 minute')), 0, 20.0),"
        "  ('srvB002', interval '10 minutes', format('{\"01m\": [0, %s, 1, 1, 0, 0], \"01h\": [0, %s, 1, 1, 0, 0]}',"
        "    extract(epoch FROM now() - interval '10 minutes'), extract(epoch FROM now())), 2, 90.0),"
        "  ('srvB003', interval '2 days', format('{\"03m\": [0, %s, 1, 1, 0, 0]}',"
        "    extract(epoch FROM now() - interval '2 days')), 0, 50.0)) v(id, age, runs, failed, cpu)");
    auto conn = Db::connect("dbname=" + db_->name());
    ASSERT_TRUE(conn) << conn.error().message;
    conn_ = std::move(*conn);
  }

  // Puts a whole slice into one comparable string, "total@offset:" and then the ids without their
  // "srvB", so srvB002 when stale is " 002s". A failed query gives "error", which matches no
  // expected value and lets the remaining cases run.
  std::string ids(const FleetFilter& f) {
    auto slice = fleetSlice(*conn_, f);
    EXPECT_TRUE(slice) << slice.error().message;
    if (!slice) return "error";
    std::string out = std::to_string(slice->total) + "@" + std::to_string(slice->offset) + ":";
    for (const FleetEntry& e : slice->rows) out += " " + e.server_id.substr(4) + (e.stale ? "s" : "");
    return out;
  }

  // The test's own connection goes before its database does.
  void TearDown() override {
    // PostgreSQL refuses a plain DROP DATABASE while a session is still connected to it, so this
    // must come before the base class's TearDown.
    conn_.reset();
    ServiceTest::TearDown();
  }

  std::unique_ptr<Db> conn_;
};

TEST_F(FleetSliceTest, DatabaseSearchesFiltersSortsAndPages) {
  struct Case {
    const char* what;
    FleetFilter filter;
    std::string want;  // total@offset: ids, "s" after a stale one
  };
  // Builds a filter for tenant a and applies the given setters from left to right; f() alone
  // leaves every other field at its default.
  auto f = [](auto&&... set) {
    FleetFilter x;
    x.tenant = "a@example.test";
    (set(x), ...);
    return x;
  };
  // Equal hosts stay in id order in both directions: 001 comes before 002s from A to Z and from Z
  // to A. An unescaped "%" would match all four servers instead of none. The search "o" would
  // count 4 if "other" and "orphan" leaked in. With 4 servers and a limit of 3 the last page
  // starts at 3, which is where offset 300 ends up; with nothing matching, the offset falls back
  // to 0.
  const std::vector<Case> cases = {
      // Worst first: stale ones (most failed, then highest figure), then the rest.
      {"worst first", f(), "4@0: 002s 003s 004s 001"},
      {"by host", f([](FleetFilter& x) { x.sort = FleetSort::kHost; }), "4@0: 004s 003s 001 002s"},
      {"by host, Z to A", f([](FleetFilter& x) { x.sort = FleetSort::kHost; x.descending = true; }),
       "4@0: 001 002s 003s 004s"},
      {"by CPU, none last both ways", f([](FleetFilter& x) { x.sort = FleetSort::kCpu; }), "4@0: 001 003s 002s 004s"},
      {"by CPU, highest first", f([](FleetFilter& x) { x.sort = FleetSort::kCpu; x.descending = true; }),
       "4@0: 002s 003s 001 004s"},
      {"by alias, none last", f([](FleetFilter& x) { x.sort = FleetSort::kAlias; }), "4@0: 004s 001 003s 002s"},
      {"stale", f([](FleetFilter& x) { x.state = FleetState::kStale; x.sort = FleetSort::kId; }),
       "3@0: 002s 003s 004s"},
      {"failing", f([](FleetFilter& x) { x.state = FleetState::kFailing; }), "1@0: 002s"},
      {"region", f([](FleetFilter& x) { x.region = "us"; x.sort = FleetSort::kId; }), "2@0: 003s 004s"},
      {"tag", f([](FleetFilter& x) { x.tag = "env=prod"; x.sort = FleetSort::kId; }), "2@0: 001 004s"},
      {"search host, any case", f([](FleetFilter& x) { x.search = "ARCH"; }), "1@0: 004s"},
      {"search alias", f([](FleetFilter& x) { x.search = "sho"; }), "1@0: 001"},
      {"search id", f([](FleetFilter& x) { x.search = "srvb003"; }), "1@0: 003s"},
      {"search tag", f([](FleetFilter& x) { x.search = "env=te"; }), "1@0: 002s"},
      {"wildcards taken literally", f([](FleetFilter& x) { x.search = "g_1"; }), "1@0: 003s"},
      {"wildcards taken literally", f([](FleetFilter& x) { x.search = "%"; }), "0@0:"},
      {"another tenant's and orphans stay out", f([](FleetFilter& x) { x.search = "o"; x.sort = FleetSort::kId; }),
       "2@0: 001 004s"},
      {"second page", f([](FleetFilter& x) { x.sort = FleetSort::kId; x.limit = 3; x.offset = 3; }), "4@3: 004s"},
      {"past the last page: the last", f([](FleetFilter& x) { x.sort = FleetSort::kId; x.limit = 3; x.offset = 300; }),
       "4@3: 004s"},
      {"nothing kept", f([](FleetFilter& x) { x.region = "ap"; x.offset = 100; }), "0@0:"},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.what;

  // The two servers called "vm" are told apart; the others need not be.
  auto slice = fleetSlice(*conn_, f([](FleetFilter& x) { x.sort = FleetSort::kId; }));
  ASSERT_TRUE(slice);
  std::vector<bool> dup;
  for (const FleetEntry& e : slice->rows) dup.push_back(e.duplicate_host);
  // Rows are in id order, so the first two are the "vm" pair. The extra parentheses keep the macro
  // from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(dup, (std::vector<bool>{true, true, false, false}));
  // An entry's tags come in their stored order, unlike the sorted choices checked at the end.
  EXPECT_EQ(slice->rows[0].tags, (std::vector<std::string>{"env=prod", "db"}));
  EXPECT_EQ(slice->rows[0].alias, "shop");
  // srvB004 has no row in server_latest, yet it must still be listed.
  EXPECT_FALSE(slice->rows[3].has_payload);
  // The fresh run's age, not the overdue one's: about a minute.
  EXPECT_NEAR(slice->rows[0].age_s, 60, 30);

  // Firing alerts come first, the most severe first, whatever else is
  // wrong; a pending one does not count.
  db_->query(
      "INSERT INTO alert_state (server_id, alert_key, tenant_email, alertname, severity, labels, state, active_since,"
      " firing_since) VALUES"
      " ('srvB001', 'k1', 'a@example.test', 'CacheHitLow', 'warning', '{}', 'firing', now(), now()),"
      " ('srvB004', 'k1', 'a@example.test', 'ServerStopped', 'critical', '{}', 'firing', now(), now()),"
      " ('srvB004', 'k2', 'a@example.test', 'AgentOutdated', 'info', '{}', 'firing', now(), now()),"
      " ('srvB003', 'k1', 'a@example.test', 'ServerStopped', 'critical', '{}', 'pending', now(), NULL),"
      " ('srvB005', 'k1', 'b@example.test', 'ServerStopped', 'critical', '{}', 'firing', now(), now())");
  // srvB001 is fresh but now stands ahead of the stale 002 and 003 because of its warning. The
  // pending critical alert of srvB003 neither lifts it nor lets it through the alerting filter.
  const std::vector<Case> alerting = {
      {"worst first", f(), "4@0: 004s 001 002s 003s"},
      {"alerting", f([](FleetFilter& x) { x.state = FleetState::kAlerting; }), "2@0: 004s 001"},
      {"alerting in a region", f([](FleetFilter& x) { x.state = FleetState::kAlerting; x.region = "eu"; }), "1@0: 001"},
  };
  for (const Case& c : alerting) EXPECT_EQ(ids(c.filter), c.want) << c.what;
  auto marked = fleetSlice(*conn_, f());
  ASSERT_TRUE(marked);
  std::vector<std::string> marks;
  for (const FleetEntry& e : marked->rows) marks.push_back(std::to_string(e.firing_alerts) + " " + e.worst_severity);
  // srvB004 has a critical and an info alert firing, hence a count of 2 with the worse severity.
  // "0 " ends in a blank because the severity is empty when nothing fires.
  EXPECT_EQ(marks, (std::vector<std::string>{"2 critical", "1 warning", "0 ", "0 "}));

  auto choices = fleetChoices(*conn_, "a@example.test", 10);
  ASSERT_TRUE(choices);
  EXPECT_EQ(choices->regions, (std::vector<std::string>{"eu", "us"}));
  // Each tag is offered once, in sorted order, although env=prod is on two servers.
  EXPECT_EQ(choices->tags, (std::vector<std::string>{"db", "env=prod", "env=test"}));
}

}  // namespace
