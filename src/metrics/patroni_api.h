#pragma once
// The local Patroni REST API: the cluster view (/cluster) and the local
// instance (/patroni).

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

inline constexpr const char* kPatroniApiBase = "http://127.0.0.1:8008";

// Bound on each REST exchange, so that an API that accepts but never answers
// cannot hold up the run.
inline constexpr std::chrono::milliseconds kPatroniApiTimeLimit{5000};

// ha_patroni_api_cluster lines from a /cluster body: one per member object,
// or "ha_patroni_api_cluster_json_error" / "ha_patroni_api_cluster_no_members".
[[nodiscard]] Lines parsePatroniClusterReply(std::string_view body);

// The ha_patroni_api_patroni line from a /patroni body, or
// "ha_patroni_api_patroni_json_error".
[[nodiscard]] Lines parsePatroniInstanceReply(std::string_view body);

// GETs base + "/cluster" within `limit` and parses it ("..._error" when the
// request fails, "..._read_error" when the body breaks off).
[[nodiscard]] Lines patroniClusterLines(const std::string& base, std::chrono::milliseconds limit);

// GETs base + "/patroni" within `limit` and parses it (failures as for /cluster).
[[nodiscard]] Lines patroniInstanceLines(const std::string& base, std::chrono::milliseconds limit);

// ha_patroni_api_cluster: one line per member of the local API's cluster view.
[[nodiscard]] Result<Lines> collectHAPatroniAPICluster(const CollectContext& st);

// ha_patroni_api_patroni: one line on the local Patroni instance.
[[nodiscard]] Result<Lines> collectHAPatroniAPIPatroni(const CollectContext& st);
