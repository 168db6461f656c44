#pragma once
// pgbouncer presence check.

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// pgbouncer_stats: "pgbouncer_running" while `pgrep -f pgbouncer` finds a
// process, else "pgbouncer_not_running"; never an error.
[[nodiscard]] Result<Lines> collectPGBouncerStats(const CollectContext& st);
