/*
 * Measures the disk space of databases, tablespaces, tables and WAL, and reports table scans,
 * unused indexes and dead rows. Collectors pass a label and a constant query to queryLines; the
 * two WAL metrics take a single line through querySingleValue, with a default. Sizes are looked up
 * while the query runs, whereas scan and row figures come from the server's statistics. Table and
 * index metrics cover the connected database, so another database needs its own connection.
 */
#include "metrics/pg_storage.h"

#include <string_view>

#include "metrics/pg_query.h"

namespace {

// Returns name, bytes and readable size as separate columns. pg_database_size() needs the right to
// connect to the database or to read its statistics; one refusal fails the whole query.
constexpr std::string_view kPGDatabaseSizeSql =
    "SELECT datname, pg_database_size(datname) as size_bytes, "
    "pg_size_pretty(pg_database_size(datname)) as size_pretty FROM pg_database WHERE "
    "datistemplate = false ORDER BY pg_database_size(datname) DESC";

// The same databases and sizes as kPGDatabaseSizeSql, joined with "|" and with the readable size
// before the bytes. These are current sizes; growth appears by comparing two runs.
constexpr std::string_view kDbSizeGrowthSql =
    "SELECT datname || '|' || pg_size_pretty(pg_database_size(datname)) || '|' || "
    "pg_database_size(datname) FROM pg_database WHERE datistemplate = false ORDER BY "
    "pg_database_size(datname) DESC";

// In ORDER BY the name age means the output column, so the database with the oldest unfrozen
// transaction ID comes first.
constexpr std::string_view kDatabaseAgeSql =
    "SELECT datname, age(datfrozenxid) as age, pg_size_pretty(pg_database_size(datname)) as"
    " size FROM pg_database WHERE datistemplate = false ORDER BY age DESC";

constexpr std::string_view kTablespaceUsageSql =
    "SELECT spcname, pg_size_pretty(pg_tablespace_size(oid)) as size, "
    "pg_tablespace_size(oid) as size_bytes FROM pg_tablespace ORDER BY "
    "pg_tablespace_size(oid) DESC";

// Names are quoted before the size lookups so mixed-case or unusual table
// names resolve instead of failing the whole metric.
constexpr std::string_view kTopTablesSql =
    "SELECT schemaname || '.' || tablename || '|' || "
    "pg_size_pretty(pg_total_relation_size(quote_ident(schemaname)||'.'||quote_ident(tablename))) || '|' || "
    "pg_total_relation_size(quote_ident(schemaname)||'.'||quote_ident(tablename)) FROM pg_tables WHERE schemaname NOT"
    " IN ('pg_catalog', 'information_schema') ORDER BY "
    "pg_total_relation_size(quote_ident(schemaname)||'.'||quote_ident(tablename)) DESC LIMIT 20";

// Prints owner|N_tables|size per table owner. The size includes indexes and TOAST data, and the
// sort repeats the sum because the readable text would not sort by size.
constexpr std::string_view kTableSizeUsersSql =
    "SELECT tableowner || '|' || count(*) || '_tables|' || "
    "pg_size_pretty(sum(pg_total_relation_size(quote_ident(schemaname)||'.'||quote_ident(tablename)))) FROM pg_tables"
    " WHERE schemaname NOT IN ('pg_catalog', 'information_schema') GROUP BY tableowner "
    "ORDER BY sum(pg_total_relation_size(quote_ident(schemaname)||'.'||quote_ident(tablename))) DESC";

// pg_ls_waldir() is restricted to superusers and roles granted access, such as pg_monitor; for
// others the query fails.
constexpr std::string_view kPGWalSizeSql =
    "SELECT pg_size_pretty(sum(size)) FROM pg_ls_waldir()";

// Counts the files in the WAL directory, which can include timeline history and backup files
// besides segments.
constexpr std::string_view kWalCountSql =
    "SELECT count(*) FROM pg_ls_waldir()";

// After the table name come sequential scans, index scans, inserts, updates and deletes, as
// running totals since the last statistics reset.
constexpr std::string_view kTableAccessStatsSql =
    "SELECT schemaname || '.' || relname || '|' || seq_scan || '|' || idx_scan || '|' || "
    "n_tup_ins || '|' || n_tup_upd || '|' || n_tup_del FROM pg_stat_user_tables ORDER BY "
    "seq_scan + idx_scan DESC LIMIT 20";

// Tables with no recorded writes are left out. Sorting by rows read puts one scan of 1000000 rows
// above 100 scans of 50 rows, which read 5000.
constexpr std::string_view kFullTableScansSql =
    "SELECT schemaname || '.' || relname || '|' || seq_scan || '|' || seq_tup_read FROM "
    "pg_stat_user_tables WHERE seq_scan > 0 AND n_tup_ins + n_tup_upd + n_tup_del > 0 ORDER"
    " BY seq_tup_read DESC LIMIT 10";

// 75 index scans and 25 sequential scans give 75.00%_index_usage. A table without indexes has a
// null idx_scan, so it counts in the total but in neither of the other two figures.
constexpr std::string_view kIndexUsageSql =
    "SELECT round(100.0 * sum(idx_scan) / NULLIF(sum(idx_scan + seq_scan), 0), 2) || "
    "'%_index_usage|' || count(*) || '_total_tables|' || count(CASE WHEN idx_scan = 0 THEN "
    "1 END) || '_without_index_scans' FROM pg_stat_user_tables";

// Prints schema.index|table|0|size. Indexes that enforce a primary key or unique constraint are
// not filtered out, so a listed index may still be needed.
constexpr std::string_view kUnusedIndexesSql =
    "SELECT schemaname || '.' || indexrelname || '|' || relname || '|' || idx_scan || '|' "
    "|| pg_size_pretty(pg_relation_size(indexrelid)) FROM pg_stat_user_indexes WHERE "
    "idx_scan = 0 AND indexrelid > 16384 ORDER BY pg_relation_size(indexrelid) DESC LIMIT "
    "20";

// Prints table|dead|live|dead percent|size for tables with more than 1000 dead rows; exactly 1000
// is left out. 2000 dead and 8000 live rows give 20.00. The size is the table's main data, without
// indexes or TOAST.
constexpr std::string_view kTableBloatSql =
    "WITH bloat AS (SELECT schemaname, relname, n_dead_tup, n_live_tup, round(100.0 * "
    "n_dead_tup / NULLIF(n_live_tup + n_dead_tup, 0), 2) as dead_pct, "
    "pg_relation_size(quote_ident(schemaname)||'.'||quote_ident(relname)) as table_size FROM pg_stat_user_tables) "
    "SELECT schemaname || '.' || relname || '|' || n_dead_tup || '|' || n_live_tup || '|' "
    "|| dead_pct || '|' || pg_size_pretty(table_size) FROM bloat WHERE n_dead_tup > 1000 "
    "ORDER BY n_dead_tup DESC LIMIT 20";

// Live rows come before dead ones here, the reverse of kTableBloatSql, and one dead row is enough
// to be listed. 900 live and 100 dead print 900|100|10.00%.
constexpr std::string_view kTableBloatEstimateSql =
    "SELECT schemaname || '.' || relname || '|' || n_live_tup || '|' || n_dead_tup || '|' "
    "|| round(100.0 * n_dead_tup / NULLIF(n_live_tup + n_dead_tup, 0), 2) || '%' FROM "
    "pg_stat_user_tables WHERE n_dead_tup > 0 ORDER BY n_dead_tup DESC LIMIT 20";

// Uses the threshold of kTableBloatSql without its 20-row limit, so the count can exceed the
// tables listed there. Tables with 1500 and 2500 dead rows give
// table_bloat|2_tables|4000_dead_tuples; with none, COALESCE makes the sum 0.
constexpr std::string_view kBloatEstimationSql =
    "SELECT 'table_bloat|' || count(*) || '_tables|' || COALESCE(sum(n_dead_tup), 0) || "
    "'_dead_tuples' FROM pg_stat_user_tables WHERE n_dead_tup > 1000";

}  // namespace

Result<Lines> collectPGDatabaseSize(const CollectContext& st) {
  return queryLines(st, "pg_database_size", kPGDatabaseSizeSql);
}

Result<Lines> collectDbSizeGrowth(const CollectContext& st) {
  return queryLines(st, "db_size_growth", kDbSizeGrowthSql);
}

Result<Lines> collectDatabaseAge(const CollectContext& st) {
  return queryLines(st, "database_age", kDatabaseAgeSql);
}

Result<Lines> collectTablespaceUsage(const CollectContext& st) {
  return queryLines(st, "tablespace_usage", kTablespaceUsageSql);
}

// Without quoting, a table named MyTable would be looked up as mytable, and that one error would
// end the query.
Result<Lines> collectTopTables(const CollectContext& st) {
  return queryLines(st, "top_tables", kTopTablesSql);
}

Result<Lines> collectTableSizeUsers(const CollectContext& st) {
  return queryLines(st, "table_size_users", kTableSizeUsersSql);
}

// The default stands in for a result without lines; a refused directory listing is still returned
// as an error.
Result<Lines> collectPGWalSize(const CollectContext& st) {
  return querySingleValue(st, "pg_wal_size", kPGWalSizeSql, "0 MB");
}

// count(*) yields a row even for an empty directory, so a 0 normally comes from the server and not
// from the default.
Result<Lines> collectWalCount(const CollectContext& st) {
  return querySingleValue(st, "wal_count", kWalCountSql, "0");
}

Result<Lines> collectTableAccessStats(const CollectContext& st) {
  return queryLines(st, "table_access_stats", kTableAccessStatsSql);
}

Result<Lines> collectFullTableScans(const CollectContext& st) {
  return queryLines(st, "full_table_scans", kFullTableScansSql);
}

Result<Lines> collectIndexUsage(const CollectContext& st) {
  return queryLines(st, "index_usage", kIndexUsageSql);
}

Result<Lines> collectUnusedIndexes(const CollectContext& st) {
  return queryLines(st, "unused_indexes", kUnusedIndexesSql);
}

Result<Lines> collectTableBloat(const CollectContext& st) {
  return queryLines(st, "table_bloat", kTableBloatSql);
}

Result<Lines> collectTableBloatEstimate(const CollectContext& st) {
  return queryLines(st, "table_bloat_estimate", kTableBloatEstimateSql);
}

Result<Lines> collectBloatEstimation(const CollectContext& st) {
  return queryLines(st, "bloat_estimation", kBloatEstimationSql);
}
