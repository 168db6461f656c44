/*
 * Hands each read to onWorkerDb with a lambda that calls the free function of the same name; the
 * leading :: is needed, since the bare name would find the member instead.
 */
#include "central/store/exposition_store.h"

#include "central/store/connection.h"

Step<std::vector<LatestValues>> PostgresExpositionStore::latestValues(int shard, int of, const std::string& after,
                                                                      int limit) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::latestValues(db, shard, of, after, limit); });
}

Step<std::vector<AlertStateRow>> PostgresExpositionStore::alertStates() {
  return onWorkerDb(ctx_, [&](Db& db) { return ::alertStates(db, ""); });
}

Step<OutboxCounts> PostgresExpositionStore::outboxCounts() {
  return onWorkerDb(ctx_, [](Db& db) { return ::outboxCounts(db); });
}
