#pragma once
// PostgreSQL collectors: sessions, connections, running queries and statement statistics.

#include "base/error.h"
#include "agent/state.h"
#include "collect/psql.h"

// "N/max_connections": every server process against the connection limit.
[[nodiscard]] Result<Lines> collectPGConnections(AgentState& st);

// The same line as collectPGConnections, for the compact metric.
[[nodiscard]] Result<Lines> collectPGConnectionsMini(AgentState& st);

// Per database: name, total, active, idle, idle in transaction; busiest first.
[[nodiscard]] Result<Lines> collectConnectionCount(AgentState& st);

// "state|count" per session state.
[[nodiscard]] Result<Lines> collectConnByState(AgentState& st);

// Distinct user names among active sessions (own session included); "0" when empty.
[[nodiscard]] Result<Lines> collectActiveSessions(AgentState& st);

// "application|count" per non-empty application name, most sessions first.
[[nodiscard]] Result<Lines> collectSessionsByApp(AgentState& st);

// "bucket|count" per session-age bucket, own session left out.
[[nodiscard]] Result<Lines> collectConnectionAgeDistribution(AgentState& st);

// "connections=N|idle=N|active=N|efficiency=P%" over the other sessions.
[[nodiscard]] Result<Lines> collectConnectionPoolEfficiency(AgentState& st);

// Per non-template database: backends, commits, rollbacks, block and tuple counters.
[[nodiscard]] Result<Lines> collectConnectionPoolStats(AgentState& st);

// "count|pid,pid,..." over processes showing a wait event; no line when none does.
[[nodiscard]] Result<Lines> collectWaitingSessions(AgentState& st);

// Active sessions other than pg_stat_activity readers (so not the own one); "0" when empty.
[[nodiscard]] Result<Lines> collectActiveQueriesReal(AgentState& st);

// All active sessions, own session included; "0" when empty.
[[nodiscard]] Result<Lines> collectActiveQueriesMini(AgentState& st);

// Up to 5 sessions active for over a second: pid, application, query preview, running time.
[[nodiscard]] Result<Lines> collectActiveQueriesNow(AgentState& st);

// Number of active sessions whose query started over 30 seconds ago (serves two metric names).
[[nodiscard]] Result<Lines> collectSlowQueries(AgentState& st);

// Up to 10 queries running over 30 s: pid|user|application|seconds|query preview, oldest first.
[[nodiscard]] Result<Lines> collectLongRunningQueries(AgentState& st);

// Up to 10 transactions open over 5 minutes: pid|user|database|seconds|state, oldest first.
[[nodiscard]] Result<Lines> collectLongTransactions(AgentState& st);

// Top 10 statements by total execution time from pg_stat_statements (error without it).
[[nodiscard]] Result<Lines> collectQueryPerformance(AgentState& st);

// "pg_stat_statements_enabled" or "pg_stat_statements_not_enabled".
[[nodiscard]] Result<Lines> collectQueryPercentiles(AgentState& st);

// "pg_stat_statements enabled" or "pg_stat_statements not enabled".
[[nodiscard]] Result<Lines> collectQueryStatsDetail(AgentState& st);

// Statements whose mean execution time (mean_exec_time, or mean_time before
// PostgreSQL 13) is over 1 s, or "pg_stat_statements_not_enabled".
[[nodiscard]] Result<Lines> collectFailedQueries(AgentState& st);
// Its statement, for tests that run it against a database of their own.
std::string_view failedQueriesSql();

// "calls|total time|mean of per-function mean times|functions" over tracked functions.
[[nodiscard]] Result<Lines> collectQueryPlanCacheStats(AgentState& st);

// "N_statements|B_bytes|A_avg_size" over the own session's prepared statements.
[[nodiscard]] Result<Lines> collectPreparedStatements(AgentState& st);

// Per prepared transaction: gid|prepared|owner|database|seconds, oldest first.
[[nodiscard]] Result<Lines> collectPreparedTransactions(AgentState& st);

// "N_active|M_max|G_per_gather": parallel workers and their two limits.
[[nodiscard]] Result<Lines> collectParallelWorkers(AgentState& st);

// "count|JIT_enabled" or "count|JIT_disabled_or_no_activity".
[[nodiscard]] Result<Lines> collectJITStats(AgentState& st);

// "1" when the connected database has a rolled-back transaction, else "0".
[[nodiscard]] Result<Lines> collectLogErrors(AgentState& st);
