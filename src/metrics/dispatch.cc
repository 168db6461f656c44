#include "metrics/dispatch.h"

#include <array>

// Each family's header declares its collectors; see the files beside this one.
// BEGIN-INCLUDES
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
#include "transport/telemetry.h"
// END-INCLUDES

namespace {

// Name -> collector, grouped by family. Names missing here are reported by the
// engine as unknown metrics.
constexpr MetricEntry kMetrics[] = {
    // --- PostgreSQL: activity and performance ---
    // BEGIN-PG-ACTIVITY

    // END-PG-ACTIVITY

    // --- PostgreSQL: storage, maintenance, replication and security ---
    // BEGIN-PG-STORAGE

    // END-PG-STORAGE

    // --- Operating system: /proc and /sys ---
    // BEGIN-OS-PROC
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
    // END-OS-PROC

    // --- Operating system: shell tools ---
    // BEGIN-OS-SHELL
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
    // END-OS-SHELL

    // --- Patroni, backup, pooler, fixed texts and the collector's own telemetry ---
    // BEGIN-HA-BACKUP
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
    // END-HA-BACKUP
    {"", nullptr},  // sentinel: keeps the array non-empty while families are added
};

}  // namespace

std::span<const MetricEntry> dispatchTable() {
  return std::span<const MetricEntry>(kMetrics, std::size(kMetrics) - 1);
}

Collector findCollector(std::string_view name) {
  for (const MetricEntry& e : dispatchTable()) {
    if (e.name == name) return e.collect;
  }
  return nullptr;
}
