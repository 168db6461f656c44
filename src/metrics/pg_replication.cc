/*
 * Reports a PostgreSQL server's replication role, its slots and standbys, how far they lag, and
 * the state of its WAL receiver. Collectors pass a label and a constant query to queryLines; the
 * whole-second lag uses querySingleValue to get a default. Several queries branch on
 * pg_is_in_recovery(), so one collector serves both primary and standby. Byte lags are measured
 * from pg_current_wal_lsn(), which PostgreSQL refuses during recovery, so they need a primary.
 */
#include "metrics/pg_replication.h"

#include <string_view>

#include "metrics/pg_query.h"

namespace {

constexpr std::string_view kPGReplicaSql =
    "SELECT CASE WHEN pg_is_in_recovery() THEN 'REPLICA' ELSE 'PRIMARY' END";

// Byte figures are computed for physical slots; logical ones print 0 here and are measured in
// kLogicalReplicationLagSql. A slot that has reserved no WAL has a null restart_lsn and also
// prints 0.
constexpr std::string_view kPGReplSlotsSql =
    "SELECT slot_name || '|' || slot_type || '|' || COALESCE(active::text, 'false') || '|' "
    "|| CASE WHEN slot_type = 'physical' THEN "
    "COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn)::text, '0') ELSE '0' END "
    "FROM pg_replication_slots ORDER BY slot_name";

// The sort uses the raw difference, so a slot with a null restart_lsn prints 0 but comes last. A
// current position of 0/5000 and a restart_lsn of 0/3000 give 8192 bytes.
constexpr std::string_view kReplicationSlotLagSql =
    "SELECT slot_name || '|' || COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), "
    "restart_lsn)::text, '0') FROM pg_replication_slots WHERE active = true ORDER BY "
    "pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn) DESC NULLS LAST";

// Measures from confirmed_flush_lsn, the position the consumer has acknowledged, instead of the
// restart_lsn used for the other slot metrics.
constexpr std::string_view kLogicalReplicationLagSql =
    "SELECT slot_name || '|' || plugin || '|' || slot_type || '|' || database || '|' || "
    "active || '|' || COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), confirmed_flush_lsn), "
    "0) as lag_bytes FROM pg_replication_slots WHERE slot_type = 'logical' ORDER BY "
    "lag_bytes DESC";

// The timestamp is the commit time of the last replayed transaction, so the value also grows while
// the primary has nothing to commit.
constexpr std::string_view kReplicationLagSql =
    "SELECT CASE WHEN pg_is_in_recovery() THEN extract(epoch FROM now() - "
    "pg_last_xact_replay_timestamp()) ELSE 0 END";

// The cast to int rounds to the nearest second: 2.7 becomes 3.
constexpr std::string_view kCommitLagSql =
    "SELECT CASE WHEN pg_is_in_recovery() THEN extract(epoch from now() - "
    "pg_last_xact_replay_timestamp())::int ELSE 0 END";

// The four positions follow the WAL from sending to replay; the largest gap between neighbours
// shows the stage that lags.
constexpr std::string_view kStreamingMiniSql =
    "SELECT client_addr || '|' || state || '|' || sent_lsn || '|' || write_lsn || '|' || "
    "flush_lsn || '|' || replay_lsn FROM pg_stat_replication ORDER BY client_addr";

// string_agg() skips null addresses but count(*) does not: two standbys in one state, one of them
// on a Unix socket, give a count of 2 and one address.
constexpr std::string_view kSyncReplicationStatusSql =
    "SELECT sync_state || '|' || count(*) || '|' || string_agg(client_addr::text, ',') FROM"
    " pg_stat_replication GROUP BY sync_state";

// The receiver view has no row while no receiver runs; both subqueries are then null and a standby
// prints REPLICA|no_connection|unknown.
constexpr std::string_view kWalReceiverStatusSql =
    "SELECT CASE WHEN pg_is_in_recovery() THEN 'REPLICA|' || COALESCE((SELECT conninfo FROM"
    " pg_stat_wal_receiver LIMIT 1), 'no_connection') || '|' || COALESCE((SELECT status "
    "FROM pg_stat_wal_receiver LIMIT 1), 'unknown') ELSE 'NOT_A_REPLICA|primary_server' END";

// These values come from the control file and change when a checkpoint is recorded, so a timeline
// switch may show up late.
constexpr std::string_view kTimelineCheckSql =
    "SELECT timeline_id || '|' || redo_lsn || '|' || redo_wal_file FROM "
    "pg_control_checkpoint()";

}  // namespace

Result<Lines> collectPGReplica(const CollectContext& st) {
  return queryLines(st, "pg_replica", kPGReplicaSql);
}

Result<Lines> collectPGReplSlots(const CollectContext& st) {
  return queryLines(st, "pg_repl_slots", kPGReplSlotsSql);
}

// Uses the label and SQL of collectPGReplSlots, so the two cannot drift apart.
Result<Lines> collectReplSlots(const CollectContext& st) {
  return queryLines(st, "pg_repl_slots", kPGReplSlotsSql);
}

Result<Lines> collectReplicationSlotLag(const CollectContext& st) {
  return queryLines(st, "replication_slot_lag", kReplicationSlotLagSql);
}

Result<Lines> collectLogicalReplicationLag(const CollectContext& st) {
  return queryLines(st, "logical_replication_lag", kLogicalReplicationLagSql);
}

Result<Lines> collectReplicationLag(const CollectContext& st) {
  return queryLines(st, "pg_replication_lag", kReplicationLagSql);
}

Result<Lines> collectCommitLag(const CollectContext& st) {
  return querySingleValue(st, "commit_lag", kCommitLagSql, "0");
}

Result<Lines> collectStreamingMini(const CollectContext& st) {
  return queryLines(st, "streaming_mini", kStreamingMiniSql);
}

Result<Lines> collectSyncReplicationStatus(const CollectContext& st) {
  return queryLines(st, "sync_replication_status", kSyncReplicationStatusSql);
}

Result<Lines> collectWalReceiverStatus(const CollectContext& st) {
  return queryLines(st, "wal_receiver_status", kWalReceiverStatusSql);
}

Result<Lines> collectTimelineCheck(const CollectContext& st) {
  return queryLines(st, "timeline_check", kTimelineCheckSql);
}
