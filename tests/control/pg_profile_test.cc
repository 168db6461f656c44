// The PostgreSQL profile: member rules on captured answers, and the profile
// of the real cluster as the central service would receive it.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "collect/psql.h"
#include "control/pg_profile.h"
#include "test_support.h"

namespace {

// Checks how query answers become the pg_profile JSON. The offline tests build ProfileAnswers by
// hand, with lines() for a query that worked and failed() for one that did not, and pass them to
// assemblePgProfile, so they need no server. The live test sends the result of collectPgProfile on
// a real cluster through pgProfileBody, then repeats some queries itself to learn which members to
// expect. A member without a useful answer is left out of the object rather than set to null.
Result<Lines> lines(std::vector<std::string> l) { return Lines(std::move(l)); }
Result<Lines> failed() { return fail("exit status 1"); }

// Answers where every query worked as on an ordinary primary.
ProfileAnswers ordinaryAnswers() {
  // A replica count of 0, a disabled archive command and an empty list of long queries are
  // ordinary answers too; they are here so that the expected JSON shows them left out.
  ProfileAnswers a;
  a.members = {
      {"server_version", lines({"15.18 (Debian 15.18-0+deb12u1)"})},
      {"extensions", lines({"pg_stat_statements", "plpgsql"})},
      {"replication_role", lines({"primary"})},
      {"replica_count", lines({"0"})},
      {"hba_summary", lines({"host:scram-sha-256:4", "local:peer:3"})},
      {"pg_stat_statements", lines({"1"})},
      {"archive_command", lines({"(disabled)"})},
      {"uptime_hours", lines({"3 days 04:05:06"})},
      {"long_queries_5min", lines({})},
  };
  // Each group pairs a good answer with a failed or empty one, to show that a setting drops out
  // alone and its neighbour stays.
  a.settings_first = {{"shared_buffers", lines({"128MB"})}, {"work_mem", failed()}};
  a.settings_second = {{"data_checksums", lines({"off"})}, {"log_destination", lines({})}};
  return a;
}

TEST(PgProfileTest, MembersFollowTheirRules) {
  nlohmann::json p = assemblePgProfile(ordinaryAnswers());
  // nlohmann::json keeps object keys sorted, so the text can be compared whole. It also fixes the
  // types: the answer "1" for pg_stat_statements becomes the boolean true. The version line uses
  // the delimiter j because its text contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  EXPECT_EQ(p.dump(),
            R"({"extensions":["pg_stat_statements","plpgsql"],)"
            R"("hba_summary":["host:scram-sha-256:4","local:peer:3"],)"
            R"("pg_stat_statements":true,"replication_role":"primary",)"
            R"j("server_version":"15.18 (Debian 15.18-0+deb12u1)",)j"
            R"("settings":{"data_checksums":"off","shared_buffers":"128MB"},)"
            R"("uptime_hours":"3 days 04:05:06"})");
}

TEST(PgProfileTest, EdgeAnswersOfSingleMembers) {
  struct Case {
    const char* key;
    Result<Lines> answer;
    const char* expected;  // the member's JSON, or "" when left out
  };
  // The key selects the rule. From two lines, port keeps the first as a string, while
  // long_queries_5min keeps both as an array. A count stays text: "2", not 2.
  const Case cases[] = {
      {"replica_count", lines({"2"}), R"("2")"},
      {"replica_count", lines({"0"}), ""},
      {"archive_command", lines({"cp %p /arch/%f"}), R"("cp %p /arch/%f")"},
      {"archive_command", lines({"(disabled)"}), ""},
      {"archive_command", lines({""}), ""},
      {"pg_stat_statements", lines({}), ""},
      {"pg_stat_statements", failed(), ""},
      {"server_version", failed(), ""},
      {"port", lines({"5433", "ignored"}), R"("5433")"},
      {"long_queries_5min", lines({"1|a", "2|b"}), R"(["1|a","2|b"])"},
      {"temp_files", lines({}), ""},
  };
  for (const Case& c : cases) {
    ProfileAnswers a;
    a.members.push_back({c.key, c.answer});
    nlohmann::json p = assemblePgProfile(a);
    // The contains() test comes first because operator[] on a missing key of a non-const object
    // inserts null, and the dump would then read "null" instead of "".
    std::string got = p.contains(c.key) ? p[c.key].dump() : "";
    EXPECT_EQ(got, c.expected) << c.key;
  }
}

TEST(PgProfileTest, SettingsNeedAnAnswerFromTheFirstGroup) {
  ProfileAnswers a;
  // A failed query and an empty answer both count as no answer, so the good data_checksums in the
  // second group is not enough to create settings.
  a.settings_first = {{"shared_buffers", failed()}, {"ssl", lines({})}};
  a.settings_second = {{"data_checksums", lines({"on"})}};
  EXPECT_FALSE(assemblePgProfile(a).contains("settings"));

  // One real answer in the first group brings the object back, with the second group's value
  // merged in.
  a.settings_first.push_back({"wal_level", lines({"replica"})});
  EXPECT_EQ(assemblePgProfile(a)["settings"].dump(),
            R"({"data_checksums":"on","wal_level":"replica"})");
}

TEST(PgProfileTest, NothingWithoutPostgres) {
  AgentState st;
  st.pg_available = false;
  EXPECT_EQ(collectPgProfile(st).dump(), "{}");
  // The count shows that pg_available is looked at before any query is tried, not after a failed
  // one.
  EXPECT_EQ(st.queries_run, 0);
}

TEST(PgProfileTest, BodyWrapsTheProfileAndSurvivesBadBytes) {
  // The bytes e9 and e0 are not valid UTF-8 here, and a default dump() would throw on them. Each
  // is replaced by U+FFFD, which is the bytes ef bf bd.
  nlohmann::json p = {{"data_directory", std::string("/srv/d\xe9j\xe0")}, {"port", "5432"}};
  EXPECT_EQ(pgProfileBody(p),
            "{\"pg_profile\":{\"data_directory\":\"/srv/d\xef\xbf\xbdj\xef\xbf\xbd\",\"port\":\"5432\"}}");
}

// First line of a query on the cluster ("" when none).
std::string firstLine(AgentState& st, const std::string& sql) {
  auto r = executeQuery(st, "test", sql);
  // A failed query and one without rows both give "", so callers can't tell them apart.
  return r && !r->empty() ? r->front() : "";
}

TEST(PgProfileLiveTest, ProfileOfTheClusterFollowsTheMemberRules) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "VARDELL_TEST_PG is not 1";
  AgentState st;
  st.pg_available = true;
  testing::internal::CaptureStdout();
  // A database that another test drops meanwhile has no size and sorts
  // first among the sizes: take the profile again, a few times at most.
  std::string body;
  for (int attempt = 0; attempt < 5; ++attempt) {
    body = pgProfileBody(collectPgProfile(st));
    if (body.find("||\"") == std::string::npos) break;
  }
  std::string replicas = firstLine(st, "SELECT count(*) FROM pg_stat_replication");
  std::string archive = firstLine(st, "SHOW archive_command");
  std::string version = firstLine(st, "SHOW server_version");
  bool statements = !firstLine(st, "SELECT 1 FROM pg_extension WHERE extname = 'pg_stat_statements'").empty();
  testing::internal::GetCapturedStdout();

  nlohmann::json parsed = nlohmann::json::parse(body);
  ASSERT_TRUE(parsed.contains("pg_profile")) << body;
  ASSERT_EQ(parsed.size(), 1u);
  const nlohmann::json& p = parsed["pg_profile"];

  // Members every primary answers.
  for (const char* key : {"server_version", "port", "data_directory", "extensions", "settings",
                          "replication_role", "total_db_size", "db_count", "hba_summary",
                          "largest_db", "active_connections", "cache_hit_ratio",
                          "deadlocks_total", "uptime_hours", "oldest_xid_age", "table_count",
                          "read_write_ratio", "tps_estimate"}) {
    EXPECT_TRUE(p.contains(key)) << key << " missing from " << body;
  }
  EXPECT_EQ(p["server_version"], version);
  EXPECT_EQ(p["replication_role"], "primary");
  EXPECT_NE(std::find(p["extensions"].begin(), p["extensions"].end(), "plpgsql"),
            p["extensions"].end());
  for (const auto& rule : p["hba_summary"]) {
    EXPECT_TRUE(std::regex_match(rule.get<std::string>(), std::regex(R"([a-z]+:[a-z0-9-]+:\d+)")))
        << rule;
  }
  // Both settings groups answer on a reachable server.
  for (const char* name : {"shared_buffers", "work_mem", "max_connections", "effective_cache_size",
                           "maintenance_work_mem", "wal_level", "archive_mode", "max_wal_senders",
                           "listen_addresses", "password_encryption", "ssl", "data_checksums",
                           "log_destination", "autovacuum_max_workers"}) {
    EXPECT_TRUE(p["settings"].contains(name)) << name;
  }
  EXPECT_EQ(p["settings"].size(), 14u);

  // Members whose presence depends on the server's state.
  EXPECT_EQ(p.contains("replica_count"), replicas != "0");
  EXPECT_EQ(p.contains("archive_command"), !archive.empty() && archive != "(disabled)");
  EXPECT_EQ(p.contains("pg_stat_statements"), statements);
  if (statements) {
    EXPECT_EQ(p["pg_stat_statements"], true);
  }
  EXPECT_TRUE(std::regex_match(p["largest_db"].get<std::string>(),
                               std::regex(R"([^|]+\|\d+\|\d+ (bytes|kB|MB|GB|TB))")))
      << p["largest_db"];

  // The body lists members in ascending key order, as sent.
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_LT(body.find("\"data_directory\""), body.find("\"db_count\""));
}

}  // namespace
