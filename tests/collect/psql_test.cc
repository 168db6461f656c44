// The query runner against the real cluster: as root it goes through the
// postgres account (su), as that account it runs psql directly.
#include "collect/psql.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "test_support.h"

#include <fmt/format.h>
#include <unistd.h>

namespace {

AgentState reachableState() {
  AgentState st;
  st.pg_available = true;
  return st;
}

}  // namespace

TEST(PsqlTest, ShellSingleQuoteKeepsEveryCharacter) {
  EXPECT_EQ(shellSingleQuote("SELECT 'a'"), "'SELECT '\\''a'\\'''");
  auto echoed = runProgram({"bash", "-c", "printf %s " + shellSingleQuote("a\"$HOME`x`'\\")});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "a\"$HOME`x`'\\");
}

TEST(PsqlTest, UnavailableServerRunsNothing) {
  AgentState st;
  st.pg_available = false;
  auto lines = executeQuery(st, "x", "SELECT 1");
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
  EXPECT_EQ(st.queries_run, 0);
}

TEST(PsqlTest, FindPsqlPathOrder) {
  TempDir dir;
  writeFakeTool(dir.path, "psql-env", "exit 0");
  AgentState st;
  st.psql_path_option = dir.file("missing-psql");
  {
    ScopedEnv env("PG_VARDELL_PSQL", dir.file("psql-env"));
    testing::internal::CaptureStdout();
    st.verbose = true;
    EXPECT_EQ(findPsqlPath(st), dir.file("psql-env"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "🔍 Using psql from PG_VARDELL_PSQL: " + dir.file("psql-env") + "\n");
  }
  st.psql_path_option = dir.file("psql-env");
  st.verbose = false;
  EXPECT_EQ(findPsqlPath(st), dir.file("psql-env"));
}

TEST(PsqlTest, GetPostgresVersionTakesTheSecondWord) {
  if (runningAsRoot()) GTEST_SKIP() << "as root the version probe goes through su";
  TempDir dir;
  AgentState st;
  st.psql_path = dir.file("psql");
  writeFakeTool(dir.path, "psql", "echo 'PostgreSQL 16.2 on x86_64'");
  EXPECT_EQ(getPostgresVersion(st), "16.2");
  writeFakeTool(dir.path, "psql", "echo PostgreSQL");
  EXPECT_EQ(getPostgresVersion(st), "Unknown");
}

TEST(PsqlPostgresTest, QueriesKeepQuotesDollarsAndLines) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "no PostgreSQL cluster for this run";
  AgentState st = reachableState();
  testing::internal::CaptureStdout();
  auto lines = executeQuery(st, "quotes",
                            "SELECT 'it''s', '\"a\"', '$HOME' UNION ALL SELECT '', '', '' "
                            "UNION ALL SELECT 'x', 'y', 'z'");
  std::string debug = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(lines) << lines.error().message;
  EXPECT_EQ(*lines, (Lines{"it's|\"a\"|$HOME", "||", "x|y|z"}));
  EXPECT_EQ(st.queries_run, 1);
  EXPECT_GT(st.slowest_seconds, 0);
  if (runningAsRoot()) {
    EXPECT_EQ(debug, "DEBUG: Running as ROOT (UID=0), using su - postgres\n");
  } else {
    EXPECT_EQ(debug, fmt::format("DEBUG: Running as user UID={}, direct psql\n", getuid()));
  }
}

TEST(PsqlPostgresTest, FailuresAndEmptyResults) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "no PostgreSQL cluster for this run";
  AgentState st = reachableState();
  testing::internal::CaptureStdout();
  auto bad = executeQuery(st, "bad", "SELECT * FROM no_such_table_vardell");
  auto none = executeQuery(st, "none", "SELECT 1 WHERE false");
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "exit status 1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(st.queries_run, 2);
}

TEST(PsqlPostgresTest, ConnectionTestAndVersion) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "no PostgreSQL cluster for this run";
  AgentState st;
  st.psql_path = findPsqlPath(st);
  EXPECT_TRUE(checkPsqlCommand(st));
  EXPECT_TRUE(testPostgreSQLConnection(st));
  EXPECT_TRUE(getPostgresVersion(st).starts_with("15.")) << getPostgresVersion(st);
}
