/*
 * Holds the built-in metric names as constant arrays and hands them out as spans, so callers copy
 * nothing and the views stay valid for the whole run. The default sections are in upper case
 * because they are written to the configuration file as they stand; the parser lowers them when
 * reading back. The other lists are in lower case and are compared or used directly, so their
 * spelling must match the dispatch table exactly. A name's place in a list is also its place in
 * the run, and each span takes its length from its array.
 */
#include "collect/metric_lists.h"

namespace {

// Default [03m] section, in file order.
constexpr const char* kDefault03m[] = {
    "ACTIVE_QUERIES", "ACTIVE_QUERIES_MINI", "ACTIVE_QUERIES_NOW", "ACTIVE_SESSIONS",
    "ACTIVE_SESSION_HISTORY", "AUTOVACUUM_RUNNING", "BGWRITER_PRESSURE", "BGWRITER_STATS",
    "BLOAT_ESTIMATION", "BLOCKED_QUERIES", "BUFFER_HIT_RATIO", "CACHE_HIT", "CACHE_HIT_DETAILED",
    "CHECKPOINT_PERFORMANCE", "CHECKPOINT_STATS", "COMMIT_LAG", "COMPLETE_SCHEMA_SNAPSHOT",
    "CONFIG_VS_WORKLOAD", "CONNECTION_AGE_DISTRIBUTION", "CONNECTION_COUNT",
    "CONNECTION_POOL_EFFICIENCY", "CONNECTION_POOL_STATS", "CONN_BY_STATE", "CONSTRAINT_SUMMARY",
    "CPU_CORES", "CPU_FREQUENCY", "CPU_USAGE", "CPU_TEMPERATURE", "NETWORK_BANDWIDTH",
    "NETWORK_RETRANSMITS", "DISK_AWAIT", "CPU_STEAL_TIME", "UPTIME", "KERNEL_VERSION",
    "ZOMBIE_PROCESSES", "SWAP_ACTIVITY", "MEMORY_BUFFERS", "SWAP_USAGE", "NETWORK_ERRORS",
    "PROCESS_STATES", "FILESYSTEM_STATUS", "CONTEXT_SWITCHES", "INTERRUPTS_RATE",
    "DATABASE_OWNERSHIP", "DEADLOCKS", "DIRTY_PAGES_CONFIG", "DISK_INODE", "DISK_SPACE",
    "DISK_SPACE_DETAIL", "EXTENSION_VERSIONS", "FAILED_LOGINS", "FAILED_QUERIES", "FD_USAGE",
    "FULL_TABLE_SCANS", "INDEX_BLOAT_DETAILS", "INDEX_USAGE", "INVALID_LOGIN_ATTEMPTS", "IOSTAT",
    "JIT_STATS", "LOAD_AVERAGE", "LOCK_QUEUE_ANALYSIS", "LOCK_WAIT_EVENTS", "LOG_ERRORS",
    "LONG_RUNNING_QUERIES", "LONG_TRANSACTIONS", "MAINTENANCE_WINDOWS", "MEMORY_DETAIL",
    "MEMORY_PRESSURE", "MEMORY_USAGE", "MULTIXACT_USAGE", "NETWORK_CONNECTIONS",
    "NETWORK_LATENCY", "NETWORK_QUALITY", "NETWORK_STATS", "NUMA_STATS", "PAGE_CACHE_STATS",
    "PARALLEL_WORKERS", "PATRONI_STATUS", "HA_PATRONI_API_CLUSTER", "HA_PATRONI_API_PATRONI",
    "PGBOUNCER_STATS", "PG_CONFIG_CRITICAL", "PG_CONNECTIONS", "PG_CONNECTIONS_MINI", "PG_LOCKS",
    "PG_REPLICA", "PG_REPL_SLOTS", "PG_SLOW_QUERIES", "PG_UPTIME", "PG_WAL_SIZE",
    "PLAN_CACHE_EFFICIENCY", "PORT_STATUS", "PREPARED_STATEMENTS", "PRIVILEGED_USER_ACTIVITY",
    "PROCESS_COUNT", "QUERY_PERCENTILES", "QUERY_PLAN_CACHE_STATS", "QUERY_STATS_DETAIL",
    "REPLICATION_LAG", "REPLICATION_SLOT_LAG", "REPL_SLOTS", "ROLE_PERMISSIONS",
    "SCHEDULER_STATS", "SECURITY_AUDIT", "SESSIONS_BY_APP", "SESSION_LOCK_WAITS",
    "SHARED_BUFFER_USAGE", "SLOW_QUERIES", "SSL_CONNECTIONS", "STREAMING_MINI",
    "SYNC_REPLICATION_STATUS", "SYSTEM_LOAD", "TABLE_ACCESS_STATS", "TABLE_BLOAT_ESTIMATE",
    "TABLE_SIZE_USERS", "TCP_STATES", "TEMP_FILES", "TEMP_FILES_RATE", "THP_STATUS",
    "TIMELINE_CHECK", "TOP_QUERIES_TIME", "TOP_TABLES", "TXID_WRAPAROUND", "UNUSED_INDEXES",
    "VACUUM_ACTIVITY", "VACUUM_PROGRESS", "VACUUM_STATS", "WAITING_SESSIONS", "WAIT_EVENTS",
    "WAL_COUNT", "WAL_RECEIVER_STATUS",
};

// All four are operating-system names, so this section stays complete without PostgreSQL. None of
// them is in the "all" list used with PostgreSQL, so there they run only through a section of the
// configuration file.
constexpr const char* kDefault15m[] = {"NETWORK_DROPS", "TOP_PROCESSES_MEM", "TOP_PROCESSES_CPU",
                                       "DISK_QUEUE_SIZE"};
// Listed among the operating-system names, so it is kept when PostgreSQL is unavailable. Neither
// "all" list has it, which leaves a configured section as its one way into a run.
constexpr const char* kDefault30m[] = {"CORVAIL_BACKUP"};
// A mixed section: without PostgreSQL its six names shrink to two, listening_ports and
// failed_services. The PG_ prefix of PG_DATABASE_SIZE has to stay, because the collector is looked
// up as "pg_database_size"; the prefix is dropped only for the payload, where the metric appears
// as DATABASE_SIZE.
constexpr const char* kDefault60m[] = {"LISTENING_PORTS",  "FAILED_SERVICES", "PG_DATABASE_SIZE",
                                       "DB_SIZE_GROWTH",   "DATABASE_AGE",    "TABLESPACE_USAGE"};

// The only names that count as operating-system metrics.
constexpr const char* kOperatingSystemMetrics[] = {
    "cpu_cores", "cpu_frequency", "cpu_usage", "disk_inode", "disk_space", "disk_space_detail",
    "fd_usage", "iostat", "load_average", "memory_detail", "memory_pressure", "memory_usage",
    "network_connections", "network_latency", "network_quality", "network_stats", "network_drops",
    "ssl_certs_expiry", "uptime", "kernel_version", "cpu_temperature", "zombie_processes",
    "swap_activity", "memory_buffers", "swap_usage", "network_errors", "process_states",
    "filesystem_status", "context_switches", "interrupts_rate", "top_processes_mem",
    "top_processes_cpu", "disk_queue_size", "listening_ports", "failed_services",
    "network_bandwidth", "network_retransmits", "disk_await", "cpu_steal_time", "numa_stats",
    "page_cache_stats", "port_status", "process_count", "scheduler_stats", "system_load",
    "tcp_states", "thp_status", "tmpfs_usage", "tmpfs_specific", "dirty_pages_config",
    "patroni_status", "ha_patroni_api_cluster", "ha_patroni_api_patroni", "pgbouncer_stats",
    "corvail_backup",
};

// Frequency "all" with PostgreSQL available.
constexpr const char* kAllWithPostgres[] = {
    "pg_database_size", "active_queries", "active_queries_mini", "active_queries_now",
    "active_sessions", "active_session_history", "autovacuum_running", "bgwriter_pressure",
    "bgwriter_stats", "bloat_estimation", "blocked_queries", "buffer_hit_ratio", "cache_hit",
    "cache_hit_detailed", "checkpoint_performance", "checkpoint_stats", "commit_lag",
    "complete_schema_snapshot", "config_vs_workload", "connection_age_distribution",
    "connection_count", "connection_pool_efficiency", "connection_pool_stats", "conn_by_state",
    "constraint_summary", "cpu_cores", "cpu_frequency", "cpu_usage", "database_age",
    "database_ownership", "db_size_growth", "deadlocks", "dirty_pages_config", "disk_inode",
    "disk_space", "disk_space_detail", "extension_versions", "failed_logins", "failed_queries",
    "fd_usage", "full_table_scans", "index_bloat_details", "index_usage",
    "invalid_login_attempts", "iostat", "jit_stats", "load_average", "lock_queue_analysis",
    "lock_wait_events", "log_errors", "long_running_queries", "long_transactions",
    "maintenance_windows", "memory_detail", "memory_pressure", "memory_usage", "multixact_usage",
    "network_connections", "network_latency", "network_quality", "network_stats", "numa_stats",
    "page_cache_stats", "parallel_workers", "patroni_status", "pgbouncer_stats",
    "pg_config_critical", "pg_connections", "pg_connections_mini", "pg_locks", "pg_replica",
    "pg_repl_slots", "pg_slow_queries", "pg_uptime", "pg_wal_size", "plan_cache_efficiency",
    "port_status", "prepared_statements", "privileged_user_activity", "process_count",
    "query_percentiles", "query_plan_cache_stats", "query_stats_detail", "replication_lag",
    "replication_slot_lag", "repl_slots", "role_permissions", "scheduler_stats", "security_audit",
    "sessions_by_app", "session_lock_waits", "shared_buffer_usage", "slow_queries",
    "ssl_connections", "streaming_mini", "sync_replication_status", "system_load",
    "tablespace_usage", "table_access_stats", "table_bloat_estimate", "table_size_users",
    "tcp_states", "temp_files", "temp_files_rate", "temp_file_rate", "thp_status",
    "timeline_check", "top_queries_time", "top_tables", "txid_wraparound", "unused_indexes",
    "vacuum_activity", "vacuum_progress", "vacuum_stats", "waiting_sessions", "wait_events",
    "wal_count", "wal_receiver_status", "swap_usage", "tmpfs_usage", "tmpfs_specific",
};

// Frequency "all" without PostgreSQL (used as is, not filtered).
constexpr const char* kAllWithoutPostgres[] = {
    "cpu_cores", "cpu_frequency", "cpu_usage", "cpu_temperature", "cpu_steal_time", "disk_inode",
    "disk_space", "disk_space_detail", "disk_await", "fd_usage", "iostat", "load_average",
    "memory_detail", "memory_pressure", "memory_usage", "memory_buffers", "network_connections",
    "network_latency", "network_quality", "network_stats", "network_bandwidth",
    "network_retransmits", "network_errors", "network_drops", "uptime", "kernel_version",
    "zombie_processes", "swap_activity", "swap_usage", "process_states", "filesystem_status",
    "context_switches", "interrupts_rate", "top_processes_mem", "top_processes_cpu",
    "disk_queue_size", "listening_ports", "failed_services", "numa_stats", "page_cache_stats",
    "port_status", "process_count", "scheduler_stats", "system_load", "tcp_states", "thp_status",
    "tmpfs_usage", "tmpfs_specific", "active_session_history", "complete_schema_snapshot",
    "dirty_pages_config", "failed_logins", "index_bloat_details", "invalid_login_attempts",
    "patroni_status", "pgbouncer_stats", "plan_cache_efficiency", "top_queries_time",
};

// The order here is the order in the written file. The braces for [05m] make an empty span, so its
// header is written with no names below it and users can fill it in. Further empty headers, from
// [90m] on, are added by the code that builds the file. A new array takes effect only once it has
// a row here, and its header must be the frequency in square brackets, since the parser compares
// the whole line.
constexpr DefaultSection kDefaultSections[] = {
    {"[03m]", kDefault03m},
    {"[05m]", {}},
    {"[15m]", kDefault15m},
    {"[30m]", kDefault30m},
    {"[60m]", kDefault60m},
};

}  // namespace

// Changing a section affects only files created afterwards: an existing configuration file is
// never rewritten, so hosts that already have one keep their old names.
std::span<const DefaultSection> defaultSections() { return kDefaultSections; }
// Membership decides two things when PostgreSQL is unavailable: whether a configured name survives
// the filter, and which form of progress line it gets. A name may be here without being collected
// by default: ssl_certs_expiry is in no default section and in neither "all" list, so it runs only
// when a user adds it to a section.
std::span<const char* const> operatingSystemMetrics() { return kOperatingSystemMetrics; }
// Not a superset of the list without PostgreSQL: cpu_temperature, uptime and network_drops, for
// example, are only in that one. A metric meant to run under "all" in both cases must therefore be
// added to both arrays.
std::span<const char* const> allMetricsWithPostgres() { return kAllWithPostgres; }
// Seven of its names, such as failed_logins and top_queries_time, are not operating-system
// metrics. They are still run because this list skips the filter, and their progress lines take
// the form used for PostgreSQL metrics without a server. The same names in a configured section
// would be dropped.
std::span<const char* const> allMetricsWithoutPostgres() { return kAllWithoutPostgres; }
