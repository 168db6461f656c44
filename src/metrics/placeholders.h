#pragma once
// Metrics that report a fixed text without looking at the host.

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// Each returns its one fixed line and never an error.
[[nodiscard]] Result<Lines> collectTopQueriesTime(const CollectContext& st);
[[nodiscard]] Result<Lines> collectPlanCacheEfficiency(const CollectContext& st);
[[nodiscard]] Result<Lines> collectIndexBloatDetails(const CollectContext& st);
[[nodiscard]] Result<Lines> collectInvalidLoginAttempts(const CollectContext& st);
[[nodiscard]] Result<Lines> collectFailedLogins(const CollectContext& st);
[[nodiscard]] Result<Lines> collectCompleteSchemaSnapshot(const CollectContext& st);
[[nodiscard]] Result<Lines> collectActiveSessionHistory(const CollectContext& st);
[[nodiscard]] Result<Lines> collectNetworkLatency(const CollectContext& st);
[[nodiscard]] Result<Lines> collectNetworkQuality(const CollectContext& st);
