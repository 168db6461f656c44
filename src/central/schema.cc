/*
 * Brings the database up to the list of migrations compiled into the program and keeps the daily
 * payload partitions. For each entry, migrate takes a lock, checks whether the version is
 * recorded, runs the script and records it, all in one transaction. maintainPartitions calls SQL
 * functions that must already exist in the database.
 */
#include "central/schema.h"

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
  // CREATE TABLE IF NOT EXISTS can still collide with another session creating the same table;
  // unique_violation (23505) and duplicate_table (42P07) are therefore taken to mean that the
  // table is there.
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
      // Checked only once the lock is held; otherwise two callers could both find the version
      // absent and both run the script.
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

Status maintainPartitions(Db& db, int retention_days) {
  // Days are counted in UTC: on 10 May the series covers 9, 10, 11 and 12 May.
  auto made = db.exec(
      "SELECT payloads_ensure_partition(d::date) FROM generate_series("
      " (now() AT TIME ZONE 'UTC')::date - 1, (now() AT TIME ZONE 'UTC')::date + 2,"
      " interval '1 day') AS d");
  if (!made) return wrap("creating payload partitions", made.error());
  auto dropped = db.exec("SELECT payloads_drop_old_partitions($1)", {std::to_string(retention_days)});
  if (!dropped) return wrap("dropping old payload partitions", dropped.error());
  return {};
}
