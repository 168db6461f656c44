// The SQL collectors against the real PostgreSQL 15 cluster with the schema
// fixture loaded, and their results when PostgreSQL is unavailable.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/process.h"
#include "base/text.h"
#include "collect/engine.h"
#include "collect/psql_session.h"
#include "metrics/dispatch.h"
#include "metrics/pg_activity.h"
#include "metrics/pg_fixture.h"

namespace {

// How a collector's lines are checked against its pattern.
enum class Shape {
  kOne,       // exactly one line, matching
  kSome,      // at least one line, every line matching
  kAny,       // zero or more lines, every line matching
  kTextTail,  // ends in free query text that may span lines: the first line matches
};

struct PgCase {
  const char* metric;
  Shape shape;
  const char* pattern;
};

#define SIZE_RE "\\d+ (bytes|kB|MB|GB|TB)"

// Every SQL metric name and the line shape it yields on a primary with the fixture.
const PgCase kPgCases[] = {
    // sessions and connections
    {"pg_connections", Shape::kOne, R"(\d+/\d+)"},
    {"pg_connections_mini", Shape::kOne, R"(\d+/\d+)"},
    {"connection_count", Shape::kSome, R"([^|]*\|\d+\|\d+\|\d+\|\d+)"},
    {"conn_by_state", Shape::kSome, R"([a-z() ]*\|\d+)"},
    {"active_sessions", Shape::kOne, R"([1-9]\d*)"},
    {"sessions_by_app", Shape::kSome, R"(.+\|[1-9]\d*)"},
    {"connection_age_distribution", Shape::kSome, R"((< 1min|1-5min|5min-1h|1h-1d|> 1d)\|\d+)"},
    {"connection_pool_efficiency", Shape::kOne,
     R"(connections=\d+\|idle=\d+\|active=\d+\|efficiency=\d+\.\d\d%)"},
    {"connection_pool_stats", Shape::kSome, R"([^|]+(\|\d+){7})"},
    {"waiting_sessions", Shape::kOne, R"([1-9]\d*\|\d+(,\d+)*)"},
    // running queries and statement statistics
    {"active_queries", Shape::kOne, R"(\d+)"},
    {"active_queries_mini", Shape::kOne, R"([1-9]\d*)"},
    {"active_queries_now", Shape::kTextTail,
     R"(\d+\|[^|]*\|.*(\|(\d+ days? )?\d\d:\d\d:\d\d(\.\d+)?)?)"},
    {"slow_queries", Shape::kOne, R"(\d+)"},
    {"pg_slow_queries", Shape::kOne, R"(\d+)"},
    {"long_running_queries", Shape::kTextTail, R"(\d+\|[^|]+\|[^|]*\|\d+\|.*)"},
    {"long_transactions", Shape::kAny, R"(\d+\|[^|]+\|[^|]+\|\d+\|[a-z() ]+)"},
    {"query_performance", Shape::kTextTail, R"(\d+(\|\d+\.\d\d){3}\|\d+\|\d+\.\d\d\|.*)"},
    {"failed_queries", Shape::kOne, R"(\d+)"},
    {"query_percentiles", Shape::kOne, R"(pg_stat_statements_enabled)"},
    {"query_stats_detail", Shape::kOne, R"(pg_stat_statements enabled)"},
    {"query_plan_cache_stats", Shape::kOne, R"([1-9]\d*\|[0-9.e+-]+\|\d+(\.\d{3})?\|[1-9]\d*)"},
    {"prepared_statements", Shape::kOne, R"(0_statements\|0_bytes\|0_avg_size)"},
    {"prepared_transactions", Shape::kAny, R"([^|]+\|\d{4}-[^|]+\|[^|]+\|[^|]+\|\d+)"},
    {"parallel_workers", Shape::kOne, R"(\d+_active\|\d+_max\|\d+_per_gather)"},
    {"jit_stats", Shape::kOne, R"([1-9]\d*\|(JIT_enabled|JIT_disabled_or_no_activity))"},
    {"log_errors", Shape::kOne, R"([01])"},
    // locks and waits (lines with waiting sessions: pg_lock_waits_test.cc)
    {"pg_locks", Shape::kAny, R"([A-Za-z]+\|\d+)"},
    {"blocked_queries", Shape::kAny, R"(\d+\|[^|]+\|[A-Za-z]+\|[A-Za-z]+)"},
    {"lock_waits", Shape::kTextTail, R"(\d+\|[^|]+\|\d{4}-[^|]+\|\d+\|[^|]+\|\d+\|.*)"},
    {"session_lock_waits", Shape::kAny, R"(\d+\|[^|]+\|\d+\|[^|]+\|\d{4}-[^|]+\|\d{4}-[^|]+)"},
    {"lock_queue_analysis", Shape::kSome, R"([a-z]+\|[A-Za-z]+\|\d+\|\d+_granted\|\d+_waiting)"},
    {"lock_wait_events", Shape::kSome, R"([A-Za-z]+\|[A-Za-z]+\|\d+)"},
    {"wait_events", Shape::kSome, R"([A-Za-z]+:[A-Za-z]+\|\d+\|\d+\.\d\d%)"},
    {"deadlocks", Shape::kOne, R"(\d+)"},
    // buffer cache, checkpoints and background writer
    {"cache_hit", Shape::kOne, R"(\d+(\.\d)?)"},
    {"cache_hit_detailed", Shape::kSome, R"([^|]+\|\d+\|\d+\|\d+\.\d\d%)"},
    {"buffer_hit_ratio", Shape::kSome, R"([^|]+\|\d+\|\d+\|(\d+\.\d\d)?)"},
    {"shared_buffer_usage", Shape::kOne, R"(\d+\.\d\d%_used\|\d+_buffers\|\d+_total)"},
    {"checkpoint_stats", Shape::kOne, R"(\d+\|\d+\|[0-9.e+]+\|[0-9.e+]+)"},
    {"checkpoint_performance", Shape::kOne,
     R"(\d+\|\d+\|\d+\.\d\d%_forced\|\d+\.\d\ds_write\|\d+\.\d\ds_sync\|\d+_buffers)"},
    {"bgwriter_stats", Shape::kOne, R"(\d+(\|\d+){6})"},
    {"bgwriter_pressure", Shape::kAny,
     R"(\d+_by_bgwriter\|\d+_by_backends\|\d+%_backend_pressure\|)"
     R"(\d+_maxwritten_stops\|\d+_backend_fsyncs)"},
    // temporary files
    {"temp_files", Shape::kSome, R"([^|]+\|[1-9]\d*\|)" SIZE_RE},
    {"temp_files_rate", Shape::kSome, R"([^|]+\|[1-9]\d*\|)" SIZE_RE},
    {"temp_file_rate", Shape::kSome, R"([^|]+\|[1-9]\d*\|)" SIZE_RE},
    // uptime and settings
    {"pg_uptime", Shape::kOne, R"((\d+ days? )?\d\d:\d\d:\d\d)"},
    {"pg_config_critical", Shape::kSome, R"([a-z_]+\|-?\d+\|\w+)"},
    {"memory_detail", Shape::kOne, R"(\d+\|\d+[kMGT]?B\|\d+[kMGT]?B\|\d+[kMGT]?B)"},
    {"config_vs_workload", Shape::kOne, R"(\d+[kMGT]?B\|\d+[kMGT]?B\|\d+)"},
    // sizes
    {"pg_database_size", Shape::kSome, R"([^|]+\|\d+\|)" SIZE_RE},
    {"db_size_growth", Shape::kSome, R"([^|]+\|)" SIZE_RE R"(\|\d+)"},
    {"database_age", Shape::kSome, R"([^|]+\|\d+\|)" SIZE_RE},
    {"tablespace_usage", Shape::kSome, R"([^|]+\|)" SIZE_RE R"(\|\d+)"},
    {"top_tables", Shape::kSome, R"([^|.]+\.[^|]+\|)" SIZE_RE R"(\|\d+)"},
    {"table_size_users", Shape::kSome, R"([^|]+\|[1-9]\d*_tables\|)" SIZE_RE},
    {"pg_wal_size", Shape::kOne, SIZE_RE},
    {"wal_count", Shape::kOne, R"([1-9]\d*)"},
    // table and index usage
    {"table_access_stats", Shape::kSome, R"([^|.]+\.[^|]+(\|\d+){5})"},
    {"full_table_scans", Shape::kSome, R"([^|.]+\.[^|]+\|[1-9]\d*\|\d+)"},
    {"index_usage", Shape::kOne,
     R"(\d+\.\d\d%_index_usage\|[1-9]\d*_total_tables\|\d+_without_index_scans)"},
    {"unused_indexes", Shape::kSome, R"([^|.]+\.[^|]+\|[^|]+\|0\|)" SIZE_RE},
    {"table_bloat", Shape::kSome, R"([^|.]+\.[^|]+\|\d{4,}\|\d+\|\d+\.\d\d\|)" SIZE_RE},
    {"table_bloat_estimate", Shape::kSome, R"([^|.]+\.[^|]+\|\d+\|[1-9]\d*\|\d+\.\d\d%)"},
    {"bloat_estimation", Shape::kOne, R"(table_bloat\|[1-9]\d*_tables\|[1-9]\d*_dead_tuples)"},
    // vacuum and wraparound
    {"vacuum_activity", Shape::kOne, R"([1-9]\d*)"},  // its own query mentions vacuum
    {"vacuum_progress", Shape::kOne,
     R"(NO_VACUUM_IN_PROGRESS|[^|]+\|[^|]+\|\d+\|\d+\|\d+\.\d\d%)"},
    {"vacuum_stats", Shape::kAny, R"([^|.]+\.[^|]+\|\d{4}-[^|]+\|\d{4}-[^|]+\|\d+\|\d+)"},
    {"autovacuum_running", Shape::kOne, R"(\d+\|.*)"},
    {"maintenance_windows", Shape::kOne, R"(last_24h_vacuums\|[1-9]\d*\|\d+)"},
    {"txid_wraparound", Shape::kSome, R"([^|]+\|\d+\|\d+\|(OK|WARNING|CRITICAL))"},
    {"multixact_usage", Shape::kSome, R"([^|]+\|\d+\|\d{1,3}(,\d{3})*_until_wraparound)"},
    // replication (the test cluster is a primary without standbys; the fixture adds a slot)
    {"pg_replica", Shape::kOne, R"(PRIMARY)"},
    {"pg_repl_slots", Shape::kSome, R"([^|]+\|(physical|logical)\|(true|false)\|\d+)"},
    {"repl_slots", Shape::kSome, R"([^|]+\|(physical|logical)\|(true|false)\|\d+)"},
    {"replication_slot_lag", Shape::kAny, R"([^|]+\|\d+)"},
    {"logical_replication_lag", Shape::kAny, R"([^|]+\|[^|]+\|logical\|[^|]+\|(true|false)\|\d+)"},
    {"replication_lag", Shape::kOne, R"(0)"},
    {"commit_lag", Shape::kOne, R"(0)"},
    {"streaming_mini", Shape::kAny, R"([^|]+(\|[^|]+){5})"},
    {"sync_replication_status", Shape::kAny, R"([a-z]+\|\d+\|.*)"},
    {"wal_receiver_status", Shape::kOne, R"(NOT_A_REPLICA\|primary_server)"},
    {"timeline_check", Shape::kOne, R"(\d+\|[0-9A-F]+/[0-9A-F]+\|[0-9A-F]{24})"},
    // security and objects
    {"security_audit", Shape::kOne,
     R"(password_encryption=[\w-]+\|ssl=(on|off)\|)"
     R"(log_connections=(on|off)\|log_disconnections=(on|off))"},
    {"role_permissions", Shape::kSome, R"([^|]+(\|(true|false)){6})"},
    {"privileged_user_activity", Shape::kOne,
     R"([1-9]\d*_superuser_sessions\|[1-9]\d*_superusers_active\|[^|]+)"},
    {"ssl_connections", Shape::kSome, R"([tf]\|\d+\|\d+\.\d\d%)"},
    {"database_ownership", Shape::kOne,
     R"([1-9]\d*_total_databases\|1_distinct_owners\|[1-9]\d*_owned_by_.+)"},
    {"extension_versions", Shape::kSome, R"([^|]+\|[^|]+\|[^|]+)"},
    {"constraint_summary", Shape::kSome, R"([a-z]\|[1-9]\d*)"},
};

// The single-value collectors and the line they give without an answer.
const std::map<std::string, std::string> kSingleValueDefaults = {
    {"active_queries", "0"},  {"active_queries_mini", "0"},   {"active_sessions", "0"},
    {"log_errors", "0"},      {"pg_uptime", "00:00:00"},      {"pg_wal_size", "0 MB"},
    {"wal_count", "0"},       {"autovacuum_running", "0|"},   {"commit_lag", "0"},
};

std::string joined(const Lines& lines) {
  std::string s;
  for (const auto& l : lines) s += "\n  " + l;
  return s;
}

bool anyLineContains(const Lines& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

Result<Lines> runMetric(AgentState& st, const std::string& metric) {
  Collector c = findCollector(metric);
  if (c == nullptr) return fail("not registered: " + metric);
  return c(st);
}

class PgCollectorsPostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!postgresAvailableForTests()) return;
    loaded_ = loadPgSchemaFixture();
  }
  static void TearDownTestSuite() {
    if (postgresAvailableForTests()) dropPgSchemaFixture(loaded_);
  }
  void SetUp() override {
    if (!postgresAvailableForTests()) GTEST_SKIP() << "needs the PostgreSQL test cluster";
    ASSERT_EQ(loaded_.error, "") << "loading tests/fixtures/pg_schema.sql "
                                  "(was scripts/pg-test-setup.sh run?)";
  }
  static inline LoadedPgFixture loaded_;
};

// Every SQL metric run once in each query mode: one psql per query, and one
// session for the whole pass as in a run.
struct ModeResults {
  std::map<std::string, Result<Lines>> by_metric;
};

const ModeResults& resultsInMode(const std::string& mode) {
  static std::map<std::string, ModeResults> cache;
  auto it = cache.find(mode);
  if (it != cache.end()) return it->second;
  ModeResults& results = cache[mode];
  AgentState st = pgReachableState();
  st.settings.values[kQueryModeKey] = mode;
  testing::internal::CaptureStdout();
  for (const PgCase& c : kPgCases) results.by_metric.emplace(c.metric, runMetric(st, c.metric));
  testing::internal::GetCapturedStdout();
  closePsqlSession(st);
  return results;
}

const char* const kQueryModes[] = {kQueryModePerQuery, kQueryModeSession};

// Metrics whose lines read counters, clocks or sizes that move between two
// passes whatever the query mode: block, transaction and statement counters,
// transaction ages, WAL positions, checkpoints, uptime, and what the server's
// other sessions are doing at that instant (connections, running queries,
// locks and waits). Both passes still check their shapes.
const std::set<std::string> kMovingMetrics = {
    "buffer_hit_ratio",    "cache_hit",          "cache_hit_detailed",   "shared_buffer_usage",
    "checkpoint_stats",    "checkpoint_performance", "bgwriter_stats",   "bgwriter_pressure",
    "connection_pool_stats", "database_age",     "txid_wraparound",      "pg_uptime",
    "query_performance",   "query_plan_cache_stats", "jit_stats",        "timeline_check",
    "failed_queries",
    "pg_wal_size",         "wal_count",          "table_access_stats",   "full_table_scans",
    "index_usage",         "pg_database_size",   "db_size_growth",       "tablespace_usage",
    "top_tables",          "table_size_users",   "pg_locks",             "lock_wait_events",
    "lock_queue_analysis", "wait_events",
    "pg_connections",      "pg_connections_mini", "connection_count",   "conn_by_state",
    "active_sessions",     "sessions_by_app",    "connection_age_distribution",
    "connection_pool_efficiency", "ssl_connections", "privileged_user_activity",
    "waiting_sessions",    "active_queries",     "active_queries_mini",  "active_queries_now",
    "slow_queries",        "pg_slow_queries",    "long_running_queries", "long_transactions",
    "parallel_workers",    "blocked_queries",    "lock_waits",           "session_lock_waits",
    "vacuum_activity",     "autovacuum_running", "vacuum_progress",
};

std::string describe(const Result<Lines>& r) {
  return r ? "lines:" + joined(*r) : "error: " + r.error().message;
}

// The lines of a pass without those of the throw-away databases that the
// central service's tests make and drop beside this one: a per-database
// metric of two passes differs by them whatever the query mode.
Result<Lines> withoutOtherTestsDatabases(const Result<Lines>& r) {
  if (!r) return r;
  Lines kept;
  for (const std::string& line : *r) {
    if (!line.starts_with("vardell_central")) kept.push_back(line);
  }
  return kept;
}

TEST_F(PgCollectorsPostgresTest, BothQueryModesGiveTheSameLinesForStableMetrics) {
  const ModeResults& per_query = resultsInMode(kQueryModePerQuery);
  const ModeResults& session = resultsInMode(kQueryModeSession);
  for (const auto& [metric, result] : per_query.by_metric) {
    if (kMovingMetrics.contains(metric)) continue;
    SCOPED_TRACE(metric);
    EXPECT_EQ(describe(withoutOtherTestsDatabases(session.by_metric.at(metric))),
              describe(withoutOtherTestsDatabases(result)));
  }
}

TEST_F(PgCollectorsPostgresTest, EverySqlCollectorYieldsItsLineShape) {
  for (const char* mode : kQueryModes)
  for (const PgCase& c : kPgCases) {
    SCOPED_TRACE(std::string(mode) + " " + c.metric);
    const Result<Lines>& r = resultsInMode(mode).by_metric.at(c.metric);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const Lines& lines = *r;
    std::regex re(c.pattern);
    switch (c.shape) {
      case Shape::kOne:
        ASSERT_EQ(lines.size(), 1u) << joined(lines);
        break;
      case Shape::kSome:
        ASSERT_FALSE(lines.empty());
        break;
      case Shape::kAny:
        break;
      case Shape::kTextTail:
        if (!lines.empty()) {
          EXPECT_TRUE(std::regex_match(lines.front(), re)) << lines.front();
        }
        continue;
    }
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, re)) << line;
  }
}

TEST_F(PgCollectorsPostgresTest, FixtureObjectsShowInTheirLists) {
  struct Expect {
    const char* metric;
    const char* line;
  };
  const Expect expected[] = {
      {"table_bloat_estimate", "vardell_fixture.orders|3000|2000|40.00%"},
      {"full_table_scans", "vardell_fixture.audit_log|1|100"},
      {"query_percentiles", "pg_stat_statements_enabled"},
      {"pg_repl_slots", "vardell_fixture_slot|physical|false|0"},
      {"repl_slots", "vardell_fixture_slot|physical|false|0"},
      // A database that has read no block keeps its row with an empty percentage.
      {"buffer_hit_ratio", "vardell_fixture_idle|0|0|"},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.metric);
    AgentState st = pgReachableState();
    Result<Lines> r = runMetric(st, e.metric);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_NE(std::find(r->begin(), r->end(), e.line), r->end()) << joined(*r);
  }
  AgentState st = pgReachableState();
  Result<Lines> unused = runMetric(st, "unused_indexes");
  ASSERT_TRUE(unused.has_value()) << unused.error().message;
  EXPECT_TRUE(anyLineContains(*unused, "vardell_fixture.orders_note_idx|orders|0|"))
      << joined(*unused);
  Result<Lines> top = runMetric(st, "top_tables");
  ASSERT_TRUE(top.has_value()) << top.error().message;
  EXPECT_TRUE(anyLineContains(*top, "vardell_fixture.MixedCase|")) << joined(*top);
  Result<Lines> bloat = runMetric(st, "table_bloat");
  ASSERT_TRUE(bloat.has_value()) << bloat.error().message;
  EXPECT_TRUE(anyLineContains(*bloat, "vardell_fixture.orders|2000|3000|40.00|")) << joined(*bloat);
}

TEST_F(PgCollectorsPostgresTest, RowsWithANullPartVanish) {
  AgentState st = pgReachableState();
  // audit_log has no index, so its idx_scan is NULL: gone from table_access_stats...
  Result<Lines> access = runMetric(st, "table_access_stats");
  ASSERT_TRUE(access.has_value()) << access.error().message;
  EXPECT_FALSE(anyLineContains(*access, "vardell_fixture.audit_log|")) << joined(*access);
  EXPECT_TRUE(anyLineContains(*access, "vardell_fixture.orders|")) << joined(*access);
  // ...while index_usage still counts it among all user tables.
  Result<Lines> tables = executeQuery(st, "test", "SELECT count(*) FROM pg_stat_user_tables");
  ASSERT_TRUE(tables.has_value() && tables->size() == 1u);
  Result<Lines> usage = runMetric(st, "index_usage");
  ASSERT_TRUE(usage.has_value()) << usage.error().message;
  ASSERT_EQ(usage->size(), 1u);
  EXPECT_NE(usage->front().find("|" + tables->front() + "_total_tables|"), std::string::npos)
      << usage->front();
  // vacuumed was vacuumed by hand only: its unset last_autovacuum drops the row.
  Result<Lines> vacuums = runMetric(st, "vacuum_stats");
  ASSERT_TRUE(vacuums.has_value()) << vacuums.error().message;
  EXPECT_FALSE(anyLineContains(*vacuums, "vardell_fixture.vacuumed|")) << joined(*vacuums);
  // max_connections has no unit, so its settings row is NULL.
  Result<Lines> config = runMetric(st, "pg_config_critical");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_FALSE(anyLineContains(*config, "max_connections|")) << joined(*config);
  EXPECT_TRUE(anyLineContains(*config, "work_mem|")) << joined(*config);
  // vardell_fixture_idle has read no block: its percentage is NULL, so its row is gone.
  Result<Lines> hits = runMetric(st, "cache_hit_detailed");
  ASSERT_TRUE(hits.has_value()) << hits.error().message;
  EXPECT_FALSE(anyLineContains(*hits, "vardell_fixture_idle|")) << joined(*hits);
  EXPECT_TRUE(anyLineContains(*hits, "postgres|")) << joined(*hits);
}

// The mean is read by its name in the row, so the count works on this
// server's mean_exec_time as on the mean_time of servers before 13.
TEST_F(PgCollectorsPostgresTest, FailedQueriesCountsAStatementSlowerThanOneSecond) {
  AgentState st = pgReachableState();
  // A role of its own gives the slow statement an entry no other session
  // shares; named by the process, so a second test run on the same cluster
  // does not drop it in between.
  const std::string role = "vardell_slow_probe_" + std::to_string(getpid());
  auto sql = [&](const std::string& text) { return executeQuery(st, "test", text); };
  ASSERT_TRUE(sql("DROP ROLE IF EXISTS " + role).has_value());
  ASSERT_TRUE(sql("CREATE ROLE " + role).has_value());
  Result<Lines> before = runMetric(st, "failed_queries");
  ASSERT_TRUE(before.has_value()) << before.error().message;
  ASSERT_EQ(before->size(), 1u);
  ASSERT_TRUE(sql("SET ROLE " + role + "; SELECT pg_sleep(1.1)").has_value());
  Result<Lines> after = runMetric(st, "failed_queries");
  Result<Lines> mine = sql("SELECT count(*) FROM pg_stat_statements WHERE userid = '" + role +
                           "'::regrole AND query LIKE '%pg_sleep%' AND mean_exec_time > 1000");
  (void)sql("DROP ROLE IF EXISTS " + role);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  ASSERT_EQ(after->size(), 1u);
  ASSERT_TRUE(mine.has_value()) << mine.error().message;
  EXPECT_EQ(*mine, Lines{"1"});
  // Counted among the cluster's slow statements. Not compared with the count
  // before: other sessions add statements meanwhile, and when the view is
  // full PostgreSQL evicts the least used entries, slow ones among them.
  EXPECT_GE(parseIntOrZero(after->front()), 1) << before->front() << " then " << after->front();
}

TEST_F(PgCollectorsPostgresTest, PayloadNamesSharedByTwoMetricsAreBothWritten) {
  EXPECT_EQ(findCollector("slow_queries"), findCollector("pg_slow_queries"));
  AgentState st = pgReachableState();
  std::string payload;
  const std::vector<std::string> names = {"slow_queries", "pg_slow_queries", "pg_repl_slots",
                                          "repl_slots", "pg_uptime"};
  int index = 0;
  for (const std::string& name : names) {
    Collector c = findCollector(name);
    ASSERT_NE(c, nullptr) << name;
    collectMetricWithIndex(st, payload, name, c, ++index, static_cast<int>(names.size()));
  }
  EXPECT_EQ(st.metrics_success, 5);
  EXPECT_TRUE(std::regex_search(
      payload, std::regex(R"(^SLOW_QUERIES\|\d+\|\d+\.\d{3}\nSLOW_QUERIES\|\d+\|\d+\.\d{3}\n)")))
      << payload;
  // The fixture's slot is written under REPL_SLOTS by each of the two names (four bars:
  // the duration goes on its own line).
  EXPECT_TRUE(std::regex_search(
      payload, std::regex(R"(\nREPL_SLOTS\|vardell_fixture_slot\|physical\|false\|0\n\d+\.\d{3}\n)"
                          R"(REPL_SLOTS\|vardell_fixture_slot\|physical\|false\|0\n\d+\.\d{3}\n)"
                          R"(UPTIME\|(\d+ days? )?\d\d:\d\d:\d\d\|\d+\.\d{3}\n$)")))
      << payload;
}

// Without PostgreSQL no psql starts: list collectors give no line and
// single-value collectors their default.
TEST(PgCollectorsUnavailableTest, ListsAreEmptyAndSingleValuesFallBack) {
  // The table names all 90 SQL metric names, each once.
  std::set<std::string> names;
  for (const PgCase& c : kPgCases) names.insert(c.metric);
  EXPECT_EQ(names.size(), 90u);
  for (const PgCase& c : kPgCases) {
    SCOPED_TRACE(c.metric);
    AgentState st;
    st.pg_available = false;
    Result<Lines> r = runMetric(st, c.metric);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto def = kSingleValueDefaults.find(c.metric);
    if (def == kSingleValueDefaults.end()) {
      EXPECT_TRUE(r->empty()) << joined(*r);
    } else {
      EXPECT_EQ(*r, Lines{def->second});
    }
    EXPECT_EQ(st.queries_run, 0);
  }
}

}  // namespace

// The failed_queries statement on a database of its own: without the
// extension it answers the fixed text instead of failing to parse, and with
// it the count, read from the row by column name, includes a slow statement.
TEST(FailedQueriesPostgresTest, AnswersWithAndWithoutTheExtensionInTheDatabase) {
  if (!std::getenv("VARDELL_TEST_PG")) GTEST_SKIP() << "VARDELL_TEST_PG not set";
  const std::string db = "vardell_failed_queries_probe";
  // Root reaches the cluster as the postgres account; postgres itself directly.
  auto psql = [&](const std::string& database, const std::string& sql) {
    std::vector<std::string> argv = {"psql", "-X", "-At", "-v", "ON_ERROR_STOP=1",
                                     "-d", database, "-c", sql};
    if (geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    return runProgram(argv);
  };
  ASSERT_TRUE(psql("postgres", "DROP DATABASE IF EXISTS " + db));
  ASSERT_TRUE(psql("postgres", "CREATE DATABASE " + db));
  Result<std::string> without = psql(db, std::string(failedQueriesSql()));
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_EQ(*without, "pg_stat_statements_not_enabled\n");
  ASSERT_TRUE(psql(db, "CREATE EXTENSION pg_stat_statements"));
  ASSERT_TRUE(psql(db, "SELECT pg_sleep(1.1)"));
  Result<std::string> with = psql(db, std::string(failedQueriesSql()));
  ASSERT_TRUE(with) << with.error().message;
  EXPECT_TRUE(std::regex_match(*with, std::regex("[1-9]\\d*\n"))) << *with;
  EXPECT_TRUE(psql("postgres", "DROP DATABASE " + db));
}
