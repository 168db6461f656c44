#pragma once
// The metric configuration file: which metrics each frequency collects.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "agent/state.h"

// The content written when the file is missing.
const std::string& defaultConfigContent();

// Writes the default file unless `config_file` can be examined.
[[nodiscard]] Status createDefaultConfig(const AgentState& st);

// Creates the default file when missing; succeeds otherwise.
[[nodiscard]] Status checkConfigFile(const AgentState& st);

// Pure reader: the lower-case names of section `freq` in `content`, in order.
std::vector<std::string> parseMetricsSection(std::string_view content, std::string_view freq);

// The list for `freq` (the built-in "all" lists for "" and "all"), filtered to
// operating-system metrics when PostgreSQL is unavailable.
[[nodiscard]] Result<std::vector<std::string>> readMetricsFromConfig(const AgentState& st,
                                                                     const std::string& freq);

// False only for the 55 operating-system metric names.
bool isPostgreSQLMetric(std::string_view name);

// The 121-name list with PostgreSQL, the 58-name list without.
std::vector<std::string> getAllMetricNames(const AgentState& st);
