#pragma once
// PostgreSQL collectors: sessions, connections, running queries and statement statistics.

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// "N/max_connections": every server process against the connection limit.
[[nodiscard]] Result<Lines> collectPGConnections(const CollectContext& st);

// The same line as collectPGConnections, for the compact metric.
[[nodiscard]] Result<Lines> collectPGConnectionsMini(const CollectContext& st);

// Per database: name, total, active, idle, idle in transaction; busiest first.
[[nodiscard]] Result<Lines> collectConnectionCount(const CollectContext& st);

// "state|count" per session state.
[[nodiscard]] Result<Lines> collectConnByState(const CollectContext& st);

// Distinct user names among active sessions (own session included); "0" when empty.
[[nodiscard]] Result<Lines> collectActiveSessions(const CollectContext& st);

// "application|count" per non-empty application name, most sessions first.
[[nodiscard]] Result<Lines> collectSessionsByApp(const CollectContext& st);

// "bucket|count" per session-age bucket, own session left out.
[[nodiscard]] Result<Lines> collectConnectionAgeDistribution(const CollectContext& st);

// "connections=N|idle=N|active=N|efficiency=P%" over the other sessions.
[[nodiscard]] Result<Lines> collectConnectionPoolEfficiency(const CollectContext& st);

// Per non-template database: backends, commits, rollbacks, block and tuple counters.
[[nodiscard]] Result<Lines> collectConnectionPoolStats(const CollectContext& st);

// "count|pid,pid,..." over processes showing a wait event; no line when none does.
[[nodiscard]] Result<Lines> collectWaitingSessions(const CollectContext& st);

// Active sessions other than pg_stat_activity readers (so not the own one); "0" when empty.
[[nodiscard]] Result<Lines> collectActiveQueriesReal(const CollectContext& st);

// All active sessions, own session included; "0" when empty.
[[nodiscard]] Result<Lines> collectActiveQueriesMini(const CollectContext& st);

// Up to 5 sessions active for over a second: pid, application, query preview, running time.
[[nodiscard]] Result<Lines> collectActiveQueriesNow(const CollectContext& st);

// Number of active sessions whose query started over 30 seconds ago (serves two metric names).
[[nodiscard]] Result<Lines> collectSlowQueries(const CollectContext& st);

// Up to 10 queries running over 30 s: pid|user|application|seconds|query preview, oldest first.
[[nodiscard]] Result<Lines> collectLongRunningQueries(const CollectContext& st);

// Up to 10 transactions open over 5 minutes: pid|user|database|seconds|state, oldest first.
[[nodiscard]] Result<Lines> collectLongTransactions(const CollectContext& st);

// Top 10 statements by total execution time from pg_stat_statements (error without it).
[[nodiscard]] Result<Lines> collectQueryPerformance(const CollectContext& st);

// "pg_stat_statements_enabled" or "pg_stat_statements_not_enabled".
[[nodiscard]] Result<Lines> collectQueryPercentiles(const CollectContext& st);

// "pg_stat_statements enabled" or "pg_stat_statements not enabled".
[[nodiscard]] Result<Lines> collectQueryStatsDetail(const CollectContext& st);

// Statements whose mean execution time (mean_exec_time, or mean_time before
// PostgreSQL 13) is over 1 s, or "pg_stat_statements_not_enabled".
[[nodiscard]] Result<Lines> collectFailedQueries(const CollectContext& st);
// Its statement, for tests that run it against a database of their own.
std::string_view failedQueriesSql();

// "calls|total time|mean of per-function mean times|functions" over tracked functions.
[[nodiscard]] Result<Lines> collectQueryPlanCacheStats(const CollectContext& st);

// "N_statements|B_bytes|A_avg_size" over the own session's prepared statements.
[[nodiscard]] Result<Lines> collectPreparedStatements(const CollectContext& st);

// Per prepared transaction: gid|prepared|owner|database|seconds, oldest first.
[[nodiscard]] Result<Lines> collectPreparedTransactions(const CollectContext& st);

// "N_active|M_max|G_per_gather": parallel workers and their two limits.
[[nodiscard]] Result<Lines> collectParallelWorkers(const CollectContext& st);

// "count|JIT_enabled" or "count|JIT_disabled_or_no_activity".
[[nodiscard]] Result<Lines> collectJITStats(const CollectContext& st);

// "1" when the connected database has a rolled-back transaction, else "0".
[[nodiscard]] Result<Lines> collectLogErrors(const CollectContext& st);
