#pragma once
// PostgreSQL collectors: vacuum activity and transaction-ID wraparound.

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// Sessions whose query mentions "vacuum", the own session included.
[[nodiscard]] Result<Lines> collectVacuumActivity(const CollectContext& st);

// "db|phase|total|scanned|pct%" of one running vacuum, or "NO_VACUUM_IN_PROGRESS".
[[nodiscard]] Result<Lines> collectVacuumProgress(const CollectContext& st);

// Up to 20 vacuumed tables: "schema.table|last_vacuum|last_autovacuum|counts".
[[nodiscard]] Result<Lines> collectVacuumStats(const CollectContext& st);

// "count|query|query..." over autovacuum workers; "0|" when empty.
[[nodiscard]] Result<Lines> collectAutovacuumRunning(const CollectContext& st);

// "last_24h_vacuums|N|M": tables vacuumed in 24 h and their largest churn.
[[nodiscard]] Result<Lines> collectMaintenanceWindows(const CollectContext& st);

// Per non-template database: name, xid age, xids left, status; oldest first.
[[nodiscard]] Result<Lines> collectTxidWraparound(const CollectContext& st);

// "name|multixact age|status" per non-template database, oldest first.
[[nodiscard]] Result<Lines> collectMultixactUsage(const CollectContext& st);
