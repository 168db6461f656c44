#pragma once
// The command word that the central service puts on a healthy health reply.

#include <optional>
#include <string>

#include "agent/state.h"

// Carries out `command` (matched exactly: case, blanks and line breaks
// count). Returns the exit status when the command ends the run: 0 after
// "suspend", 1 after a failed "reregister".
[[nodiscard]] std::optional<int> processCommand(AgentState& st, const std::string& command);
