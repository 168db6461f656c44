#pragma once
// PostgreSQL collectors: replication role, slots, standbys and WAL receiver.

#include "base/error.h"
#include "agent/state.h"
#include "collect/psql.h"

// "REPLICA" while in recovery, else "PRIMARY".
[[nodiscard]] Result<Lines> collectPGReplica(AgentState& st);

// "name|type|active|retained bytes" per replication slot, by name.
[[nodiscard]] Result<Lines> collectPGReplSlots(AgentState& st);

// The same lines as collectPGReplSlots, for the unprefixed metric.
[[nodiscard]] Result<Lines> collectReplSlots(AgentState& st);

// "name|bytes behind" per active slot, largest first.
[[nodiscard]] Result<Lines> collectReplicationSlotLag(AgentState& st);

// "name|plugin|logical|database|active|bytes" per logical slot.
[[nodiscard]] Result<Lines> collectLogicalReplicationLag(AgentState& st);

// Seconds since the last replayed commit on a standby, 0 on a primary.
[[nodiscard]] Result<Lines> collectReplicationLag(AgentState& st);

// The replication lag in whole seconds; "0" when empty.
[[nodiscard]] Result<Lines> collectCommitLag(AgentState& st);

// "address|state|sent|write|flush|replay" per standby with an address.
[[nodiscard]] Result<Lines> collectStreamingMini(AgentState& st);

// "sync_state|count|addresses" per synchronisation state.
[[nodiscard]] Result<Lines> collectSyncReplicationStatus(AgentState& st);

// "REPLICA|conninfo|status" on a standby, "NOT_A_REPLICA|primary_server" on a primary.
[[nodiscard]] Result<Lines> collectWalReceiverStatus(AgentState& st);

// "timeline|redo LSN|redo WAL file" of the last checkpoint.
[[nodiscard]] Result<Lines> collectTimelineCheck(AgentState& st);
