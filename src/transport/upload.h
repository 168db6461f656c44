#pragma once
// Health check and ingest upload. Placeholders until the central-service
// exchanges exist: the health check never answers healthy, so a run that is
// not local switches to local mode.

#include <string>

#include "base/error.h"
#include "agent/state.h"

// Sleeps a random whole number of seconds in [min_seconds, max_seconds].
void applyJitter(const AgentState& st, int min_seconds, int max_seconds);

[[nodiscard]] Status fetchHealthTelemetry(AgentState& st);

[[nodiscard]] Status sendToAPIFromMemory(AgentState& st, const std::string& payload,
                                         const std::string& freq);
