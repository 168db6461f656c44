#include "central/admin/upkeep.h"

#include <chrono>

#include "central/history/samples.h"
#include "central/store/connection.h"
#include "central/store/db.h"
#include "central/store/schema.h"

Status runMaintenance(const ServiceContext& ctx) {
  auto db = workerDb(ctx);
  if (!db) return fail(db.error().message);
  // Its own thread, never a request's: a pass may take longer than a request may.
  (*db)->setDeadline(std::chrono::seconds(120));
  if (auto s = maintainPartitions(**db, ctx.settings.retention_days); !s) return s;
  // A few hours a pass: a long backlog (after an upgrade) is worked off over
  // several passes, never holding the upkeep for long.
  auto decoded = decodeSamples(**db, 6);
  if (!decoded) return wrap("decoding samples", decoded.error());
  return {};
}
