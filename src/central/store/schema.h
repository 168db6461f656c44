#pragma once
// The schema as numbered SQL migrations (src/central/migrations/NNNN_*.sql,
// built into the program), applied in order, each in its own transaction,
// the applied versions recorded in schema_migrations.

#include <string>
#include <vector>

#include "base/error.h"
#include "central/store/db.h"

struct Migration {
  int version;
  const char* name;
  const char* sql;
};

// Every migration of this build, in order.
const std::vector<Migration>& migrations();

// The newest migration the database has applied (0 for none).
[[nodiscard]] Result<int> appliedSchemaVersion(Db& db);

// Applies the migrations the database lacks; returns the names applied
// (none when it is up to date). Two callers at once take turns.
[[nodiscard]] Result<std::vector<std::string>> migrate(Db& db);

// Grants the dashboards' role vardell_reader the samples view (and the
// database and schema it is in); false when no such role exists: making it
// needs a superuser, once per cluster.
[[nodiscard]] Result<bool> grantReaderRole(Db& db);

// Creates the payload and sample partitions from yesterday to two days
// ahead and drops those older than `retention_days`.
[[nodiscard]] Status maintainPartitions(Db& db, int retention_days);
