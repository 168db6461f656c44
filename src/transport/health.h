#pragma once
// The health check of an ingest endpoint and the random pause before it.

#include <cstdint>
#include <string>

#include "agent/state.h"
#include "base/error.h"
#include "protocol/messages.h"

// Settings key, for tests: milliseconds that one drawn jitter second lasts
// (default 1000; 0 makes every pause instant).
inline constexpr const char* kJitterUnitKey = "jitter_unit_ms";

// An ingest address with its first "/tvx/v3x/ingest" made "/tvx/v3x/health";
// an address without that path is returned unchanged.
std::string healthURLFor(const std::string& ingest_url);

// Sleeps a whole number of seconds drawn uniformly from [low, high]; nothing
// when low >= high or the draw is 0. Prints the draw in verbose mode.
void applyJitter(const AgentState& st, int low, int high);

// GET on the health address of api_url. On a healthy reply ("s" exactly "h")
// stores the exchange id, server clock, round trip, API version and region,
// and a server id or command when the reply carries one; a server id that
// isServerValue refuses is ignored with a warning line. Does nothing in a
// local-only run.
[[nodiscard]] Status fetchHealthTelemetry(AgentState& st);
