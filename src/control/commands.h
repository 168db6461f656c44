#pragma once
// The command word that the central service puts on a healthy health reply.

#include <optional>
#include <string>

#include "agent/state.h"
#include "protocol/messages.h"

// Carries out `command`, parsed from `word` (matched exactly: case, blanks
// and line breaks count; an unknown word is shown). Returns the exit status when the command ends the run: 0 after
// "suspend", 1 after a failed "reregister".
[[nodiscard]] std::optional<int> processCommand(AgentState& st, ServerCommand command,
                                               std::string_view word);
