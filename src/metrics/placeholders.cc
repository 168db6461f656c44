/*
 * Nine collectors that each wrap a constant in a successful Result. Even the four whose text is
 * "ERROR" return a value, so a caller that tests only the Result counts them as successes and has
 * to read the line to tell them apart.
 */
#include "metrics/placeholders.h"

Result<Lines> collectTopQueriesTime(const CollectContext&) { return Lines{"pg_stat_statements_required"}; }

Result<Lines> collectPlanCacheEfficiency(const CollectContext&) {
  return Lines{"pg_stat_statements_not_enabled"};
}

Result<Lines> collectIndexBloatDetails(const CollectContext&) { return Lines{"pgstattuple_not_installed"}; }

Result<Lines> collectInvalidLoginAttempts(const CollectContext&) { return Lines{"0_failed_attempts"}; }

Result<Lines> collectFailedLogins(const CollectContext&) { return Lines{"0"}; }

Result<Lines> collectCompleteSchemaSnapshot(const CollectContext&) { return Lines{"ERROR"}; }

Result<Lines> collectActiveSessionHistory(const CollectContext&) { return Lines{"ERROR"}; }

Result<Lines> collectNetworkLatency(const CollectContext&) { return Lines{"ERROR"}; }

Result<Lines> collectNetworkQuality(const CollectContext&) { return Lines{"ERROR"}; }
