#pragma once
// The agent's own condition as a metric: build, run time, counters, tokens.

#include <string>

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// First 16 hex characters of the SHA-256 of the file at `path`; "" when it
// cannot be read.
[[nodiscard]] std::string binaryHashPrefix(const std::string& path);

// collector_telemetry: twelve key|value lines, then the backup report lines;
// never an error.
[[nodiscard]] Result<Lines> collectCollectorTelemetry(const CollectContext& st);
