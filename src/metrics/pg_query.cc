/*
 * Hands the collectors' SQL to executeQuery and shapes the outcome, either as the whole result or
 * as a single line.
 */
#include "metrics/pg_query.h"

#include <string>

Result<Lines> queryLines(const CollectContext& st, std::string_view label, std::string_view sql) {
  return executeQuery(st, label, sql);
}

Result<Lines> querySingleValue(const CollectContext& st, std::string_view label, std::string_view sql,
                               std::string_view fallback) {
  Result<Lines> lines = executeQuery(st, label, sql);
  // The error has to leave here, because the accesses through lines-> below need a value.
  if (!lines) return std::unexpected(lines.error());
  if (lines->empty()) return Lines{std::string(fallback)};
  return Lines{lines->front()};
}
