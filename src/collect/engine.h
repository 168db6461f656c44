#pragma once
// Turns the metric list of a frequency into value blocks in the payload.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "agent/state.h"
#include "collect/collector.h"

// Payload name: first "pg_" removed, then upper case.
std::string payloadName(std::string_view configured_name);

// Appends the value block of one collector outcome to `payload`; a CR or LF
// inside a value line becomes a blank, so every payload line is framed here.
void writeValueBlock(std::string& payload, std::string_view payload_name,
                     const Result<Lines>& outcome, double seconds);

// Runs one collector, prints its numbered line, records it and writes its block.
void collectMetricWithIndex(AgentState& st, std::string& payload, const std::string& name,
                            Collector collector, int index, int total);

// Collects every metric in `names` (the frequency's list, in order) into
// `payload`, each served by its row of `table`; names missing from it are
// reported as unknown.
void collectAllMetrics(AgentState& st, std::string& payload, const std::vector<std::string>& names,
                       std::span<const MetricEntry> table);
