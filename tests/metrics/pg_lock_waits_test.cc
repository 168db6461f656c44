// Lock and wait collectors while one real session waits for another's table
// lock on the local PostgreSQL 15 cluster.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "metrics/dispatch.h"
#include "metrics/pg_fixture.h"

namespace {

// Both names are sent as application_name and are how every query here finds its session. The SQL
// in TearDown and in the test body spells them out again, so a rename has to change those literals
// too.
constexpr const char* kHolder = "vardell_lock_holder";
constexpr const char* kWaiter = "vardell_lock_waiter";

// Starts psql in the background as `app`, running `sql`; output discarded.
// It runs in a session of its own, which it has entered before this returns:
// the runner ends the whole process group of the shell that starts it.
std::string startBackgroundSession(const std::string& app, const std::string& sql) {
  // Inside sh -c, $0 is the argument after the script, here the path of the ready file. The touch
  // runs once setsid has made the new session, and exec then replaces the shell with runuser or
  // psql.
  std::string session = "touch \"$0\"; exec " + asPostgresPrefix() + "psql -X -q " +
                        shellSingleQuote("dbname=postgres application_name=" + app) + " -c " +
                        shellSingleQuote(sql);
  // mktemp -u only makes up a name, so the file appearing is the signal that the session exists.
  // The redirections keep the long-lived psql off the stderr that runShell captures. The status
  // returned is that of the final rm, so "" says nothing about psql having connected or its SQL
  // having worked; callers poll the server for that.
  return runShell("cd /; ready=$(mktemp -u); setsid sh -c " + shellSingleQuote(session) +
                  " \"$ready\" </dev/null >/dev/null 2>&1 & "
                  "while [ ! -e \"$ready\" ]; do sleep 0.05; done; rm -f \"$ready\"");
}

// The pid of the session named `app`, or "" while it is not connected.
std::string sessionPid(AgentState& st, const std::string& app) {
  // A failed query and a name shared by two sessions also give "", since just one row counts as an
  // answer.
  Result<Lines> r = executeQuery(
      st, "test", "SELECT pid FROM pg_stat_activity WHERE application_name = '" + app + "'");
  return r && r->size() == 1 ? r->front() : "";
}

// Polls `done` until it holds; false when it never does within a generous bound.
template <typename Pred>
bool eventually(Pred done) {
  // The steady clock keeps the bound independent of changes to the wall clock. The time is looked
  // at between calls, so a slow predicate can run past the 30 seconds.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Finds the collector by its metric name, as a run would, and calls it. A function that returns a
// value cannot use ASSERT, so a problem is recorded with ADD_FAILURE and the empty result lets the
// caller go on.
Lines linesOf(AgentState& st, const char* metric) {
  Collector c = findCollector(metric);
  if (c == nullptr) {
    ADD_FAILURE() << "not registered: " << metric;
    return {};
  }
  Result<Lines> r = c(st);
  if (!r) {
    ADD_FAILURE() << metric << ": " << r.error().message;
    return {};
  }
  return *r;
}

// regex_match has to cover the whole line: AccessShareLock\|[1-9]\d* accepts "AccessShareLock|3"
// but not "AccessShareLock|3|x".
size_t countMatching(const Lines& lines, const std::string& pattern) {
  std::regex re(pattern);
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return std::regex_match(l, re); });
}

std::string joined(const Lines& lines) {
  std::string s;
  for (const auto& l : lines) s += "\n  " + l;
  return s;
}

class PgLockWaitsPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and keeps the test body from running, but TearDown still runs
    // and therefore repeats this check.
    if (!postgresAvailableForTests()) GTEST_SKIP() << "needs the PostgreSQL test cluster";
    loaded_ = loadPgSchemaFixture();
    ASSERT_EQ(loaded_.error, "");
  }
  void TearDown() override {
    if (!postgresAvailableForTests()) return;
    AgentState st = pgReachableState();
    (void)executeQuery(st, "test",
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                       "application_name IN ('vardell_lock_holder', 'vardell_lock_waiter')");
    // pg_terminate_backend only signals a backend. Until the holder is really gone it keeps its
    // table lock, and DROP SCHEMA in the fixture drop would have to wait for it.
    eventually([&] { return sessionPid(st, kHolder).empty() && sessionPid(st, kWaiter).empty(); });
    dropPgSchemaFixture(loaded_);
  }
  LoadedPgFixture loaded_;
};

TEST_F(PgLockWaitsPostgresTest, AWaitingSessionIsPairedWithTheHolderOfItsLock) {
  AgentState st = pgReachableState();
  // pg_sleep keeps the transaction, and so the lock, open for 120 seconds, longer than the two
  // polls of up to 30 seconds below taken together.
  ASSERT_EQ(startBackgroundSession(kHolder,
                                   "BEGIN; LOCK TABLE vardell_fixture.lock_target IN ACCESS "
                                   "EXCLUSIVE MODE; SELECT pg_sleep(120); COMMIT;"),
            "");
  std::string holder;
  // The waiter may start only after this lock is granted; otherwise it could read the table first
  // and never wait.
  ASSERT_TRUE(eventually([&] {
    Result<Lines> r = executeQuery(
        st, "test",
        "SELECT l.pid FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE "
        "a.application_name = 'vardell_lock_holder' AND l.mode = 'AccessExclusiveLock' AND "
        "l.granted");
    if (r && r->size() == 1) holder = r->front();
    return !holder.empty();
  })) << "the holder never took its lock";

  // The line break in the waiter's query splits its lock_waits row into two lines.
  ASSERT_EQ(startBackgroundSession(kWaiter, "SELECT count(*)\nFROM vardell_fixture.lock_target"),
            "");
  std::string waiter;
  ASSERT_TRUE(eventually([&] {
    Result<Lines> r = executeQuery(
        st, "test",
        "SELECT pid FROM pg_stat_activity WHERE application_name = 'vardell_lock_waiter' AND "
        "wait_event_type = 'Lock'");
    if (r && r->size() == 1) waiter = r->front();
    return !waiter.empty();
  })) << "the waiter never waited";

  // Accepts a timestamp with or without fractional seconds, and an offset with or without minutes,
  // such as +00 or +05:30.
  const std::string ts = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?[+-]\d\d(:\d\d)?)";
  Lines waits = linesOf(st, "lock_waits");
  const std::regex first(waiter + R"(\|postgres\|)" + ts + R"(\|)" + holder +
                         R"(\|postgres\|\d+\|SELECT count\(\*\))");
  // Searching by both pids lets the test pass over rows that other sessions on the cluster may
  // add.
  auto row = std::find_if(waits.begin(), waits.end(),
                          [&](const std::string& l) { return std::regex_match(l, first); });
  ASSERT_NE(row, waits.end()) << joined(waits);
  // The row must have a successor before row + 1 is read as the second half of the query.
  ASSERT_NE(row + 1, waits.end()) << joined(waits);
  EXPECT_EQ(*(row + 1), "FROM vardell_fixture.lock_target") << joined(waits);
  Lines session = linesOf(st, "session_lock_waits");
  EXPECT_EQ(countMatching(session, waiter + R"(\|postgres\|)" + holder + R"(\|postgres\|)" + ts +
                                       R"(\|)" + ts),
            1u)
      << joined(session);

  struct Expect {
    const char* metric;
    std::string pattern;
  };
  // Counts must be at least 1 but are otherwise open, because other sessions can add to them. In
  // waiting_sessions the waiter may stand anywhere in the pid list: with waiter 102, "2|101,102"
  // matches.
  const Expect expected[] = {
      {"pg_locks", R"(AccessShareLock\|[1-9]\d*)"},
      {"blocked_queries", waiter + R"(\|postgres\|Lock\|relation)"},
      {"waiting_sessions", R"([1-9]\d*\|(\d+,)*)" + waiter + R"((,\d+)*)"},
      {"lock_queue_analysis", R"(relation\|AccessShareLock\|\d+\|\d+_granted\|[1-9]\d*_waiting)"},
      {"lock_wait_events", R"(Lock\|relation\|[1-9]\d*)"},
      {"wait_events", R"(Lock:relation\|[1-9]\d*\|\d+\.\d\d%)"},
  };
  for (const Expect& e : expected) {
    Lines lines = linesOf(st, e.metric);
    EXPECT_EQ(countMatching(lines, e.pattern), 1u) << e.metric << joined(lines);
  }
}

}  // namespace
