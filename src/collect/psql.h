#pragma once
// Every SQL statement runs through the psql program in tuples-only unaligned
// mode; answers come back as text lines.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "agent/state.h"
#include "collect/collector.h"

// psql location: -psql-path, PG_VARDELL_PSQL, known locations, `which`, else "psql".
std::string findPsqlPath(const CollectContext& st);

// Succeeds when `psql_path --version` exits 0.
[[nodiscard]] Status checkPsqlCommand(const CollectContext& st);

// Runs SELECT version() (through su - postgres as root).
[[nodiscard]] Status testPostgreSQLConnection(const CollectContext& st);

// Server version number (second word of version()), or "Unknown".
std::string getPostgresVersion(const CollectContext& st);

// Runs one SQL text; returns its non-empty output lines. With PostgreSQL
// unavailable returns no lines without starting anything. `label` names the
// query in the slowest-query record (slowest_query) and nowhere else.
[[nodiscard]] Result<Lines> executeQuery(const CollectContext& st, std::string_view label,
                                         std::string_view sql);

// Quotes `text` for a POSIX shell with single quotes, so no character in it is
// interpreted.
std::string shellSingleQuote(std::string_view text);
