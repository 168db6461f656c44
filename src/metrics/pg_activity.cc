/*
 * Pairs fixed SQL statements with metric names and passes them, with the collection context, to
 * queryLines or querySingleValue, which supply the result. The collectors hold no logic of their
 * own: filtering, rounding, ordering and limits happen in the SQL, and many statements also join
 * their columns with '|' on the server. The collectors share no mutable state and can run in any
 * order. Those that use querySingleValue also pass "0" as a fallback. In SQL, joining text with a
 * null gives null, so a change to a joined column must consider nulls.
 */
#include "metrics/pg_activity.h"

#include <string_view>

#include "metrics/pg_query.h"

namespace {

// The filter leaves a single pg_settings row, so the cross join just attaches the limit to every
// process row. GROUP BY is needed to show setting beside the count. With 12 processes and a limit
// of 100 the result is 12/100.
constexpr std::string_view kPGConnectionsSql =
    "SELECT count(*) || '/' || setting FROM pg_stat_activity, pg_settings WHERE "
    "pg_settings.name = 'max_connections' GROUP BY setting";

// The three sums count states in one pass over the view. Other states, such as an aborted
// transaction, enter only the total, so the three need not add up to it. Processes without a
// database form a group with a null name.
constexpr std::string_view kConnectionCountSql =
    "SELECT datname, count(*) as connections, sum(case when state = 'active' then 1 else 0 "
    "end) as active, sum(case when state = 'idle' then 1 else 0 end) as idle, sum(case when"
    " state = 'idle in transaction' then 1 else 0 end) as idle_in_transaction FROM "
    "pg_stat_activity GROUP BY datname ORDER BY connections DESC";

// Processes that report no state are grouped together under a null state.
constexpr std::string_view kConnByStateSql =
    "SELECT state, count(*) FROM pg_stat_activity GROUP BY state";

// DISTINCT counts users and not sessions: one user with five active sessions adds 1.
constexpr std::string_view kActiveSessionsSql =
    "SELECT count(DISTINCT usename) FROM pg_stat_activity WHERE state = 'active'";

// The comparison with '' also drops null names, because it then yields null and not true.
constexpr std::string_view kSessionsByAppSql =
    "SELECT application_name || '|' || count(*) FROM pg_stat_activity WHERE "
    "application_name != '' GROUP BY application_name ORDER BY count(*) DESC";

// The branches are tested in order, so each takes only what the earlier ones left: a session 3
// minutes old fails the first test and lands in '1-5min'. The buckets are sorted as text, not by
// age.
constexpr std::string_view kConnectionAgeDistributionSql =
    "SELECT CASE WHEN backend_start > now() - interval '1 minute' THEN '< 1min' WHEN "
    "backend_start > now() - interval '5 minutes' THEN '1-5min' WHEN backend_start > now() "
    "- interval '1 hour' THEN '5min-1h' WHEN backend_start > now() - interval '1 day' THEN "
    "'1h-1d' ELSE '> 1d' END as age_bucket, count(*) FROM pg_stat_activity WHERE pid != "
    "pg_backend_pid() GROUP BY age_bucket ORDER BY age_bucket";

// A CASE without ELSE gives null, which count skips, so each count covers one state. The factor
// 100.0 forces numeric instead of integer division, and NULLIF prevents division by zero. With 3
// active out of 8 the efficiency is 37.50%.
constexpr std::string_view kConnectionPoolEfficiencySql =
    "SELECT 'connections=' || count(*) || '|' || 'idle=' || count(CASE WHEN state = 'idle' "
    "THEN 1 END) || '|' || 'active=' || count(CASE WHEN state = 'active' THEN 1 END) || '|'"
    " || 'efficiency=' || round(100.0 * count(CASE WHEN state = 'active' THEN 1 END) / "
    "NULLIF(count(*), 0), 2) || '%' FROM pg_stat_activity WHERE pid != pg_backend_pid()";

// numbackends is a current figure, while the other numbers accumulate until the statistics are
// reset. A row with a null datname fails the NOT IN test and is left out too.
constexpr std::string_view kConnectionPoolStatsSql =
    "SELECT datname || '|' || numbackends || '|' || xact_commit || '|' || xact_rollback || "
    "'|' || blks_read || '|' || blks_hit || '|' || tup_returned || '|' || tup_fetched FROM "
    "pg_stat_database WHERE datname NOT IN ('template0', 'template1') ORDER BY numbackends "
    "DESC";

// string_agg over no rows is null, and that makes the whole joined value null even though count(*)
// is 0.
constexpr std::string_view kWaitingSessionsSql =
    "SELECT count(*) || '|' || string_agg(pid::text, ',') FROM pg_stat_activity WHERE "
    "wait_event IS NOT NULL";

constexpr std::string_view kActiveQueriesRealSql =
    "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query NOT LIKE "
    "'%pg_stat_activity%'";

// With no filter on the query text, the session running this statement normally counts itself, so
// expect at least 1.
constexpr std::string_view kActiveQueriesMiniSql =
    "SELECT count(*) FROM pg_stat_activity WHERE state = 'active'";

// WHERE cannot use the duration alias, so the expression is repeated there, while ORDER BY can.
// COALESCE replaces only a null application name; an empty one stays empty.
constexpr std::string_view kActiveQueriesNowSql =
    "SELECT pid, COALESCE(application_name, 'unknown') as app, substr(query, 1, 50) as "
    "query_preview, now() - query_start as duration FROM pg_stat_activity WHERE state = "
    "'active' AND query NOT LIKE '%pg_stat_activity%' AND now() - query_start > interval '1"
    " second' ORDER BY duration DESC LIMIT 5";

// The state test matters: an idle session keeps the start time of its last query, which may be
// long past.
constexpr std::string_view kSlowQueriesSql =
    "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query_start < now() -"
    " interval '30 seconds'";

// Ascending query_start puts the longest-running query first, so LIMIT keeps the oldest ones. The
// cast to int rounds the age to whole seconds.
constexpr std::string_view kLongRunningQueriesSql =
    "SELECT pid || '|' || usename || '|' || COALESCE(application_name, 'unknown') || '|' ||"
    " extract(epoch from (now() - query_start))::int || '|' || substr(query, 1, 50) FROM "
    "pg_stat_activity WHERE state = 'active' AND now() - query_start > interval '30 "
    "seconds' AND query NOT LIKE '%pg_stat_activity%' ORDER BY query_start LIMIT 10";

// The state is printed but not filtered on, so a session sitting idle inside an open transaction
// is listed as well.
constexpr std::string_view kLongTransactionsSql =
    "SELECT pid || '|' || usename || '|' || datname || '|' || extract(epoch from (now() - "
    "xact_start))::int || '|' || state FROM pg_stat_activity WHERE xact_start IS NOT NULL "
    "AND now() - xact_start > interval '5 minutes' ORDER BY xact_start LIMIT 10";

// Needs the pg_stat_statements extension and the column names used from PostgreSQL 13 on. The
// casts are there because two-argument round takes numeric, not double precision. The sixth field
// is the cache hit percentage: 900 hits and 100 reads give 90.00.
constexpr std::string_view kQueryPerformanceSql =
    "SELECT calls || '|' || round(total_exec_time::numeric, 2) || '|' || "
    "round(mean_exec_time::numeric, 2) || '|' || round(stddev_exec_time::numeric, 2) || '|'"
    " || rows || '|' || round(100.0 * shared_blks_hit / NULLIF(shared_blks_hit + "
    "shared_blks_read, 0), 2) || '|' || LEFT(query, 100) FROM pg_stat_statements WHERE "
    "query NOT LIKE '%pg_stat_statements%' ORDER BY total_exec_time DESC LIMIT 10";

// Looks only in the extension catalog, so it also works in a database where pg_stat_statements
// does not exist.
constexpr std::string_view kQueryPercentilesSql =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_extension WHERE extname = "
    "'pg_stat_statements') THEN 'pg_stat_statements_enabled' ELSE "
    "'pg_stat_statements_not_enabled' END";

// The same test as kQueryPercentilesSql, but the answers are worded with blanks where that one has
// underscores after the extension name.
constexpr std::string_view kQueryStatsDetailSql =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_extension WHERE extname = "
    "'pg_stat_statements') THEN 'pg_stat_statements enabled' ELSE 'pg_stat_statements not "
    "enabled' END";

// The mean column is read by name from the row, so one statement serves the
// servers that call it mean_time and those (13 and later) that call it
// mean_exec_time, without asking the server for its version.
// The count runs through query_to_xml, so pg_stat_statements is named only
// when the extension is there: named in the statement itself, a database
// without it fails the whole statement at parse time instead of answering
// "pg_stat_statements_not_enabled".
constexpr std::string_view kFailedQueriesSql =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_extension WHERE extname = "
    "'pg_stat_statements') THEN (xpath('/row/c/text()', query_to_xml('SELECT count(*) AS c "
    "FROM pg_stat_statements s WHERE COALESCE(to_jsonb(s)->>''mean_exec_time'', "
    "to_jsonb(s)->>''mean_time'')::float8 > 1000', false, true, '')))[1]::text "
    "ELSE 'pg_stat_statements_not_enabled' END";

// Third field: mean over functions of total_time / calls, in ms; all zeros when none is tracked.
constexpr std::string_view kQueryPlanCacheStatsSql =
    "SELECT COALESCE(sum(calls), 0) || '|' || COALESCE(sum(total_time), 0) || '|' || "
    "COALESCE(round(avg(total_time / NULLIF(calls, 0))::numeric, 3), 0) || '|' || count(*) "
    "FROM pg_stat_user_functions";

// The CASE avoids dividing by zero, so no statements gives 0_statements|0_bytes|0_avg_size. The
// average is an integer division: lengths 100 and 101 give 100.
constexpr std::string_view kPreparedStatementsSql =
    "SELECT count(*) || '_statements|' || COALESCE(sum(length(statement)), 0) || '_bytes|' "
    "|| CASE WHEN count(*) > 0 THEN (sum(length(statement)) / count(*))::text ELSE '0' END "
    "|| '_avg_size' FROM pg_prepared_statements";

// The last field is the age since the prepare step. A prepared transaction keeps its locks until
// it is committed or rolled back, so old entries matter most.
constexpr std::string_view kPreparedTransactionsSql =
    "SELECT gid || '|' || prepared || '|' || owner || '|' || database || '|' || "
    "extract(epoch from now() - prepared)::int FROM pg_prepared_xacts ORDER BY prepared";

// leader_pid is null for ordinary sessions, so count skips them. The settings are not table
// columns and need no GROUP BY. Three workers under limits of 8 and 2 give
// 3_active|8_max|2_per_gather.
constexpr std::string_view kParallelWorkersSql =
    "SELECT count(CASE WHEN leader_pid IS NOT NULL THEN 1 END) || '_active|' || "
    "current_setting('max_parallel_workers')::text || '_max|' || "
    "current_setting('max_parallel_workers_per_gather')::text || '_per_gather' FROM "
    "pg_stat_activity";

// Count: tracked functions whose name begins with "jit"; 0 when track_functions records none.
constexpr std::string_view kJITStatsSql =
    "SELECT count(*) || '|' || CASE WHEN current_setting('jit') = 'on' THEN 'JIT_enabled' "
    "ELSE 'JIT_disabled_or_no_activity' END FROM pg_stat_user_functions WHERE funcname LIKE"
    " 'jit%'";

// The view has one row per database, so the count is 0 or 1. xact_rollback is cumulative, so the
// result stays 1 until the statistics are reset.
constexpr std::string_view kLogErrorsSql =
    "SELECT count(*) FROM pg_stat_database WHERE datname = current_database() AND "
    "xact_rollback > 0";

}  // namespace

// The view points at a string literal, so it stays valid for the life of the program.
std::string_view failedQueriesSql() { return kFailedQueriesSql; }

Result<Lines> collectPGConnections(const CollectContext& st) {
  return queryLines(st, "pg_connections", kPGConnectionsSql);
}

// Runs the shared statement again instead of reusing the earlier result, so the two metrics can
// differ slightly within one run.
Result<Lines> collectPGConnectionsMini(const CollectContext& st) {
  return queryLines(st, "pg_connections_mini", kPGConnectionsSql);
}

Result<Lines> collectConnectionCount(const CollectContext& st) {
  return queryLines(st, "pg_connection_count", kConnectionCountSql);
}

Result<Lines> collectConnByState(const CollectContext& st) {
  return queryLines(st, "conn_by_state", kConnByStateSql);
}

Result<Lines> collectActiveSessions(const CollectContext& st) {
  return querySingleValue(st, "active_sessions", kActiveSessionsSql, "0");
}

Result<Lines> collectSessionsByApp(const CollectContext& st) {
  return queryLines(st, "sessions_by_app", kSessionsByAppSql);
}

Result<Lines> collectConnectionAgeDistribution(const CollectContext& st) {
  return queryLines(st, "connection_age_distribution", kConnectionAgeDistributionSql);
}

Result<Lines> collectConnectionPoolEfficiency(const CollectContext& st) {
  return queryLines(st, "connection_pool_efficiency", kConnectionPoolEfficiencySql);
}

Result<Lines> collectConnectionPoolStats(const CollectContext& st) {
  return queryLines(st, "connection_pool_stats", kConnectionPoolStatsSql);
}

Result<Lines> collectWaitingSessions(const CollectContext& st) {
  return queryLines(st, "waiting_sessions", kWaitingSessionsSql);
}

Result<Lines> collectActiveQueriesReal(const CollectContext& st) {
  return querySingleValue(st, "active_queries", kActiveQueriesRealSql, "0");
}

Result<Lines> collectActiveQueriesMini(const CollectContext& st) {
  return querySingleValue(st, "active_queries_mini", kActiveQueriesMiniSql, "0");
}

Result<Lines> collectActiveQueriesNow(const CollectContext& st) {
  return queryLines(st, "active_queries_now", kActiveQueriesNowSql);
}

Result<Lines> collectSlowQueries(const CollectContext& st) {
  return queryLines(st, "pg_slow_queries", kSlowQueriesSql);
}

Result<Lines> collectLongRunningQueries(const CollectContext& st) {
  return queryLines(st, "long_running_queries", kLongRunningQueriesSql);
}

Result<Lines> collectLongTransactions(const CollectContext& st) {
  return queryLines(st, "long_transactions", kLongTransactionsSql);
}

Result<Lines> collectQueryPerformance(const CollectContext& st) {
  return queryLines(st, "query_performance", kQueryPerformanceSql);
}

Result<Lines> collectQueryPercentiles(const CollectContext& st) {
  return queryLines(st, "query_percentiles", kQueryPercentilesSql);
}

Result<Lines> collectQueryStatsDetail(const CollectContext& st) {
  return queryLines(st, "query_stats_detail", kQueryStatsDetailSql);
}

// to_jsonb turns a row into JSON, where an absent column reads as null, so COALESCE moves on to
// the other name. The inner count comes back as XML, and xpath picks its text out.
Result<Lines> collectFailedQueries(const CollectContext& st) {
  return queryLines(st, "failed_queries", kFailedQueriesSql);
}

// The third field gives each function equal weight. Functions with 10 calls in 20 ms and 1 call in
// 4 ms have means 2 and 4, so the line is 11|24|3.000|2.
Result<Lines> collectQueryPlanCacheStats(const CollectContext& st) {
  return queryLines(st, "query_plan_cache_stats", kQueryPlanCacheStatsSql);
}

Result<Lines> collectPreparedStatements(const CollectContext& st) {
  return queryLines(st, "prepared_statements", kPreparedStatementsSql);
}

Result<Lines> collectPreparedTransactions(const CollectContext& st) {
  return queryLines(st, "prepared_transactions", kPreparedTransactionsSql);
}

Result<Lines> collectParallelWorkers(const CollectContext& st) {
  return queryLines(st, "parallel_workers", kParallelWorkersSql);
}

// The two fields are independent: the word follows the jit setting alone, so 0|JIT_enabled is a
// normal answer.
Result<Lines> collectJITStats(const CollectContext& st) {
  return queryLines(st, "jit_stats", kJITStatsSql);
}

Result<Lines> collectLogErrors(const CollectContext& st) {
  return querySingleValue(st, "log_errors", kLogErrorsSql, "0");
}
