#include "central/store/schema.h"

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> all = {
#include "central_migrations.inc"
  };
  return all;
}

Result<std::vector<std::string>> migrate(Db& db) {
  auto created = db.exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      " version integer PRIMARY KEY, name text NOT NULL,"
      " applied_at timestamptz NOT NULL DEFAULT now())");
  if (!created && db.lastSqlState() != "23505" && db.lastSqlState() != "42P07") {
    return std::unexpected(created.error());
  }
  std::vector<std::string> applied;
  for (const Migration& m : migrations()) {
    Status step = db.transaction([&]() -> Status {
      // One migrator at a time: the others wait here, then see it applied.
      if (auto lock = db.exec("SELECT pg_advisory_xact_lock(hashtext('schema_migrations'))"); !lock) {
        return std::unexpected(lock.error());
      }
      auto done = db.exec("SELECT 1 FROM schema_migrations WHERE version = $1",
                          {std::to_string(m.version)});
      if (!done) return std::unexpected(done.error());
      if (!done->empty()) return {};
      if (auto run = db.execScript(m.sql); !run) return wrap(m.name, run.error());
      auto noted = db.exec("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)",
                           {std::to_string(m.version), m.name});
      if (!noted) return std::unexpected(noted.error());
      applied.push_back(m.name);
      return {};
    });
    if (!step) return std::unexpected(step.error());
  }
  return applied;
}

Result<int> appliedSchemaVersion(Db& db) {
  auto r = db.exec("SELECT coalesce(max(version), 0) FROM schema_migrations");
  if (!r) return std::unexpected(r.error());
  return std::atoi(r->text(0, 0).c_str());
}

Result<bool> grantReaderRole(Db& db) {
  auto exists = db.exec("SELECT 1 FROM pg_roles WHERE rolname = 'vardell_reader'");
  if (!exists) return std::unexpected(exists.error());
  if (exists->empty()) return false;
  // The service's role owns the view, so it may grant it; the view reads
  // its tables with the owner's rights, which the reader never gets.
  auto db_name = db.exec("SELECT current_database()");
  if (!db_name) return std::unexpected(db_name.error());
  std::string quoted = "\"";
  for (char c : db_name->text(0, 0)) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += "\"";
  if (auto s = db.execScript("GRANT CONNECT ON DATABASE " + quoted + " TO vardell_reader;"
                             " GRANT USAGE ON SCHEMA public TO vardell_reader;"
                             " GRANT SELECT ON metric_samples TO vardell_reader;");
      !s) {
    return std::unexpected(s.error());
  }
  return true;
}

namespace {

// SQLSTATE of a lock not granted within lock_timeout.
constexpr const char* kLockNotAvailable = "55P03";

// Runs one change of a partitioned table's partitions in a transaction of
// its own that waits at most half a second for its locks. Making or
// dropping a partition locks the parent table whole: a statement that
// waited for a long read to end would hold every upload queued behind it,
// so it gives up instead, and the next pass tries again (partitions are
// made days ahead, and an expired one can wait). False when it gave up.
Result<bool> briefly(Db& db, const std::function<Status()>& change) {
  Status s = db.transaction([&]() -> Status {
    if (auto t = db.exec("SET LOCAL lock_timeout = '500ms'"); !t) return std::unexpected(t.error());
    return change();
  });
  if (s) return true;
  if (db.lastSqlState() == kLockNotAvailable) return false;
  return std::unexpected(s.error());
}

// Makes the partitions of the days from yesterday to two days ahead.
Status makeDays(Db& db, const char* function) {
  for (int offset = -1; offset <= 2; ++offset) {
    std::string sql = fmt::format("SELECT {}((now() AT TIME ZONE 'UTC')::date + $1::int)", function);
    auto made = briefly(db, [&]() -> Status {
      auto r = db.exec(sql.c_str(), {std::to_string(offset)});
      if (!r) return std::unexpected(r.error());
      return {};
    });
    if (!made) return std::unexpected(made.error());
  }
  return {};
}

// Drops the day partitions of `parents` (named parent_YYYYMMDD) older than
// `retention_days`, one per transaction, under the advisory lock by which
// their makers take turns.
Status dropExpiredDays(Db& db, const char* parents, const char* lock, int retention_days) {
  auto expired = db.exec(
      "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
      " WHERE i.inhparent = ANY ($1::regclass[]) AND c.relname ~ '^[a-z_]+_[0-9]{8}$'"
      " AND to_date(right(c.relname, 8), 'YYYYMMDD') < (now() AT TIME ZONE 'UTC')::date - $2::int"
      " ORDER BY right(c.relname, 8), c.relname",
      {parents, std::to_string(retention_days)});
  if (!expired) return std::unexpected(expired.error());
  for (int i = 0; i < expired->size(); ++i) {
    // The name matched the pattern above: letters, underscores and digits.
    std::string drop = "DROP TABLE IF EXISTS \"" + expired->text(i, 0) + "\"";
    auto dropped = briefly(db, [&]() -> Status {
      if (auto l = db.exec("SELECT pg_advisory_xact_lock(hashtext($1))", {lock}); !l) {
        return std::unexpected(l.error());
      }
      return db.execScript(drop);
    });
    if (!dropped) return std::unexpected(dropped.error());
  }
  return {};
}

}  // namespace

Status maintainPartitions(Db& db, int retention_days) {
  if (auto s = makeDays(db, "payloads_ensure_partition"); !s) return wrap("creating payload partitions", s.error());
  // The acknowledgements go with the payloads, a day partition at a time.
  if (auto s = dropExpiredDays(db, "{payloads,payload_acks}", "payloads_partitions", retention_days); !s) {
    return wrap("dropping old payload partitions", s.error());
  }
  if (auto s = makeDays(db, "samples_ensure_partition"); !s) return wrap("creating sample partitions", s.error());
  if (auto s = dropExpiredDays(db, "{samples,text_facts_by_hour}", "samples_partitions", retention_days); !s) {
    return wrap("dropping old sample partitions", s.error());
  }
  return {};
}
