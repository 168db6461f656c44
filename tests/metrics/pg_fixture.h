#pragma once
// Shared set-up of the SQL collector tests: the schema fixture in the postgres
// database of the local cluster, loaded and dropped as the postgres account.

#include <string>
#include <vector>

#include "base/process.h"
#include "agent/state.h"
#include "collect/psql.h"
#include "test_support.h"

// Command prefix that runs a program as the postgres account ("" when we are it).
inline std::string asPostgresPrefix() {
  return runningAsRoot() ? "runuser -u postgres -- " : "";
}

// Runs a shell command line; returns "" on success, else what went wrong.
inline std::string runShell(const std::string& command) {
  ProcessOptions options;
  options.stderr_mode = StderrMode::kCapture;
  auto out = spawnAndWait({"bash", "-c", command}, options);
  if (!out) return out.error().message;
  if (out->exit_status != 0) return exitFailureText(*out) + ": " + out->err;
  return "";
}

// What loading the fixture did: its failure ("" when loaded) and the
// extensions it added, which the drop removes again.
struct LoadedPgFixture {
  std::string error;
  std::vector<std::string> added_extensions;
};

// A run state that reaches the cluster.
inline AgentState pgReachableState() {
  AgentState st;
  st.pg_available = true;
  return st;
}

// Loads tests/fixtures/pg_schema.sql. The file is read by our shell and fed to
// psql's input, so the postgres account needs no access to it.
inline LoadedPgFixture loadPgSchemaFixture() {
  LoadedPgFixture loaded;
  AgentState st = pgReachableState();
  for (const char* ext : {"pg_stat_statements", "pg_buffercache"}) {
    Result<Lines> r = executeQuery(
        st, "test", std::string("SELECT 1 FROM pg_extension WHERE extname = '") + ext + "'");
    if (!r) {
      loaded.error = "checking extension " + std::string(ext) + ": " + r.error().message;
      return loaded;
    }
    if (r->empty()) loaded.added_extensions.push_back(ext);
  }
  loaded.error = runShell("cd / && exec " + asPostgresPrefix() +
                          "psql -X -q -o /dev/null -v ON_ERROR_STOP=1 -d postgres < " +
                          shellSingleQuote(fixturePath("pg_schema.sql")));
  return loaded;
}

// Drops the fixture schema, slot and database and the extensions the load added.
inline void dropPgSchemaFixture(const LoadedPgFixture& loaded) {
  AgentState st = pgReachableState();
  (void)executeQuery(st, "test", "DROP SCHEMA IF EXISTS vardell_fixture CASCADE");
  (void)executeQuery(st, "test",
                     "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                     "WHERE slot_name = 'vardell_fixture_slot'");
  (void)executeQuery(st, "test", "DROP DATABASE IF EXISTS vardell_fixture_idle");
  for (const std::string& ext : loaded.added_extensions) {
    (void)executeQuery(st, "test", "DROP EXTENSION IF EXISTS " + ext);
  }
}
