#pragma once
// Start-up: settings from the environment, console colours, deployment settings.

#include <string>

#include "agent/state.h"

// The default when `name` is unset or empty; otherwise true exactly for "1"
// or any letter case of "true".
bool getEnvBool(const char* name, bool fallback);

// Fills config_file, local_only, send_to_api, the colours, the host root and
// the deployment settings. Returns a warning text when the settings file could
// not be used ("" otherwise).
std::string initStartup(AgentState& st);
