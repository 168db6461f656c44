#include "central/store/schema.h"

#include <cstdlib>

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

Status maintainPartitions(Db& db, int retention_days) {
  auto made = db.exec(
      "SELECT payloads_ensure_partition(d::date) FROM generate_series("
      " (now() AT TIME ZONE 'UTC')::date - 1, (now() AT TIME ZONE 'UTC')::date + 2,"
      " interval '1 day') AS d");
  if (!made) return wrap("creating payload partitions", made.error());
  auto dropped = db.exec("SELECT payloads_drop_old_partitions($1)", {std::to_string(retention_days)});
  if (!dropped) return wrap("dropping old payload partitions", dropped.error());
  auto samples = db.exec(
      "SELECT samples_ensure_partition(d::date) FROM generate_series("
      " (now() AT TIME ZONE 'UTC')::date - 1, (now() AT TIME ZONE 'UTC')::date + 2,"
      " interval '1 day') AS d");
  if (!samples) return wrap("creating sample partitions", samples.error());
  auto old_samples = db.exec("SELECT samples_drop_old_partitions($1)", {std::to_string(retention_days)});
  if (!old_samples) return wrap("dropping old sample partitions", old_samples.error());
  return {};
}
