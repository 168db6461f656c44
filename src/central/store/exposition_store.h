#pragma once
// What GET /metrics reads, and nothing more: the fleet's newest values a
// batch at a time, every tenant's pending and firing alerts and the
// notifications waiting. The exposition reaches the database only through
// this interface, so it can be run in process against a store of the
// test's own. Every failure is already the fault it is answered with.

#include <string>
#include <vector>

#include "central/http/fault.h"
#include "central/store/alert_store.h"
#include "central/store/store.h"

struct ServiceContext;

class ExpositionStore {
 public:
  virtual ~ExpositionStore() = default;

  // At most `limit` servers whose identifier hashes to `shard` of `of`,
  // after the server `after` in identifier order (see latestValues).
  virtual Step<std::vector<LatestValues>> latestValues(int shard, int of, const std::string& after, int limit) = 0;
  // Every tenant's pending and firing alerts.
  virtual Step<std::vector<AlertStateRow>> alertStates() = 0;
  virtual Step<OutboxCounts> outboxCounts() = 0;
};

// The service's store, on the calling thread's connection (workerDb).
class PostgresExpositionStore final : public ExpositionStore {
 public:
  explicit PostgresExpositionStore(const ServiceContext& ctx) : ctx_(ctx) {}

  Step<std::vector<LatestValues>> latestValues(int shard, int of, const std::string& after, int limit) override;
  Step<std::vector<AlertStateRow>> alertStates() override;
  Step<OutboxCounts> outboxCounts() override;

 private:
  const ServiceContext& ctx_;
};
