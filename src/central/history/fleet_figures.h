#pragma once
// The figures the pages show and plot, read from a payload's value blocks:
// CPU and memory use, load, connections against max_connections, cache hit
// ratio, replication lag, the fullest file system and the cumulative
// transaction count (a rate needs two payloads).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/payload_format.h"

struct KeyFigures {
  std::optional<double> cpu_pct, memory_pct, load1, connections, max_connections, cache_hit_pct,
      replication_lag_s, disk_pct;
  std::string disk_mount;  // mount point of the fullest file system
  // Commits plus rollbacks so far, per database.
  std::map<std::string, double> transactions;
};

KeyFigures keyFigures(const ParsedPayload& payload);

// Transactions per second between two samples of KeyFigures::transactions
// taken `seconds` apart: the growth of each database present in both. A
// database created or dropped in between, or whose counters were reset,
// adds nothing; nothing when no database is in both.
std::optional<double> transactionRate(const std::map<std::string, double>& before,
                                      const std::map<std::string, double>& after, double seconds);

// The whole text as a number ("12.5", "0"); nullopt for anything else.
std::optional<double> numberOf(std::string_view text);

// Minutes of a section frequency such as "03m", "01h" or "01d"; 0 when it
// is none of these.
int frequencyMinutes(std::string_view freq);

// The family a payload metric name belongs to on the server page.
std::string_view metricFamily(std::string_view name);
// The families in the order the server page shows them.
const std::vector<std::string_view>& metricFamilies();

