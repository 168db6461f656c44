#pragma once
// The serving process's upkeep, run on a thread of its own at start and
// then periodically: the partitions of the coming days made and the expired
// ones dropped, commands whose answer did not come in time queued again
// (once), servers unclaimed or removed for orphan_days deleted with their
// data, and ended hours of arrivals decoded into samples.

#include "base/error.h"
#include "central/config/context.h"
#include "central/history/upkeep_store.h"

// Runs one pass through `store`.
[[nodiscard]] Status runMaintenance(const ServiceContext& ctx, UpkeepStore& store);
// Runs one pass on the calling thread's connection.
[[nodiscard]] Status runMaintenance(const ServiceContext& ctx);
