/*
 * Reports vacuum activity and history, and how much transaction-ID and multixact headroom a
 * PostgreSQL server has left. A collector pairs a metric label with one constant SQL text and
 * passes both to queryLines, or to querySingleValue where one line is wanted. Layout, thresholds
 * and sorting are done in the SQL, so changing a line's format means editing the query, not the
 * collector. The collectors share no state and can run in any order.
 */
#include "metrics/pg_maintenance.h"

#include <string_view>

#include "metrics/pg_query.h"

namespace {

constexpr std::string_view kVacuumActivitySql =
    "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%vacuum%'";

// LIMIT 1 keeps the scalar subquery valid when several vacuums run; with no row it is null and
// COALESCE supplies the marker. 250 of 1000 blocks scanned prints 25.00%.
constexpr std::string_view kVacuumProgressSql =
    "SELECT COALESCE((SELECT datname || '|' || phase || '|' || heap_blks_total || '|' || "
    "heap_blks_scanned || '|' || round(100.0 * heap_blks_scanned / NULLIF(heap_blks_total, "
    "0), 2) || '%' FROM pg_stat_progress_vacuum LIMIT 1), 'NO_VACUUM_IN_PROGRESS')";

constexpr std::string_view kVacuumStatsSql =
    "SELECT schemaname || '.' || relname || '|' || last_vacuum || '|' || last_autovacuum ||"
    " '|' || vacuum_count || '|' || autovacuum_count FROM pg_stat_user_tables WHERE "
    "vacuum_count > 0 OR autovacuum_count > 0 ORDER BY GREATEST(last_vacuum, "
    "last_autovacuum) DESC NULLS LAST LIMIT 20";

// The pattern is anchored at the start, so this statement, which begins with SELECT, does not
// count itself.
constexpr std::string_view kAutovacuumRunningSql =
    "SELECT count(*) || '|' || COALESCE(string_agg(COALESCE(query,''), '|'), '') FROM "
    "pg_stat_activity WHERE query LIKE 'autovacuum:%'";

// Churn adds a table's cumulative deletes and updates, not just those of the last day; with no
// matching table max() is null and becomes 0.
constexpr std::string_view kMaintenanceWindowsSql =
    "SELECT 'last_24h_vacuums|' || count(*) || '|' || COALESCE(max(n_tup_del + n_tup_upd), "
    "0) FROM pg_stat_user_tables WHERE last_vacuum > now() - interval '24 hours' OR "
    "last_autovacuum > now() - interval '24 hours'";

// The higher threshold is tested first. An age of 1200000000 leaves 947483647 and reads WARNING;
// exactly 1000000000 is still OK.
constexpr std::string_view kTxidWraparoundSql =
    "SELECT datname, age(datfrozenxid) as current_age, 2147483647 - age(datfrozenxid) as "
    "txids_until_wraparound, CASE WHEN age(datfrozenxid) > 1500000000 THEN 'CRITICAL' WHEN "
    "age(datfrozenxid) > 1000000000 THEN 'WARNING' ELSE 'OK' END as status FROM pg_database"
    " WHERE datistemplate = false ORDER BY age(datfrozenxid) DESC";

// mxid_age reads datminmxid as the multixact ID it is; the mask fits all ten digits.
constexpr std::string_view kMultixactUsageSql =
    "SELECT datname || '|' || mxact_age || '|' || CASE WHEN mxact_age > 1500000000 THEN "
    "'CRITICAL' WHEN mxact_age > 1000000000 THEN 'WARNING' ELSE to_char(2147483647 - "
    "mxact_age, 'FM9,999,999,999') || '_until_wraparound' END FROM (SELECT datname, "
    "mxid_age(datminmxid) as mxact_age FROM pg_database WHERE datistemplate = false) t "
    "ORDER BY mxact_age DESC";

}  // namespace

Result<Lines> collectVacuumActivity(const CollectContext& st) {
  return queryLines(st, "pg_vacuum_activity", kVacuumActivitySql);
}

Result<Lines> collectVacuumProgress(const CollectContext& st) {
  return queryLines(st, "vacuum_progress", kVacuumProgressSql);
}

Result<Lines> collectVacuumStats(const CollectContext& st) {
  return queryLines(st, "vacuum_stats", kVacuumStatsSql);
}

Result<Lines> collectAutovacuumRunning(const CollectContext& st) {
  return querySingleValue(st, "autovacuum_running", kAutovacuumRunningSql, "0|");
}

Result<Lines> collectMaintenanceWindows(const CollectContext& st) {
  return queryLines(st, "maintenance_windows", kMaintenanceWindowsSql);
}

Result<Lines> collectTxidWraparound(const CollectContext& st) {
  return queryLines(st, "txid_wraparound", kTxidWraparoundSql);
}

// The inner SELECT names the age so that the CASE and the sort can reuse it. An age of 500 prints
// 2,147,483,147_until_wraparound.
Result<Lines> collectMultixactUsage(const CollectContext& st) {
  return queryLines(st, "multixact_usage", kMultixactUsageSql);
}
