// The one-session query mode: the marker protocol, a session's life (failed
// statements, lost connections, time-outs) and that every statement answers
// exactly as it does through a psql of its own.
#include "collect/psql_session.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <set>

#include "collect/psql.h"
#include "test_support.h"

namespace {

// Marks the server as available without probing it; otherwise executeQuery would return an empty
// list and run nothing.
AgentState stateInMode(const char* mode) {
  AgentState st;
  st.pg_available = true;
  st.settings.values[kQueryModeKey] = mode;
  return st;
}

// Runs one query with the DEBUG line kept off the test's output.
Result<Lines> quietQuery(AgentState& st, std::string_view sql) {
  // Googletest allows one stdout capture at a time, so this helper must not be called while a test
  // is capturing by itself.
  testing::internal::CaptureStdout();
  Result<Lines> r = executeQuery(st, "test", sql);
  testing::internal::GetCapturedStdout();
  return r;
}

// Puts a whole result into one string, so that one comparison covers success, error message and
// rows. The brackets keep an empty row visible: no rows give "lines:", while one empty row adds
// "[]" below it.
std::string describe(const Result<Lines>& r) {
  if (!r) return "error: " + r.error().message;
  std::string s = "lines:";
  for (const std::string& l : *r) s += "\n  [" + l + "]";
  return s;
}

// The backend's process id identifies the connection: the same number before and after means the
// session was kept. If the query fails, its description is returned instead, so a failed
// comparison prints the reason.
std::string backendPid(AgentState& st) {
  Result<Lines> r = quietQuery(st, "SELECT pg_backend_pid()");
  return r && r->size() == 1 ? r->front() : describe(r);
}

}  // namespace

TEST(PsqlSessionTest, StatementTextCarriesTheSqlInOneQuotedLine) {
  // A line break would end the \set command early, so the statement has to fit on one line. Quotes
  // are doubled, a backslash is doubled, and line feed, carriage return and tab become \012, \015
  // and \011. psql turns these back, \gexec runs the text as SQL, and \echo then prints the marker
  // with the error flag and SQLSTATE.
  EXPECT_EQ(sessionStatementText("SELECT 'it''s', E'a\\nb'\n-- done\r\tx", "vardell-end-42"),
            "\\set vardell_sql 'SELECT ''it''''s'', E''a\\\\nb''\\012-- done\\015\\011x'\n"
            "SELECT :'vardell_sql' \\gexec\n"
            "\\echo vardell-end-42 :ERROR :SQLSTATE\n");
  // An empty statement still goes through all three lines, so the reader gets its marker line here
  // too.
  EXPECT_EQ(sessionStatementText("", "m"),
            "\\set vardell_sql ''\nSELECT :'vardell_sql' \\gexec\n\\echo m :ERROR :SQLSTATE\n");
}

TEST(PsqlSessionTest, MarkersAreFreshAndUnguessable) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string m = newSessionMarker();
    // The marker is the fixed prefix followed by 32 generated characters.
    EXPECT_EQ(m.size(), std::string("vardell-end-").size() + 32) << m;
    EXPECT_TRUE(m.starts_with("vardell-end-")) << m;
    seen.insert(m);
  }
  // The set drops duplicates, so 100 entries mean that no marker came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(PsqlSessionTest, ParseReplyCutsAtTheMarkerLine) {
  const std::string m = "vardell-end-ab";
  struct Case {
    const char* name;
    std::string printed;
    bool complete;
    std::string output;
    bool failed;
    std::string sqlstate;
  };
  // The reply is complete only once a line that starts with the marker has its line feed. All
  // before that line is the output, kept byte for byte with its blank lines. The last case shows
  // that a marker further along a line is ordinary output.
  const Case cases[] = {
      {"nothing yet", "", false, "", false, ""},
      {"rows but no marker", "1|a\n2|b\n", false, "", false, ""},
      {"marker line not finished", "1\n" + m + " false 000", false, "", false, ""},
      {"rows then success", "1|a\n\n2|b\n" + m + " false 00000\n", true, "1|a\n\n2|b\n", false,
       "00000"},
      {"no rows", m + " false 00000\n", true, "", false, "00000"},
      {"failed statement", m + " true 42P01\n", true, "", true, "42P01"},
      {"marker text inside a row is not the marker", "x" + m + " true 1\n" + m + " false 00000\n",
       true, "x" + m + " true 1\n", false, "00000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = parseSessionReply(c.printed, m);
    // A failed assertion leaves the test at once, so the fields below are read only when a reply
    // is present and expected.
    ASSERT_EQ(reply.has_value(), c.complete);
    if (!reply) continue;
    EXPECT_EQ(reply->output, c.output);
    EXPECT_EQ(reply->failed, c.failed);
    EXPECT_EQ(reply->sqlstate, c.sqlstate);
  }
}

// Output arriving a byte at a time, or as one long line, gives the reply the
// whole text gives, found at the first moment it is complete.
TEST(PsqlSessionTest, ScannerFindsTheReplyInOutputArrivingPiecewise) {
  std::string m = newSessionMarker();
  // The text has a long line without a break, then a decoy line with the marker after an "x", then
  // the real marker line.
  std::string text = "1|a\n" + std::string(3000, 'x') + "\nx" + m + " true\n" + m + " true 42P01\n";
  SessionReplyScanner scanner(m);
  std::string printed;
  for (size_t i = 0; i < text.size(); ++i) {
    // The scanner gets all output so far on each call, not just the new byte.
    printed += text[i];
    auto reply = scanner.scan(printed);
    // Only the final line feed completes the reply. Accepting it sooner could cut the SQLSTATE
    // short, to "42P0" for instance.
    ASSERT_EQ(reply.has_value(), i + 1 == text.size()) << "after byte " << i;
    if (!reply) continue;
    // The 12 is the length of " true 42P01" with its line feed: 1 + 4 + 1 + 5 + 1. Taking off that
    // and the marker leaves the output.
    EXPECT_EQ(reply->output, text.substr(0, text.size() - m.size() - 12));
    EXPECT_TRUE(reply->failed);
    EXPECT_EQ(reply->sqlstate, "42P01");
  }
}

// The session logic against small stand-ins for psql: a child that dies, one
// that never answers, one that floods.
TEST(PsqlSessionTest, SessionsThatEndOrHangFailTheStatementAndAreReplaced) {
  AgentState st;
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(300);
  // The child reads one line and exits with 2, the status psql itself uses when its connection is
  // lost.
  auto r = runInPsqlSession(st, {"sh", "-c", "read line; exit 2"}, options, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exit status 2");
  // A failed session must not stay in the state. Each later call here passes a different command,
  // which is used only because no old session is left to serve it.
  EXPECT_FALSE(st.psql_session.running());

  // sleep never reads its input or answers, so only the 300 ms limit can end the wait.
  r = runInPsqlSession(st, {"sleep", "60"}, options, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out after 0.3s");
  EXPECT_FALSE(st.psql_session.running());

  options.max_output = 1000;
  // Raised so that the output limit, not the time-out, is what stops the flood.
  options.timeout = std::chrono::seconds(30);
  r = runInPsqlSession(st, {"sh", "-c", "exec yes"}, options, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "output exceeds 1000 bytes");
  EXPECT_FALSE(st.psql_session.running());

  // A program that cannot be found is reported with its own message rather than as an exit status.
  r = runInPsqlSession(st, {"no-such-psql-vardell"}, options, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exec: \"no-such-psql-vardell\": executable file not found in $PATH");
}

TEST(PsqlSessionTest, CloseEndsTheSessionAndIsSafeWithoutOne) {
  AgentState st;
  // With no session started, closing has to do nothing and leave the state as it was.
  closePsqlSession(st);
  EXPECT_FALSE(st.psql_session.running());
  // cat keeps reading without printing until its input ends, so the child stays alive until the
  // close.
  auto started = startChildSession({"sh", "-c", "exec cat >/dev/null"});
  ASSERT_TRUE(started) << started.error().message;
  st.psql_session = std::move(*started);
  // Kept aside so that the process can still be checked after the close.
  int pid = st.psql_session.pid;
  ASSERT_TRUE(st.psql_session.running());
  closePsqlSession(st);
  EXPECT_FALSE(st.psql_session.running());
  // Signal 0 only tests whether the process exists. It would still succeed for a zombie, so
  // failure shows that the child was waited for as well.
  EXPECT_NE(kill(pid, 0), 0);  // ended and reaped
}

// The session starts as a one-statement psql does (-X, the server-side
// bounds, through the postgres account's shell as root), only without -c, and
// serves every statement of the run.
TEST(PsqlSessionTest, SessionCommandIsTheQueryCommandWithoutC) {
  TempDir dir;
  std::string record = dir.file("args");
  // The fake tool appends to "starts" at each launch but overwrites the argument record. It then
  // reads its input like a session: the \set and SELECT lines match no case and are ignored, while
  // an \echo line is split into words, and its first word, the marker, is printed after a row of
  // 42 as a successful reply.
  std::string body = "echo start >> " + dir.file("starts") +
                     "\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record +
                     "\necho \"PGOPTIONS=$PGOPTIONS\" >> " + record +
                     "\nwhile IFS= read -r line; do case \"$line\" in"
                     " '\\echo '*) set -- ${line#?echo }; echo 42; echo \"$1 false 00000\";;"
                     " esac; done";
  // The same script stands in for both programs, so the test works as root, where su is called,
  // and as another user, where psql is.
  writeFakeTool(dir.path, "su", body);
  writeFakeTool(dir.path, "psql", body);
  ScopedPathPrefix path(dir.path);
  AgentState st = stateInMode(kQueryModeSession);
  st.settings.values["query_lock_timeout_ms"] = "250";
  st.settings.values["query_statement_timeout_ms"] = "5000";
  EXPECT_EQ(describe(quietQuery(st, "SELECT 'x'")), "lines:\n  [42]");
  EXPECT_EQ(describe(quietQuery(st, "SELECT 'y'")), "lines:\n  [42]");
  closePsqlSession(st);
  EXPECT_EQ(st.queries_run, 2);
  // Two queries but one launch: the second was served by the running session.
  EXPECT_EQ(readTestFile(dir.file("starts")), "start\n");
  // The login shell of "su -" starts with a fresh environment, so as root the bounds are written
  // into the command text and the PGOPTIONS seen by su is empty. Otherwise they are passed in the
  // environment.
  if (runningAsRoot()) {
    EXPECT_EQ(readTestFile(record),
              "-\npostgres\n-c\nPGOPTIONS='-c lock_timeout=250 -c statement_timeout=5000' psql -X "
              "-t -A\nPGOPTIONS=\n");
  } else {
    EXPECT_EQ(readTestFile(record),
              "-X\n-t\n-A\nPGOPTIONS=-c lock_timeout=250 -c statement_timeout=5000\n");
  }
}

// Every statement answers in the session exactly as through its own psql:
// rows, characters the shell or psql's lexer would read, errors, several
// statements in one text.
TEST(PsqlSessionPostgresTest, EveryStatementAnswersAsThroughItsOwnPsql) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "no PostgreSQL cluster for this run";
  // The unterminated literal would swallow the marker command if it were sent as it is; quoted
  // inside \set, it reaches the server as a plain syntax error. The SHOW statements compare the
  // time-outs in force in both modes.
  const char* statements[] = {
      "SELECT 1 UNION ALL SELECT 2",
      "SELECT 'it''s', '\"a\"', '$HOME', '`id`', ':foo', E'back\\\\slash'",
      "SELECT E'two\\nlines', 'tab\there', '' UNION ALL SELECT 'x', 'y', 'z'",
      "SELECT 1 WHERE false",
      "SELECT * FROM no_such_table_vardell",
      "SELECT 1; SELECT 2",
      "SELECT 1; SELECT * FROM no_such_table_vardell; SELECT 3",
      "SELECT 'a;b' -- trailing comment",
      "SELECT 'unterminated",
      "SELECT 5;",
      "",
      "SHOW lock_timeout",
      "SHOW statement_timeout",
      "SELECT current_setting('application_name'), current_user",
  };
  AgentState per_query = stateInMode(kQueryModePerQuery);
  AgentState session = stateInMode(kQueryModeSession);
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    // The expected text comes from a psql of its own rather than from constants, so messages and
    // row forms need not be written down here.
    EXPECT_EQ(describe(quietQuery(session, sql)), describe(quietQuery(per_query, sql)));
  }
  EXPECT_EQ(session.queries_run, per_query.queries_run);
  // The failing statements in the list must not have ended the session.
  EXPECT_TRUE(session.psql_session.running());
  closePsqlSession(session);
  EXPECT_FALSE(session.psql_session.running());
}

TEST(PsqlSessionPostgresTest, EachQueryKeepsItsDebugLineCountAndTime) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "no PostgreSQL cluster for this run";
  AgentState st = stateInMode(kQueryModeSession);
  ASSERT_EQ(describe(quietQuery(st, "SELECT 'started'")), "lines:\n  [started]");
  st.slowest_query_seconds = 0;  // the first statement also paid for starting the session
  testing::internal::CaptureStdout();
  auto a = executeQuery(st, "first", "SELECT 1");
  auto b = executeQuery(st, "second", "SELECT pg_sleep(0.05)");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a && b);
  std::string debug = runningAsRoot()
                          ? "DEBUG: Running as ROOT (UID=0), using su - postgres\n"
                          : "DEBUG: Running as user UID=" + std::to_string(getuid()) +
                                ", direct psql\n";
  // The line is printed for each query, not for each psql started, so the one session still gives
  // it twice.
  EXPECT_EQ(out, debug + debug);
  // The warm-up statement counts too.
  EXPECT_EQ(st.queries_run, 3);
  EXPECT_EQ(st.slowest_query, "second");
  EXPECT_GE(st.slowest_query_seconds, 0.05);
}

TEST(PsqlSessionPostgresTest, AFailedStatementLeavesTheSessionUsable) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "no PostgreSQL cluster for this run";
  AgentState st = stateInMode(kQueryModeSession);
  std::string pid = backendPid(st);
  auto bad = quietQuery(st, "SELECT * FROM no_such_table_vardell");
  ASSERT_FALSE(bad);
  // No process has exited here; the session reports the status that psql -c would have ended with.
  EXPECT_EQ(bad.error().message, "exit status 1");
  auto next = quietQuery(st, "SELECT 'after'");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, Lines{"after"});
  // The same backend answers, so the error did not cost a new connection.
  EXPECT_EQ(backendPid(st), pid);
}

TEST(PsqlSessionPostgresTest, AKilledBackendFailsOneStatementAndTheNextStartsANewSession) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "no PostgreSQL cluster for this run";
  AgentState per_query = stateInMode(kQueryModePerQuery);
  AgentState st = stateInMode(kQueryModeSession);
  const char* suicide = "SELECT pg_terminate_backend(pg_backend_pid())";
  // Killed while running its statement: the same failure as a psql of its own.
  std::string first = backendPid(st);
  EXPECT_EQ(describe(quietQuery(st, suicide)), describe(quietQuery(per_query, suicide)));
  // This runs in a session started after the previous one died, and ends that one as well.
  EXPECT_EQ(describe(quietQuery(st, suicide)), "error: exit status 2");
  std::string second = backendPid(st);
  EXPECT_NE(second, first);
  // Killed from outside between two statements: the next statement fails, the
  // one after it runs in a new session.
  auto killed = quietQuery(per_query, "SELECT pg_terminate_backend(" + second + ")");
  // The per-query state sends the kill through its own psql, so the session under test has not yet
  // noticed it.
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(*killed, Lines{"t"});
  // The first statement to meet the dead connection gets the error; it is not repeated in a new
  // session.
  EXPECT_EQ(describe(quietQuery(st, "SELECT 1")), "error: exit status 2");
  std::string third = backendPid(st);
  EXPECT_NE(third, second);
  EXPECT_EQ(describe(quietQuery(st, "SELECT 'alive'")), "lines:\n  [alive]");
}

TEST(PsqlSessionPostgresTest, AStatementTimeOutFailsOnlyThatStatement) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "no PostgreSQL cluster for this run";
  AgentState per_query = stateInMode(kQueryModePerQuery);
  AgentState st = stateInMode(kQueryModeSession);
  // Set before the first query, because the bounds are handed over when psql starts.
  for (AgentState* s : {&per_query, &st}) s->settings.values["query_statement_timeout_ms"] = "200";
  std::string pid = backendPid(st);
  const char* slow = "SELECT pg_sleep(5)";
  EXPECT_EQ(describe(quietQuery(st, slow)), describe(quietQuery(per_query, slow)));
  // Status 1, not 2: the server cancels the statement but keeps the connection, which is why the
  // backend below is still the same.
  EXPECT_EQ(describe(quietQuery(st, slow)), "error: exit status 1");
  EXPECT_EQ(describe(quietQuery(st, "SELECT 'next'")), "lines:\n  [next]");
  EXPECT_EQ(backendPid(st), pid);
}
