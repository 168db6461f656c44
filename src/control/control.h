#pragma once
// Central control: self-update, automatic update check, remote commands and
// the PostgreSQL profile upload. Placeholders until those exchanges exist.

#include <string>

#include "agent/state.h"

// Downloads and installs the latest version; true on success.
bool doSelfUpdate(AgentState& st, const std::string& log_prefix);

// At most once a day, installs a newer published version for the next run.
void checkVersionAndUpdate(AgentState& st);

// Carries out a command from the central service.
void processCommand(AgentState& st, const std::string& command);

// Uploads the PostgreSQL profile.
void sendPgProfile(AgentState& st);
