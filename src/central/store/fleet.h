#pragma once
// The fleet page's reads and the labels a tenant gives its servers: the
// search, filters, order and page are applied by the database, so a page
// of a large fleet costs one indexed statement, not the whole fleet.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "central/store/db.h"

// What a fleet row's state filter keeps.
enum class FleetState {
  kAny,
  kStale,    // its most frequent run of the last day is overdue twice over, or it has none
  kFailing,  // metrics failed in their latest run
  kAlerting,  // one or more of its alerts is firing
};

// The columns a fleet can be ordered by; kWorst is firing alerts first (the
// most severe first), then stale, then the most failed metrics, then the
// highest of CPU, memory and disk use.
enum class FleetSort { kWorst, kHost, kAlias, kId, kRegion, kTags, kAge, kFailed, kCpu, kMemory, kConnections, kLag, kDisk };

struct FleetFilter {
  std::string tenant;
  std::string search;  // "" or a substring of host, alias, identifier or a tag (any case)
  std::string region;  // "" or the region exactly
  std::string tag;     // "" or one of the server's tags exactly
  FleetState state = FleetState::kAny;
  FleetSort sort = FleetSort::kWorst;
  bool descending = false;  // kWorst is always worst first
  int offset = 0;           // past the last row: the last page's
  int limit = 100;
};

// One server of a fleet page.
struct FleetEntry {
  std::string server_id, hostname, alias, region;
  std::vector<std::string> tags;
  bool duplicate_host = false;  // another server of the tenant has this host name
  bool has_payload = false;
  bool stale = true;
  double age_s = 0;  // of the most frequent run, or the newest payload
  int failed_metrics = 0;
  int firing_alerts = 0;
  std::string worst_severity;  // of the firing alerts: "critical", "warning", "info" ("" for none)
  std::optional<double> cpu_pct, memory_pct, connections, max_connections, lag_s, disk_pct;
  std::string disk_mount;
};

struct FleetSlice {
  int total = 0;   // servers the filter keeps
  int offset = 0;  // of the first row, after clamping
  std::vector<FleetEntry> rows;
};
[[nodiscard]] Result<FleetSlice> fleetSlice(Db& db, const FleetFilter& filter);

// The regions and tags in use in a tenant's fleet (for its filters), sorted,
// at most `limit` of each.
struct FleetChoices {
  std::vector<std::string> regions, tags;
};
[[nodiscard]] Result<FleetChoices> fleetChoices(Db& db, const std::string& tenant, int limit);

inline constexpr size_t kMaxTagChars = 32;

// A tag as typed, lower-cased: 1 to 32 of a-z, 0-9 and ". _ - : = /". Here,
// below the pages and the alerts, so a rule's tag scope is held to the same
// form as the tags it is meant to match.
[[nodiscard]] Result<std::string> parseTag(std::string_view typed);

// A tenant's server's alias and tags; nullopt for any other server.
struct ServerLabels {
  std::string alias;
  std::vector<std::string> tags;
};
[[nodiscard]] Result<std::optional<ServerLabels>> serverLabels(Db& db, const std::string& server_id,
                                                               const std::string& tenant);
// Sets them (already checked); false when the tenant holds no such server.
[[nodiscard]] Result<bool> setServerLabels(Db& db, const std::string& server_id, const std::string& tenant,
                                           const ServerLabels& labels);

// The server a claim code was issued to, among the orphans and the
// tenant's own servers; nullopt when none holds it.
[[nodiscard]] Result<std::optional<std::string>> serverOfClaimCode(Db& db, const std::string& code,
                                                                   const std::string& tenant);
