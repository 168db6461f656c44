#pragma once
// The two result shapes of the SQL collectors: every line of a fixed query, or
// its first line with a fixed fallback for an empty answer.

#include <string_view>

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// Runs `sql` once; returns the runner's lines unchanged, or its error unchanged.
[[nodiscard]] Result<Lines> queryLines(const CollectContext& st, std::string_view label,
                                       std::string_view sql);

// Runs `sql` once; returns its first line, or `fallback` when it yields no line.
// An error is passed on, never replaced by the fallback.
[[nodiscard]] Result<Lines> querySingleValue(const CollectContext& st, std::string_view label,
                                             std::string_view sql, std::string_view fallback);
