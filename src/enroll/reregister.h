#pragma once
// Forced re-registration: drop the stored tokens and enroll again under the
// server id kept in the identity file, so the central service recognises the
// host. Afterwards the server is an orphan until it is claimed.

#include "base/error.h"
#include "agent/state.h"
#include "enroll/state_files.h"

// Re-registers; on failure it has printed "[REREG] ❌ Re-registration failed: ..."
// and the state file is left with empty tokens.
[[nodiscard]] Status reregister(AgentState& st, const std::string& token_path = getTokenPath());

// Re-registers, ending the process with status 1 when that fails.
void doReregister(AgentState& st);
