#include "central/admin/upkeep.h"

#include <fmt/format.h>

#include "central/http/http_server.h"

namespace {

// A command's answer is given up on after this many periods of the server's
// most frequent run: one late run is no loss, three missed runs are.
constexpr int kAnswerPeriods = 3;
// The period of a server that has sent no payload yet: the agent's default
// frequency (03m).
constexpr int kDefaultFrequencyMinutes = 3;

}  // namespace

Status runMaintenance(const ServiceContext& ctx, UpkeepStore& store) {
  if (auto s = store.maintainPartitions(ctx.settings.retention_days); !s) return s;
  // Commands taken by a health check whose answer never came are queued
  // once more. Here rather than in the health check: the health statement
  // stays one lookup on every agent's every run, and a pass settles every
  // server's commands at once, whichever instance delivered them. A repeat
  // waits at most one upkeep period longer, and it reaches the agent only
  // at its next health check anyway.
  auto settled = store.settleCommands(kAnswerPeriods, kDefaultFrequencyMinutes);
  if (!settled) return wrap("settling commands", settled.error());
  if (settled->requeued > 0 || settled->lost > 0) {
    printLine(fmt::format("upkeep: unanswered commands: {} queued again, {} lost", settled->requeued, settled->lost));
  }
  // Servers nobody claimed (or their tenant removed) go with their data, a
  // batch per statement, so a flood of registrations is worked off without
  // one statement holding thousands of rows.
  for (int batch = 0; batch < 100; ++batch) {
    auto gone = store.expireOrphans(ctx.settings.orphan_days, 100);
    if (!gone) return wrap("expiring unclaimed servers", gone.error());
    if (*gone < 100) break;
  }
  // A few hours a pass: a long backlog (after an upgrade) is worked off over
  // several passes, never holding the upkeep for long.
  auto decoded = store.decodeSamples(6);
  if (!decoded) return wrap("decoding samples", decoded.error());
  return {};
}

Status runMaintenance(const ServiceContext& ctx) {
  PostgresUpkeepStore store(ctx);
  return runMaintenance(ctx, store);
}
