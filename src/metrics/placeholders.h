#pragma once
// Metrics that report a fixed text without looking at the host.

#include "base/error.h"
#include "agent/state.h"
#include "collect/psql.h"

// Each returns its one fixed line and never an error.
[[nodiscard]] Result<Lines> collectTopQueriesTime(AgentState& st);
[[nodiscard]] Result<Lines> collectPlanCacheEfficiency(AgentState& st);
[[nodiscard]] Result<Lines> collectIndexBloatDetails(AgentState& st);
[[nodiscard]] Result<Lines> collectInvalidLoginAttempts(AgentState& st);
[[nodiscard]] Result<Lines> collectFailedLogins(AgentState& st);
[[nodiscard]] Result<Lines> collectCompleteSchemaSnapshot(AgentState& st);
[[nodiscard]] Result<Lines> collectActiveSessionHistory(AgentState& st);
[[nodiscard]] Result<Lines> collectNetworkLatency(AgentState& st);
[[nodiscard]] Result<Lines> collectNetworkQuality(AgentState& st);
