/*
 * Reads locks, waits, cache hits, checkpoints, temporary files and settings from PostgreSQL's
 * system views. A collector hands its label and a constant query to queryLines, which returns the
 * rows as lines; uptime goes through querySingleValue and gets a fallback. Percentages, units and
 * sort order are produced by the SQL, and the C++ code here does not parse the result. The
 * database, background-writer and checkpoint counters are running totals, so it takes two runs to
 * see recent activity.
 */
#include "metrics/pg_performance.h"

#include <string_view>

#include "metrics/pg_query.h"

namespace {

// Modes whose locks are all granted form no group, so a server without lock waits yields no rows.
constexpr std::string_view kPGLocksSql =
    "SELECT mode || '|' || count(*) FROM pg_locks WHERE NOT granted GROUP BY mode";

// Selects on any kind of wait, not just locks: an idle session waiting for its client's next
// command is listed too.
constexpr std::string_view kBlockedQueriesSql =
    "SELECT pid || '|' || usename || '|' || wait_event_type || '|' || wait_event FROM "
    "pg_stat_activity WHERE wait_event IS NOT NULL";

// Pairs each ungranted lock request with every other process's lock on the same object.
constexpr std::string_view kLockWaitsSql =
    "SELECT blocked.pid || '|' || blocked.usename || '|' || blocked.query_start || '|' || "
    "blocking.pid || '|' || blocking.usename || '|' || extract(epoch from (now() - "
    "blocked.query_start))::int || '|' || substr(blocked.query, 1, 100) FROM "
    "pg_stat_activity blocked JOIN pg_locks blocked_lock ON blocked_lock.pid = blocked.pid "
    "AND NOT blocked_lock.granted JOIN pg_locks blocking_lock ON blocking_lock.locktype = "
    "blocked_lock.locktype AND blocking_lock.database IS NOT DISTINCT FROM "
    "blocked_lock.database AND blocking_lock.relation IS NOT DISTINCT FROM "
    "blocked_lock.relation AND blocking_lock.page IS NOT DISTINCT FROM blocked_lock.page "
    "AND blocking_lock.tuple IS NOT DISTINCT FROM blocked_lock.tuple AND "
    "blocking_lock.virtualxid IS NOT DISTINCT FROM blocked_lock.virtualxid AND "
    "blocking_lock.transactionid IS NOT DISTINCT FROM blocked_lock.transactionid AND "
    "blocking_lock.classid IS NOT DISTINCT FROM blocked_lock.classid AND "
    "blocking_lock.objid IS NOT DISTINCT FROM blocked_lock.objid AND blocking_lock.objsubid"
    " IS NOT DISTINCT FROM blocked_lock.objsubid AND blocking_lock.pid != blocked_lock.pid "
    "JOIN pg_stat_activity blocking ON blocking.pid = blocking_lock.pid";

// The same pairing as lock waits, starting from the ungranted lock rows.
constexpr std::string_view kSessionLockWaitsSql =
    "SELECT blocked_locks.pid || '|' || blocked_activity.usename || '|' || "
    "blocking_locks.pid || '|' || blocking_activity.usename || '|' || "
    "blocked_activity.query_start || '|' || blocking_activity.query_start FROM "
    "pg_catalog.pg_locks blocked_locks JOIN pg_catalog.pg_stat_activity blocked_activity ON"
    " blocked_activity.pid = blocked_locks.pid JOIN pg_catalog.pg_locks blocking_locks ON "
    "blocking_locks.locktype = blocked_locks.locktype AND blocking_locks.database IS NOT "
    "DISTINCT FROM blocked_locks.database AND blocking_locks.relation IS NOT DISTINCT FROM "
    "blocked_locks.relation AND blocking_locks.page IS NOT DISTINCT FROM blocked_locks.page"
    " AND blocking_locks.tuple IS NOT DISTINCT FROM blocked_locks.tuple AND "
    "blocking_locks.virtualxid IS NOT DISTINCT FROM blocked_locks.virtualxid AND "
    "blocking_locks.transactionid IS NOT DISTINCT FROM blocked_locks.transactionid AND "
    "blocking_locks.classid IS NOT DISTINCT FROM blocked_locks.classid AND "
    "blocking_locks.objid IS NOT DISTINCT FROM blocked_locks.objid AND "
    "blocking_locks.objsubid IS NOT DISTINCT FROM blocked_locks.objsubid AND "
    "blocking_locks.pid != blocked_locks.pid JOIN pg_catalog.pg_stat_activity "
    "blocking_activity ON blocking_activity.pid = blocking_locks.pid WHERE NOT "
    "blocked_locks.granted LIMIT 10";

// CASE without ELSE gives null, which count() skips, so one pass splits the group. Three granted
// and two waiting ShareLocks on relations print relation|ShareLock|5|3_granted|2_waiting.
constexpr std::string_view kLockQueueAnalysisSql =
    "SELECT locktype || '|' || mode || '|' || count(*) || '|' || count(CASE WHEN granted "
    "THEN 1 END) || '_granted|' || count(CASE WHEN NOT granted THEN 1 END) || '_waiting' "
    "FROM pg_locks GROUP BY locktype, mode ORDER BY count(*) DESC";

// Unlike kWaitEventsSql, this keeps type and event as separate fields, has no row limit and gives
// no percentage.
constexpr std::string_view kLockWaitEventsSql =
    "SELECT wait_event_type || '|' || wait_event || '|' || count(*) FROM pg_stat_activity "
    "WHERE wait_event IS NOT NULL GROUP BY wait_event_type, wait_event ORDER BY count(*) "
    "DESC";

// The window sum runs after grouping but before LIMIT, so percentages refer to all waiting
// processes, including those in events cut off by the limit. An event with 3 of 8 waiters shows
// 37.50%.
constexpr std::string_view kWaitEventsSql =
    "SELECT wait_event_type || ':' || wait_event as wait_type, count(*) as count, "
    "round(100.0 * count(*) / sum(count(*)) over(), 2) || '%' as percentage FROM "
    "pg_stat_activity WHERE wait_event IS NOT NULL GROUP BY wait_event_type, wait_event "
    "ORDER BY count DESC LIMIT 10";

// The counter is cumulative since the last statistics reset, so a nonzero value does not mean a
// recent deadlock.
constexpr std::string_view kDeadlocksSql =
    "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()";

// Sums before dividing, so busy databases weigh more than quiet ones. 980 hits and 20 reads give
// 98.0.
constexpr std::string_view kCacheHitSql =
    "SELECT CASE WHEN sum(blks_hit+blks_read) = 0 THEN 0 ELSE "
    "round(sum(blks_hit)*100.0/sum(blks_hit+blks_read), 1) END FROM pg_stat_database WHERE "
    "blks_read > 0";

// Reads come before hits, the reverse of kBufferHitRatioSql: 100 reads and 900 hits in app print
// app|100|900|90.00%. NULLIF turns a zero total into null instead of a division error.
constexpr std::string_view kCacheHitDetailedSql =
    "SELECT datname || '|' || blks_read || '|' || blks_hit || '|' || round(100.0 * blks_hit"
    " / NULLIF(blks_hit + blks_read, 0), 2) || '%' FROM pg_stat_database WHERE datname NOT "
    "IN ('template0', 'template1') ORDER BY datname";

// The values stay separate columns, so a null ratio empties one field and the database keeps its
// row.
constexpr std::string_view kBufferHitRatioSql =
    "SELECT datname, blks_hit, blks_read, round(100.0 * blks_hit / NULLIF(blks_hit + "
    "blks_read, 0), 2) as hit_ratio FROM pg_stat_database WHERE datname NOT IN "
    "('template0', 'template1') ORDER BY datname";

// The shared_buffers setting is counted in buffer pages, the same unit as the rows of
// pg_buffercache, so no conversion is needed. Unused buffers have a null relfilenode and are left
// out. 4096 used of 16384 print 25.00%_used|4096_buffers|16384_total.
constexpr std::string_view kSharedBufferUsageSql =
    "SELECT round(100.0 * count(*) / (SELECT setting::int FROM pg_settings WHERE name = "
    "'shared_buffers'), 2) || '%_used|' || count(*) || '_buffers|' || (SELECT setting FROM "
    "pg_settings WHERE name = 'shared_buffers') || '_total' FROM pg_buffercache WHERE "
    "relfilenode IS NOT NULL";

constexpr std::string_view kCheckpointsSql =
    "SELECT checkpoints_timed ||'|'|| checkpoints_req ||'|'|| checkpoint_write_time ||'|'||"
    " checkpoint_sync_time FROM pg_stat_bgwriter";

// round() with a precision takes numeric, so the double-precision timings are cast first.
constexpr std::string_view kCheckpointPerformanceSql =
    "SELECT checkpoints_timed || '|' || checkpoints_req || '|' || round(100.0 * "
    "checkpoints_req / NULLIF(checkpoints_timed + checkpoints_req, 0), 2) || '%_forced|' ||"
    " round(checkpoint_write_time::numeric / 1000.0, 2) || 's_write|' || "
    "round(checkpoint_sync_time::numeric / 1000.0, 2) || 's_sync|' || buffers_checkpoint ||"
    " '_buffers' FROM pg_stat_bgwriter";

// The fields carry no names, so their order is the format: timed and requested checkpoints, then
// buffers written by checkpoints, buffers written by the background writer, its early stops,
// buffers written by backends, and buffers allocated.
constexpr std::string_view kBgwriterStatsSql =
    "SELECT checkpoints_timed || '|' || checkpoints_req || '|' || buffers_checkpoint || '|'"
    " || buffers_clean || '|' || maxwritten_clean || '|' || buffers_backend || '|' || "
    "buffers_alloc FROM pg_stat_bgwriter";

// The share compares backends with the background writer and leaves checkpoint writes out. 100
// backend and 300 background-writer buffers give 25%_backend_pressure.
constexpr std::string_view kBgwriterPressureSql =
    "SELECT buffers_clean || '_by_bgwriter|' || buffers_backend || '_by_backends|' || "
    "round(100.0 * buffers_backend / NULLIF(buffers_backend + buffers_clean, 0), 0) || "
    "'%_backend_pressure|' || maxwritten_clean || '_maxwritten_stops|' || "
    "buffers_backend_fsync || '_backend_fsyncs' FROM pg_stat_bgwriter";

// Sorts on raw bytes because the pretty text would sort as characters, putting "9 MB" above "10
// MB".
constexpr std::string_view kTempFilesSql =
    "SELECT datname || '|' || temp_files || '|' || pg_size_pretty(temp_bytes) FROM "
    "pg_stat_database WHERE temp_files > 0 ORDER BY temp_bytes DESC";

// Truncation drops the fraction rather than rounding it: 3 days 04:05:06.789 becomes 3 days
// 04:05:06.
constexpr std::string_view kPGUptimeSql =
    "SELECT date_trunc('second', current_timestamp - pg_postmaster_start_time())::text";

// The setting is a bare number that has to be read with its unit: shared_buffers|16384|8kB means
// 128 MB.
constexpr std::string_view kPGConfigCriticalSql =
    "SELECT name || '|' || setting || '|' || unit FROM pg_settings WHERE name IN "
    "('max_connections', 'shared_buffers', 'work_mem', 'maintenance_work_mem', "
    "'temp_file_limit') ORDER BY name";

// work_mem appears twice on purpose of format: first as the raw kB number from pg_settings, last
// as current_setting() prints it. An example line is 4096|128MB|4GB|4MB.
constexpr std::string_view kMemoryDetailSql =
    "SELECT setting || '|' || current_setting('shared_buffers') || '|' || "
    "current_setting('effective_cache_size') || '|' || current_setting('work_mem') FROM "
    "pg_settings WHERE name = 'work_mem'";

// current_setting() raises an error for a name the server does not know, so one unknown setting
// fails the whole query.
constexpr std::string_view kConfigVsWorkloadSql =
    "SELECT current_setting('work_mem') || '|' || current_setting('maintenance_work_mem') "
    "|| '|' || current_setting('max_parallel_workers_per_gather')";

}  // namespace

Result<Lines> collectPGLocks(const CollectContext& st) {
  return queryLines(st, "pg_locks", kPGLocksSql);
}

Result<Lines> collectBlockedQueries(const CollectContext& st) {
  return queryLines(st, "pg_blocked_queries", kBlockedQueriesSql);
}

// Columns are compared with IS NOT DISTINCT FROM because a lock fills in just the fields of its
// type; with plain "=" the null ones would stop the join from matching. A request facing two other
// processes gives two lines. The other lock may itself still be waiting, since its granted flag is
// not tested. The seconds count from the start of the blocked query, not from the start of the
// wait.
Result<Lines> collectLockWaits(const CollectContext& st) {
  return queryLines(st, "lock_waits", kLockWaitsSql);
}

// The limit has no ORDER BY, so with more than 10 pairs the server decides which ones are shown.
Result<Lines> collectSessionLockWaits(const CollectContext& st) {
  return queryLines(st, "session_lock_waits", kSessionLockWaitsSql);
}

Result<Lines> collectLockQueueAnalysis(const CollectContext& st) {
  return queryLines(st, "lock_queue_analysis", kLockQueueAnalysisSql);
}

Result<Lines> collectLockWaitEvents(const CollectContext& st) {
  return queryLines(st, "lock_wait_events", kLockWaitEventsSql);
}

Result<Lines> collectWaitEvents(const CollectContext& st) {
  return queryLines(st, "wait_events", kWaitEventsSql);
}

Result<Lines> collectDeadlocks(const CollectContext& st) {
  return queryLines(st, "pg_deadlocks", kDeadlocksSql);
}

Result<Lines> collectCacheHit(const CollectContext& st) {
  return queryLines(st, "pg_cache_hit", kCacheHitSql);
}

Result<Lines> collectCacheHitDetailed(const CollectContext& st) {
  return queryLines(st, "cache_hit_detailed", kCacheHitDetailedSql);
}

Result<Lines> collectBufferHitRatio(const CollectContext& st) {
  return queryLines(st, "pg_buffer_hit_ratio", kBufferHitRatioSql);
}

Result<Lines> collectSharedBufferUsage(const CollectContext& st) {
  return queryLines(st, "shared_buffer_usage", kSharedBufferUsageSql);
}

Result<Lines> collectCheckpoints(const CollectContext& st) {
  return queryLines(st, "pg_checkpoints", kCheckpointsSql);
}

// 30 timed and 10 requested checkpoints give 25.00%_forced. Times arrive in milliseconds, so 4500
// prints as 4.50s_write.
Result<Lines> collectCheckpointPerformance(const CollectContext& st) {
  return queryLines(st, "checkpoint_performance", kCheckpointPerformanceSql);
}

Result<Lines> collectBgwriterStats(const CollectContext& st) {
  return queryLines(st, "bgwriter_stats", kBgwriterStatsSql);
}

Result<Lines> collectBgwriterPressure(const CollectContext& st) {
  return queryLines(st, "bgwriter_pressure", kBgwriterPressureSql);
}

Result<Lines> collectTempFiles(const CollectContext& st) {
  return queryLines(st, "temp_files", kTempFilesSql);
}

// Shares both label and SQL with collectTempFiles and collectTempFileRate, so an edit to
// kTempFilesSql changes all three.
Result<Lines> collectTempFilesRate(const CollectContext& st) {
  return queryLines(st, "temp_files", kTempFilesSql);
}

Result<Lines> collectTempFileRate(const CollectContext& st) {
  return queryLines(st, "temp_files", kTempFilesSql);
}

// The query returns one row whenever it succeeds; the fallback covers a result without lines and
// is not a measured uptime.
Result<Lines> collectPGUptime(const CollectContext& st) {
  return querySingleValue(st, "pg_uptime", kPGUptimeSql, "00:00:00");
}

Result<Lines> collectPGConfigCritical(const CollectContext& st) {
  return queryLines(st, "pg_config_critical", kPGConfigCriticalSql);
}

Result<Lines> collectMemoryDetail(const CollectContext& st) {
  return queryLines(st, "memory_detail", kMemoryDetailSql);
}

Result<Lines> collectConfigVsWorkload(const CollectContext& st) {
  return queryLines(st, "config_vs_workload", kConfigVsWorkloadSql);
}
