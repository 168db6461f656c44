#pragma once
// Forced re-registration: drop the stored tokens and enroll again under the
// server id kept in the identity file, so the central service recognises the
// host. Afterwards the server is an orphan until it is claimed.

#include "base/error.h"
#include "agent/state.h"
#include "enroll/state_files.h"

// Who asked for the re-registration. The operator's option always enrolls
// again; the central service's command, given to runs that start together,
// is served by another run's enrollment that finished meanwhile.
enum class ReregisterOrder { kOperator, kCentral };

// Re-registers; on failure it has printed "[REREG] ❌ Re-registration failed: ..."
// and the state file is left with empty tokens.
[[nodiscard]] Status reregister(AgentState& st, const std::string& token_path = getTokenPath(),
                                ReregisterOrder order = ReregisterOrder::kOperator);

// Re-registers, ending the process with status 1 when that fails.
void doReregister(AgentState& st);
