#pragma once
// What a pass of the upkeep does to the database, step by step: the
// partitions made and dropped, the unanswered commands settled, the
// servers nobody holds expired and the ended hours decoded. The upkeep
// reaches the database only through this interface. Here, above the store,
// since decoding is the history's. Failures keep their words: the upkeep's
// log line says them.

#include "base/error.h"
#include "central/store/store.h"

struct ServiceContext;

class UpkeepStore {
 public:
  virtual ~UpkeepStore() = default;

  // Makes the coming days' partitions and drops those past `retention_days`.
  [[nodiscard]] virtual Status maintainPartitions(int retention_days) = 0;
  [[nodiscard]] virtual Result<CommandSweep> settleCommands(int periods, int default_minutes) = 0;
  // How many servers went (see expireOrphans).
  [[nodiscard]] virtual Result<int> expireOrphans(int orphan_days, int limit) = 0;
  // How many hours were decoded (see decodeSamples).
  [[nodiscard]] virtual Result<int> decodeSamples(int max_hours) = 0;
};

// The service's store, on the calling thread's connection (workerDb): the
// upkeep's own thread, never a request's, so each statement may take as
// long as a pass may (kUpkeepDeadline), longer than a request's.
class PostgresUpkeepStore final : public UpkeepStore {
 public:
  explicit PostgresUpkeepStore(const ServiceContext& ctx) : ctx_(ctx) {}

  Status maintainPartitions(int retention_days) override;
  Result<CommandSweep> settleCommands(int periods, int default_minutes) override;
  Result<int> expireOrphans(int orphan_days, int limit) override;
  Result<int> decodeSamples(int max_hours) override;

 private:
  const ServiceContext& ctx_;
};
