#include "central/admin/upkeep.h"

#include "central/history/samples.h"
#include "central/store/connection.h"
#include "central/store/db.h"
#include "central/store/schema.h"
#include "central/store/store.h"

Status runMaintenance(const ServiceContext& ctx) {
  auto db = workerDb(ctx);
  if (!db) return fail(db.error().message);
  if (auto s = maintainPartitions(**db, ctx.settings.retention_days); !s) return s;
  // Servers nobody claimed (or their tenant removed) go with their data, a
  // batch per statement, so a flood of registrations is worked off without
  // one statement holding thousands of rows.
  for (int batch = 0; batch < 100; ++batch) {
    auto gone = expireOrphans(**db, ctx.settings.orphan_days, 100);
    if (!gone) return wrap("expiring unclaimed servers", gone.error());
    if (*gone < 100) break;
  }
  // A few hours a pass: a long backlog (after an upgrade) is worked off over
  // several passes, never holding the upkeep for long.
  auto decoded = decodeSamples(**db, 6);
  if (!decoded) return wrap("decoding samples", decoded.error());
  return {};
}
