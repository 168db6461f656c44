#pragma once
// PostgreSQL collectors: database, tablespace, table and WAL sizes; table and index usage.

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// Per non-template database: name, bytes, pretty size; largest first.
[[nodiscard]] Result<Lines> collectPGDatabaseSize(const CollectContext& st);

// "name|pretty size|bytes" per non-template database; no growth is computed.
[[nodiscard]] Result<Lines> collectDbSizeGrowth(const CollectContext& st);

// Per non-template database: name, frozen xid age, pretty size; oldest first.
[[nodiscard]] Result<Lines> collectDatabaseAge(const CollectContext& st);

// Per tablespace: name, pretty size, bytes; largest first.
[[nodiscard]] Result<Lines> collectTablespaceUsage(const CollectContext& st);

// Up to 20 user tables: "schema.table|pretty total size|bytes", largest first.
[[nodiscard]] Result<Lines> collectTopTables(const CollectContext& st);

// "owner|N_tables|pretty total" per table owner, largest first.
[[nodiscard]] Result<Lines> collectTableSizeUsers(const CollectContext& st);

// Pretty total size of the WAL directory; "0 MB" when empty.
[[nodiscard]] Result<Lines> collectPGWalSize(const CollectContext& st);

// Number of files in the WAL directory; "0" when empty.
[[nodiscard]] Result<Lines> collectWalCount(const CollectContext& st);

// Up to 20 tables: "schema.table|seq|idx|ins|upd|del", most scanned first.
[[nodiscard]] Result<Lines> collectTableAccessStats(const CollectContext& st);

// Up to 10 modified tables with sequential scans: "schema.table|seq_scan|seq_tup_read".
[[nodiscard]] Result<Lines> collectFullTableScans(const CollectContext& st);

// "P%_index_usage|N_total_tables|M_without_index_scans" over user tables.
[[nodiscard]] Result<Lines> collectIndexUsage(const CollectContext& st);

// Up to 20 never-scanned user indexes: "schema.index|table|idx_scan|pretty size".
[[nodiscard]] Result<Lines> collectUnusedIndexes(const CollectContext& st);

// Up to 20 tables with over 1000 dead tuples: "schema.table|dead|live|pct|pretty size".
[[nodiscard]] Result<Lines> collectTableBloat(const CollectContext& st);

// Up to 20 tables with dead tuples: "schema.table|live|dead|pct%".
[[nodiscard]] Result<Lines> collectTableBloatEstimate(const CollectContext& st);

// "table_bloat|N_tables|M_dead_tuples" over tables with over 1000 dead tuples.
[[nodiscard]] Result<Lines> collectBloatEstimation(const CollectContext& st);
