#pragma once
// PostgreSQL collectors: replication role, slots, standbys and WAL receiver.

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// "REPLICA" while in recovery, else "PRIMARY".
[[nodiscard]] Result<Lines> collectPGReplica(const CollectContext& st);

// "name|type|active|retained bytes" per replication slot, by name.
[[nodiscard]] Result<Lines> collectPGReplSlots(const CollectContext& st);

// The same lines as collectPGReplSlots, for the unprefixed metric.
[[nodiscard]] Result<Lines> collectReplSlots(const CollectContext& st);

// "name|bytes behind" per active slot, largest first.
[[nodiscard]] Result<Lines> collectReplicationSlotLag(const CollectContext& st);

// "name|plugin|logical|database|active|bytes" per logical slot.
[[nodiscard]] Result<Lines> collectLogicalReplicationLag(const CollectContext& st);

// Seconds since the last replayed commit on a standby, 0 on a primary.
[[nodiscard]] Result<Lines> collectReplicationLag(const CollectContext& st);

// The replication lag in whole seconds; "0" when empty.
[[nodiscard]] Result<Lines> collectCommitLag(const CollectContext& st);

// "address|state|sent|write|flush|replay" per standby with an address.
[[nodiscard]] Result<Lines> collectStreamingMini(const CollectContext& st);

// "sync_state|count|addresses" per synchronisation state.
[[nodiscard]] Result<Lines> collectSyncReplicationStatus(const CollectContext& st);

// "REPLICA|conninfo|status" on a standby, "NOT_A_REPLICA|primary_server" on a primary.
[[nodiscard]] Result<Lines> collectWalReceiverStatus(const CollectContext& st);

// "timeline|redo LSN|redo WAL file" of the last checkpoint.
[[nodiscard]] Result<Lines> collectTimelineCheck(const CollectContext& st);
