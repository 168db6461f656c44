/*
 * Ties metric names to the functions that collect them, in one constant table built at compile
 * time. A lookup enters through findCollector, which hands the table to findCollectorIn, while
 * dispatchTable gives out the same rows for going through them all. Nothing here runs a collector
 * or keeps state. A new metric needs its collector declared in one of the included headers and a
 * row in the table. The function can't be derived from the name: checkpoint_stats leads to
 * collectCheckpoints, and slow_queries and pg_slow_queries share collectSlowQueries.
 */
#include "metrics/dispatch.h"

// Each family's header declares its collectors; see the files beside this one.
#include "metrics/pg_activity.h"
#include "metrics/pg_maintenance.h"
#include "metrics/pg_performance.h"
#include "metrics/pg_replication.h"
#include "metrics/pg_security.h"
#include "metrics/pg_storage.h"
#include "metrics/os_cpu.h"
#include "metrics/os_disk.h"
#include "metrics/os_memory.h"
#include "metrics/os_network.h"
#include "metrics/os_process.h"
#include "metrics/os_system.h"
#include "metrics/backup.h"
#include "metrics/patroni.h"
#include "metrics/patroni_api.h"
#include "metrics/placeholders.h"
#include "metrics/pooler.h"
#include "metrics/telemetry.h"

namespace {

// Name -> collector, grouped by family. Names missing here are reported by the
// engine as unknown metrics.
constexpr MetricEntry kMetrics[] = {
    // --- PostgreSQL: activity and performance ---
    {"pg_connections", collectPGConnections},
    {"pg_connections_mini", collectPGConnectionsMini},
    {"connection_count", collectConnectionCount},
    {"conn_by_state", collectConnByState},
    {"active_sessions", collectActiveSessions},
    {"sessions_by_app", collectSessionsByApp},
    {"connection_age_distribution", collectConnectionAgeDistribution},
    {"connection_pool_efficiency", collectConnectionPoolEfficiency},
    {"connection_pool_stats", collectConnectionPoolStats},
    {"waiting_sessions", collectWaitingSessions},
    {"active_queries", collectActiveQueriesReal},
    {"active_queries_mini", collectActiveQueriesMini},
    {"active_queries_now", collectActiveQueriesNow},
    {"slow_queries", collectSlowQueries},
    {"pg_slow_queries", collectSlowQueries},
    {"long_running_queries", collectLongRunningQueries},
    {"long_transactions", collectLongTransactions},
    {"query_performance", collectQueryPerformance},
    {"query_percentiles", collectQueryPercentiles},
    {"query_stats_detail", collectQueryStatsDetail},
    {"failed_queries", collectFailedQueries},
    {"query_plan_cache_stats", collectQueryPlanCacheStats},
    {"prepared_statements", collectPreparedStatements},
    {"prepared_transactions", collectPreparedTransactions},
    {"parallel_workers", collectParallelWorkers},
    {"jit_stats", collectJITStats},
    {"log_errors", collectLogErrors},

    {"pg_locks", collectPGLocks},
    {"blocked_queries", collectBlockedQueries},
    {"lock_waits", collectLockWaits},
    {"session_lock_waits", collectSessionLockWaits},
    {"lock_queue_analysis", collectLockQueueAnalysis},
    {"lock_wait_events", collectLockWaitEvents},
    {"wait_events", collectWaitEvents},
    {"deadlocks", collectDeadlocks},
    {"cache_hit", collectCacheHit},
    {"cache_hit_detailed", collectCacheHitDetailed},
    {"buffer_hit_ratio", collectBufferHitRatio},
    {"shared_buffer_usage", collectSharedBufferUsage},
    {"checkpoint_stats", collectCheckpoints},
    {"checkpoint_performance", collectCheckpointPerformance},
    {"bgwriter_stats", collectBgwriterStats},
    {"bgwriter_pressure", collectBgwriterPressure},
    {"temp_files", collectTempFiles},
    {"temp_files_rate", collectTempFilesRate},
    {"temp_file_rate", collectTempFileRate},
    {"pg_uptime", collectPGUptime},
    {"pg_config_critical", collectPGConfigCritical},
    {"memory_detail", collectMemoryDetail},
    {"config_vs_workload", collectConfigVsWorkload},

    // --- PostgreSQL: storage, maintenance, replication and security ---
    {"pg_database_size", collectPGDatabaseSize},
    {"db_size_growth", collectDbSizeGrowth},
    {"database_age", collectDatabaseAge},
    {"tablespace_usage", collectTablespaceUsage},
    {"top_tables", collectTopTables},
    {"table_size_users", collectTableSizeUsers},
    {"pg_wal_size", collectPGWalSize},
    {"wal_count", collectWalCount},
    {"table_access_stats", collectTableAccessStats},
    {"full_table_scans", collectFullTableScans},
    {"index_usage", collectIndexUsage},
    {"unused_indexes", collectUnusedIndexes},
    {"table_bloat", collectTableBloat},
    {"table_bloat_estimate", collectTableBloatEstimate},
    {"bloat_estimation", collectBloatEstimation},

    {"vacuum_activity", collectVacuumActivity},
    {"vacuum_progress", collectVacuumProgress},
    {"vacuum_stats", collectVacuumStats},
    {"autovacuum_running", collectAutovacuumRunning},
    {"maintenance_windows", collectMaintenanceWindows},
    {"txid_wraparound", collectTxidWraparound},
    {"multixact_usage", collectMultixactUsage},

    {"pg_replica", collectPGReplica},
    {"pg_repl_slots", collectPGReplSlots},
    {"repl_slots", collectReplSlots},
    {"replication_slot_lag", collectReplicationSlotLag},
    {"logical_replication_lag", collectLogicalReplicationLag},
    {"replication_lag", collectReplicationLag},
    {"commit_lag", collectCommitLag},
    {"streaming_mini", collectStreamingMini},
    {"sync_replication_status", collectSyncReplicationStatus},
    {"wal_receiver_status", collectWalReceiverStatus},
    {"timeline_check", collectTimelineCheck},

    {"security_audit", collectSecurityAudit},
    {"role_permissions", collectRolePermissions},
    {"privileged_user_activity", collectPrivilegedUserActivity},
    {"ssl_connections", collectSSLConnections},
    {"database_ownership", collectDatabaseOwnership},
    {"extension_versions", collectExtensionVersions},
    {"constraint_summary", collectConstraintSummary},

    // --- Operating system: /proc and /sys ---
    {"uptime", collectUptime},
    {"system_boot_time", collectSystemBootTime},
    {"kernel_version", collectKernelVersion},
    {"os_info", collectOSInfo},
    {"scheduler_stats", collectSchedulerStats},
    {"thp_status", collectTHPStatus},
    {"fd_usage", collectFDUsage},
    {"cpu_temperature", collectCPUTemperature},
    {"cpu_steal_time", collectCPUStealTime},
    {"context_switches", collectContextSwitches},
    {"interrupts_rate", collectInterruptsRate},
    {"cpu_frequency", collectCPUFrequency},
    {"system_load", collectSystemLoad},
    {"memory_buffers", collectMemoryBuffers},
    {"swap_usage", collectSwapUsage},
    {"page_cache_stats", collectPageCacheStats},
    {"memory_pressure", collectMemoryPressure},
    {"network_bandwidth", collectNetworkBandwidth},
    {"network_stats", collectNetworkStats},
    {"network_errors", collectNetworkErrors},
    {"network_drops", collectNetworkDrops},
    {"network_retransmits", collectNetworkRetransmits},
    {"disk_io_per_device", collectDiskIOPerDevice},

    // --- Operating system: shell tools ---
    {"disk_space", collectDiskSpace},
    {"disk_space_detail", collectDiskSpaceDetail},
    {"disk_inode", collectDiskInode},
    {"tmpfs_usage", collectTmpfsUsage},
    {"tmpfs_specific", collectTmpfsSpecific},
    {"filesystem_status", collectFilesystemStatus},
    {"iostat", collectIOStat},
    {"disk_queue_size", collectDiskQueueSize},
    {"disk_await", collectDiskAwait},
    {"cpu_usage", collectCPUUsage},
    {"load_average", collectLoadAverage},
    {"memory_usage", collectMemoryUsage},
    {"cpu_cores", collectCPUCores},
    {"swap_activity", collectSwapActivity},
    {"dirty_pages_config", collectDirtyPagesConfig},
    {"numa_stats", collectNUMAStats},
    {"process_count", collectProcessCount},
    {"top_processes", collectTopProcesses},
    {"top_processes_cpu", collectTopProcessesCPU},
    {"top_processes_mem", collectTopProcessesMem},
    {"process_states", collectProcessStates},
    {"zombie_processes", collectZombieProcesses},
    {"tcp_states", collectTCPStates},
    {"port_status", collectPortStatus},
    {"network_connections", collectNetworkConnections},
    {"listening_ports", collectListeningPorts},
    {"failed_services", collectFailedServices},
    {"ssl_certs_expiry", collectSSLCertsExpiry},

    // --- Patroni, backup, pooler, fixed texts and the collector's own telemetry ---
    {"patroni_status", collectPatroniStatus},
    {"ha_patroni_api_cluster", collectHAPatroniAPICluster},
    {"ha_patroni_api_patroni", collectHAPatroniAPIPatroni},
    {"pgbouncer_stats", collectPGBouncerStats},
    {"corvail_backup", collectCorvailBackup},
    {"collector_telemetry", collectCollectorTelemetry},
    {"top_queries_time", collectTopQueriesTime},
    {"plan_cache_efficiency", collectPlanCacheEfficiency},
    {"index_bloat_details", collectIndexBloatDetails},
    {"invalid_login_attempts", collectInvalidLoginAttempts},
    {"failed_logins", collectFailedLogins},
    {"complete_schema_snapshot", collectCompleteSchemaSnapshot},
    {"active_session_history", collectActiveSessionHistory},
    {"network_latency", collectNetworkLatency},
    {"network_quality", collectNetworkQuality},
};

}  // namespace

// The span is a view of the table, not a copy. The table lives as long as the program, so callers
// may keep the span, and its rows can't be changed through it. Its length comes from the array
// itself, so an added row needs no count to be updated. Rows are grouped by family and not sorted
// by name: pg_connections stands before active_sessions, so a binary search over them would miss
// entries.
std::span<const MetricEntry> dispatchTable() {
  return kMetrics;
}

// The name is passed on just as it came, with no trimming or change of case at this point.
// Near-identical names are separate metrics: temp_files_rate leads to collectTempFilesRate and
// temp_file_rate to collectTempFileRate, so renaming or merging rows changes what a requested name
// collects. The search itself takes the table as an argument, which keeps it independent of the
// rows listed here.
Collector findCollector(std::string_view name) { return findCollectorIn(dispatchTable(), name); }
