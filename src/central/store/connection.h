#pragma once
// How a request, and the upkeep, reach the database: the calling thread's
// own connection. Each worker thread holds one, opened on first use and
// again after it broke, so no two threads ever share one and no request
// waits for another's. Only the PostgreSQL implementations of the store
// interfaces use it (through onWorkerDb and its kin below); the handlers
// see the interfaces.

#include <type_traits>
#include <utility>

#include "base/error.h"
#include "central/http/fault.h"
#include "central/store/db.h"

struct ServiceContext;

// The calling thread's connection; a fault (503, counted as a database
// error) when the database cannot be reached.
Step<Db*> workerDb(const ServiceContext& ctx);

// The fault a failed statement is answered with (503, "database error"),
// counted as a database error.
Fault databaseFault(const Error& e);

// The value type of the Result a store function on a Db& gives.
template <typename F>
using WorkerDbValue = typename std::invoke_result_t<F, Db&>::value_type;

// Runs one store function on the calling thread's connection, its failures
// as the faults they are answered with: the one of a connection that cannot
// be opened, or that of a statement that failed.
template <typename F>
Step<WorkerDbValue<F>> onWorkerDb(const ServiceContext& ctx, F&& run) {
  auto db = workerDb(ctx);
  if (!db) return std::unexpected(db.error());
  auto result = std::forward<F>(run)(**db);
  if (!result) return std::unexpected(databaseFault(result.error()));
  if constexpr (std::is_void_v<WorkerDbValue<F>>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The same, a failed statement being a refusal with the store's words (a
// kBadRequest fault, not counted as a database error) for a caller that
// shows them; a connection that cannot be opened is still the database's
// fault.
template <typename F>
Step<WorkerDbValue<F>> onWorkerDbRefusable(const ServiceContext& ctx, F&& run) {
  auto db = workerDb(ctx);
  if (!db) return std::unexpected(db.error());
  auto result = std::forward<F>(run)(**db);
  if (!result) return refuse(FaultKind::kBadRequest, result.error().message);
  return std::move(*result);
}

// The same with failures kept as errors, their words and all (the upkeep
// writes them in its log line): a connection that cannot be opened fails
// with the fault's message.
template <typename F>
Result<WorkerDbValue<F>> onWorkerDbOrError(const ServiceContext& ctx, F&& run) {
  auto db = workerDb(ctx);
  if (!db) return fail(db.error().message);
  return std::forward<F>(run)(**db);
}
