#include "metrics/placeholders.h"

Result<Lines> collectTopQueriesTime(AgentState&) { return Lines{"pg_stat_statements_required"}; }

Result<Lines> collectPlanCacheEfficiency(AgentState&) {
  return Lines{"pg_stat_statements_not_enabled"};
}

Result<Lines> collectIndexBloatDetails(AgentState&) { return Lines{"pgstattuple_not_installed"}; }

Result<Lines> collectInvalidLoginAttempts(AgentState&) { return Lines{"0_failed_attempts"}; }

Result<Lines> collectFailedLogins(AgentState&) { return Lines{"0"}; }

Result<Lines> collectCompleteSchemaSnapshot(AgentState&) { return Lines{"ERROR"}; }

Result<Lines> collectActiveSessionHistory(AgentState&) { return Lines{"ERROR"}; }

Result<Lines> collectNetworkLatency(AgentState&) { return Lines{"ERROR"}; }

Result<Lines> collectNetworkQuality(AgentState&) { return Lines{"ERROR"}; }
