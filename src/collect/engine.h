#pragma once
// Turns the metric list of a frequency into value blocks in the payload.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/state.h"
#include "collect/psql.h"

// A collector takes the run state and returns its value lines or an error.
using Collector = Result<Lines> (*)(AgentState&);

// Payload name: first "pg_" removed, then upper case.
std::string payloadName(std::string_view configured_name);

// Appends the value block of one collector outcome to `payload`.
void writeValueBlock(std::string& payload, std::string_view payload_name,
                     const Result<Lines>& outcome, double seconds);

// Runs one collector, prints its numbered line, records it and writes its block.
void collectMetricWithIndex(AgentState& st, std::string& payload, const std::string& name,
                            Collector collector, int index, int total);

// Collects every metric of `freq` into `payload`.
void collectAllMetrics(AgentState& st, std::string& payload, const std::string& freq);
