#include "metrics/pooler.h"

#include "base/process.h"

// pgrep -f matches the full command line, not just the process name.
Result<Lines> collectPGBouncerStats(const CollectContext& /*st*/) {
  auto found = runProgram({"pgrep", "-f", "pgbouncer"});
  return Lines{found ? "pgbouncer_running" : "pgbouncer_not_running"};
}
