/*
 * Each store method hands its arguments to the free function of the same name, through one helper
 * that supplies the calling thread's connection and the deadline.
 */
#include "central/history/upkeep_store.h"

#include <chrono>

#include "central/history/samples.h"
#include "central/store/connection.h"
#include "central/store/schema.h"

namespace {

// The longest wait for one of the upkeep's statements.
constexpr std::chrono::seconds kUpkeepDeadline{120};

// Runs `run` on the upkeep thread's connection with the upkeep's deadline.
template <typename F>
auto onUpkeepDb(const ServiceContext& ctx, F&& run) {
  return onWorkerDbOrError(ctx, [&](Db& db) {
    // Set on every call before `run` issues a statement, so no step relies on an earlier one
    // having set it.
    db.setDeadline(kUpkeepDeadline);
    return run(db);
  });
}

}  // namespace

Status PostgresUpkeepStore::maintainPartitions(int retention_days) {
  // The leading :: is needed: a bare name would find this member, which takes no Db, and not
  // compile.
  return onUpkeepDb(ctx_, [&](Db& db) { return ::maintainPartitions(db, retention_days); });
}

Result<CommandSweep> PostgresUpkeepStore::settleCommands(int periods, int default_minutes) {
  return onUpkeepDb(ctx_, [&](Db& db) { return ::settleCommands(db, periods, default_minutes); });
}

Result<int> PostgresUpkeepStore::expireOrphans(int orphan_days, int limit) {
  return onUpkeepDb(ctx_, [&](Db& db) { return ::expireOrphans(db, orphan_days, limit); });
}

Result<int> PostgresUpkeepStore::decodeSamples(int max_hours) {
  return onUpkeepDb(ctx_, [&](Db& db) { return ::decodeSamples(db, max_hours); });
}
