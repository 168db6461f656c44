#pragma once
// The fleet's key figures, read from a payload's value blocks: CPU and
// memory use, load, connections against max_connections, cache hit ratio,
// replication lag and the fullest file system.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/payload_format.h"

struct KeyFigures {
  std::optional<double> cpu_pct, memory_pct, load1, connections, max_connections, cache_hit_pct,
      replication_lag_s, disk_pct;
  std::string disk_mount;  // mount point of the fullest file system
};

KeyFigures keyFigures(const ParsedPayload& payload);

// The whole text as a number ("12.5", "0"); nullopt for anything else.
std::optional<double> numberOf(std::string_view text);

// Minutes of a section frequency such as "03m", "01h" or "01d"; 0 when it
// is none of these.
int frequencyMinutes(std::string_view freq);
