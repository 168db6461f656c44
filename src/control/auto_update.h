#pragma once
// At most once a day, compare the agent's version with the one published at
// the region's download site and install a different one for the next run.

#include <chrono>
#include <string_view>

#include "agent/state.h"

// Whether state-file text enables automatic updates: the first quoted
// auto_update value, trimmed and lower-cased, must be "yes"; no such value
// (missing key, unquoted value) counts as enabled.
bool parseAutoUpdate(std::string_view toml_text);

// parseAutoUpdate of the state file; enabled when the file cannot be read.
bool readAutoUpdateFromTOML();

// A check is due once 24 hours have passed since `last`; a stamp in the
// future is not due.
bool updateCheckDue(std::chrono::system_clock::time_point last,
                    std::chrono::system_clock::time_point now);

// The daily check; installs a new version for the next run when one is published.
void checkVersionAndUpdate(AgentState& st);
