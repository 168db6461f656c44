#pragma once
// What a collector is: the contract shared by the engine and the metric
// families, kept apart so neither has to include the other.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state.h"
#include "base/error.h"

// The value lines of one metric; a line may hold "|" but never a line break.
using Lines = std::vector<std::string>;

// A collector takes the run state and returns its value lines or an error.
using Collector = Result<Lines> (*)(AgentState&);

// One row of the dispatch table.
struct MetricEntry {
  std::string_view name;
  Collector collect;
};

// The collector of `name` in `table`, or nullptr when the name is unknown.
Collector findCollectorIn(std::span<const MetricEntry> table, std::string_view name);
