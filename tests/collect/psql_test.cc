// The query runner against the real cluster: as root it goes through the
// postgres account (su), as that account it runs psql directly.
#include "collect/psql.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "test_support.h"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

namespace {

// Claims the server is available without probing it, as executeQuery does nothing otherwise.
AgentState reachableState() {
  AgentState st;
  st.pg_available = true;
  return st;
}

}  // namespace

TEST(PsqlTest, ShellSingleQuoteKeepsEveryCharacter) {
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds \'
  // and opens it again: ' becomes '\''.
  EXPECT_EQ(shellSingleQuote("SELECT 'a'"), "'SELECT '\\''a'\\'''");
  // A real shell reads the quoted text back. An unprotected $HOME or backtick would be expanded
  // and change the output.
  auto echoed = runProgram({"bash", "-c", "printf %s " + shellSingleQuote("a\"$HOME`x`'\\")});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "a\"$HOME`x`'\\");
}

TEST(PsqlTest, UnavailableServerRunsNothing) {
  AgentState st;
  st.pg_available = false;
  auto lines = executeQuery(st, "x", "SELECT 1");
  // An unavailable server gives a success with no rows, not an error, and the query is not
  // counted.
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
  EXPECT_EQ(st.queries_run, 0);
}

TEST(PsqlTest, FindPsqlPathOrder) {
  TempDir dir;
  writeFakeTool(dir.path, "psql-env", "exit 0");
  AgentState st;
  // The option names a file that does not exist, so the search has to move on to the environment
  // variable.
  st.psql_path_option = dir.file("missing-psql");
  {
    ScopedEnv env("PG_VARDELL_PSQL", dir.file("psql-env"));
    testing::internal::CaptureStdout();
    st.verbose = true;
    EXPECT_EQ(findPsqlPath(st), dir.file("psql-env"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "🔍 Using psql from PG_VARDELL_PSQL: " + dir.file("psql-env") + "\n");
  }
  // The variable is gone with its scope, so this result can come only from the option, which now
  // names an existing file.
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
  // With a single word there is no version to take, so the result is "Unknown".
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
  // Columns are joined by bars, so a row of three empty strings is "||" and is kept between the
  // others.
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
  // No rows is a success with an empty list, unlike the failed statement before it; both count as
  // run.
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
  // The path is looked up first, because the checks below work with the psql stored in the state.
  st.psql_path = findPsqlPath(st);
  EXPECT_TRUE(checkPsqlCommand(st));
  EXPECT_TRUE(testPostgreSQLConnection(st));
  EXPECT_TRUE(getPostgresVersion(st).starts_with("15.")) << getPostgresVersion(st);
}

// The exact command of a query: -X, and the server-side bounds from the
// settings, as root inside the text the postgres account's shell reads.
TEST(PsqlTest, QueryCommandCarriesNoPsqlrcAndTheTimeouts) {
  TempDir dir;
  std::string record = dir.file("args");
  // The fake writes each argument on its own line, then PGOPTIONS, and prints 42 as the answer.
  // Every run overwrites the record.
  std::string body = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record +
                     "\necho \"PGOPTIONS=$PGOPTIONS\" >> " + record + "\necho 42";
  writeFakeTool(dir.path, "su", body);
  writeFakeTool(dir.path, "psql", body);
  ScopedPathPrefix path(dir.path);
  AgentState st = reachableState();
  st.settings.values = {{"query_lock_timeout_ms", "250"}, {"query_statement_timeout_ms", "5000"}};
  testing::internal::CaptureStdout();
  auto lines = executeQuery(st, "pin", "SELECT 'x'");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(lines) << lines.error().message;
  EXPECT_EQ(*lines, Lines{"42"});
  EXPECT_EQ(st.slowest_query, "pin");  // the label names the slowest query
  if (runningAsRoot()) {
    // The statement is quoted a second time here, because su hands the whole command to a shell as
    // one text. PGOPTIONS is part of that text since "su -" starts with a fresh environment; su's
    // own is empty.
    EXPECT_EQ(readTestFile(record),
              "-\npostgres\n-c\nPGOPTIONS='-c lock_timeout=250 -c statement_timeout=5000' psql -X "
              "-t -A -c 'SELECT '\\''x'\\'''\nPGOPTIONS=\n");
  } else {
    // Without su no shell is involved, so the statement arrives unquoted as one argument.
    EXPECT_EQ(readTestFile(record),
              "-X\n-t\n-A\n-c\nSELECT 'x'\nPGOPTIONS=-c lock_timeout=250 -c statement_timeout=5000\n");
  }
  // Settings that are not whole numbers above zero fall back to the defaults.
  st.settings.values = {{"query_lock_timeout_ms", "0"}, {"query_statement_timeout_ms", "abc"}};
  // This run replaces the record, so the search below sees only the defaults, 1000 and 30000 ms.
  testing::internal::CaptureStdout();
  (void)executeQuery(st, "pin", "SELECT 1");
  testing::internal::GetCapturedStdout();
  EXPECT_NE(readTestFile(record).find("-c lock_timeout=1000 -c statement_timeout=30000"),
            std::string::npos);
}

// A psql hanging past the statement time-out plus 15 s is killed.
TEST(PsqlTest, HangingPsqlIsKilledAtItsBound) {
  TempDir dir;
  // exec turns the shell into sleep itself, so there is no second process below it. Sixty seconds
  // is well beyond the bound.
  writeFakeTool(dir.path, "su", "exec sleep 60");
  writeFakeTool(dir.path, "psql", "exec sleep 60");
  ScopedPathPrefix path(dir.path);
  AgentState st = reachableState();
  // A 1 ms time-out plus the 15 s gives the 15.001s in the message, and makes the test last about
  // that long.
  st.settings.values = {{"query_statement_timeout_ms", "1"}};
  testing::internal::CaptureStdout();
  auto lines = executeQuery(st, "hang", "SELECT 1");
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().message, "timed out after 15.001s");
}

// The postgres account's ~/.psqlrc must not change any value.
TEST(PsqlPostgresTest, PsqlrcOfThePostgresAccountChangesNothing) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "no PostgreSQL cluster for this run";
  if (!runningAsRoot()) GTEST_SKIP() << "needs to write the postgres account's home";
  std::string rc = "/var/lib/postgresql/.psqlrc";
  bool had = pathExists(rc);
  std::string saved = had ? readTestFile(rc) : "";
  // Either setting could add lines to the output, which would then be taken for rows or for the
  // version.
  writeTestFile(rc, "\\timing on\n\\pset footer on\n");
  AgentState st = reachableState();
  st.psql_path = findPsqlPath(st);
  testing::internal::CaptureStdout();
  auto lines = executeQuery(st, "psqlrc", "SELECT 42");
  testing::internal::GetCapturedStdout();
  std::string version = getPostgresVersion(st);
  // The file is restored before the first assertion, because a failed one leaves the function and
  // would leave the account with the changed file.
  if (had) writeTestFile(rc, saved);
  else unlink(rc.c_str());
  ASSERT_TRUE(lines) << lines.error().message;
  EXPECT_EQ(*lines, Lines{"42"});
  EXPECT_TRUE(version.starts_with("15.")) << version;
}

// A query queued behind another session's ACCESS EXCLUSIVE lock fails within
// the lock time-out instead of waiting for the lock.
TEST(PsqlPostgresTest, BlockedQueryFailsWithinTheLockTimeout) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "no PostgreSQL cluster for this run";
  AgentState st = reachableState();
  // The process id keeps runs at the same time from sharing a table or ending each other's lock
  // holder.
  std::string table = fmt::format("vardell_locked_{}", getpid());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(executeQuery(st, "t", "CREATE TABLE " + table + " (x int)"));
  // The sleep keeps the transaction, and with it the lock, open; its 20 s also limit how long the
  // lock can last.
  std::string holder_sql = "BEGIN; LOCK TABLE " + table +
                           " IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(20); COMMIT;";
  std::vector<std::string> holder =
      runningAsRoot() ? std::vector<std::string>{"runuser", "-u", "postgres", "--", "psql", "-X",
                                                 "-q", "-c", holder_sql}
                      : std::vector<std::string>{"psql", "-X", "-q", "-c", holder_sql};
  // The call returns only when psql ends, so it needs its own thread. Until the join no assertion
  // may leave the function: destroying a joinable thread ends the program.
  std::thread holding([&] { (void)spawnAndWait(holder); });
  // Wait until the lock is held.
  for (int i = 0; i < 100; ++i) {
    auto held = executeQuery(st, "t",
                             "SELECT 1 FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                             "WHERE c.relname = '" + table + "' AND l.granted");
    // Polls up to 100 times, 0.1 s apart. Querying before the lock is granted would succeed and
    // prove nothing.
    if (held && !held->empty()) break;
    usleep(100000);
  }
  // Shortened only now, so that the set-up queries ran with the default lock time-out.
  st.settings.values = {{"query_lock_timeout_ms", "200"}};
  auto blocked = executeQuery(st, "blocked", "SELECT count(*) FROM " + table);
  (void)executeQuery(st, "t",
                     "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE "
                     "'BEGIN; LOCK TABLE " + table + "%'");
  // Ending the holder's backend makes its psql exit, so the join need not wait for the full sleep.
  // The table is dropped after it, when the lock is gone.
  holding.join();
  (void)executeQuery(st, "t", "DROP TABLE IF EXISTS " + table);
  testing::internal::GetCapturedStdout();
  // Checked last, so that the thread is joined and the table dropped even if this fails.
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "exit status 1");
}
