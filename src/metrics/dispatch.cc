#include "metrics/dispatch.h"

#include <array>

// Each family's header declares its collectors; see the files beside this one.
// BEGIN-INCLUDES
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
    // END-OS-PROC

    // --- Operating system: shell tools ---
    // BEGIN-OS-SHELL
    // END-OS-SHELL

    // --- Patroni, backup, pooler, fixed texts and the collector's own telemetry ---
    // BEGIN-HA-BACKUP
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
