/*
 * Checks the thread's connection when it is borrowed, not when a statement fails, and counts each
 * failure once as it becomes a fault.
 */
#include "central/store/connection.h"

#include <chrono>
#include <memory>

#include "central/config/context.h"
#include "central/http/service_metrics.h"
#include "central/store/db.h"

Step<Db*> workerDb(const ServiceContext& ctx) {
  thread_local std::unique_ptr<Db> db;
  // Dropped before reconnecting, so after a failed connect `db` stays null and the next call tries
  // again.
  if (db && !db->healthy()) db.reset();
  if (!db) {
    DbOptions options;
    // 0 leaves the client's wait for an answer unbounded.
    options.deadline = std::chrono::seconds(ctx.settings.db_deadline_s);
    auto opened = Db::connect(ctx.settings.database, options);
    if (!opened) {
      countDatabaseError();
      return refuse(FaultKind::kUnavailable, "database unavailable");
    }
    db = std::move(*opened);
  }
  return db.get();
}

// The error's own text is discarded, so callers see only fixed words.
Fault databaseFault(const Error&) {
  countDatabaseError();
  return Fault{FaultKind::kUnavailable, "database error", ""};
}
