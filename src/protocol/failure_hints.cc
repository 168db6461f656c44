/*
 * Looks up a metric's hint in one constant table by exact name, scanning from the top. A name
 * without a row, the empty one included, gets the general text, which is not part of the span. The
 * table has static storage, so returned spans and pointers stay valid.
 */
#include "protocol/failure_hints.h"

namespace {

constexpr FailureHint kFailureHints[] = {
    {"checkpoint_performance", "(pg_stat_bgwriter may be missing)"},
    {"failed_queries", "(check permissions on pg_stat_activity)"},
    {"jit_stats", "(JIT disabled?)"},
    {"vacuum_stats", "(pg_monitor role required)"},
    {"shared_buffer_usage", "(pg_buffercache extension not installed)"},
    {"full_table_scans", "(no user tables)"},
    {"table_access_stats", "(no table activity)"},
    {"table_bloat_estimate", "(no tables with dead tuples)"},
    {"unused_indexes", "(all indexes in use)"},
    {"query_plan_cache_stats", "(no user functions)"},
};

}  // namespace

std::span<const FailureHint> failureHints() { return kFailureHints; }

const char* failureHint(std::string_view name) {
  for (const FailureHint& h : kFailureHints) {
    if (h.metric == name) return h.hint;
  }
  return "(verificar logs do PostgreSQL)";
}
