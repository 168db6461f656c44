#pragma once
// Enrollment and identity: activation, association and re-registration. The
// registration exchange is not built yet: a host with a state file holding
// tokens is enrolled; any other host fails the activation check.

#include <string>

#include "agent/state.h"
#include "base/error.h"
#include "enroll/regions.h"
#include "enroll/state_files.h"

// Loads the tokens, server id and region from the state file, or enrolls the
// host. Prints its reason before failing.
[[nodiscard]] Status checkOrActivate(AgentState& st);

// Enrolls the host again (registration, state and identity files).
[[nodiscard]] Status activateEnterprise(AgentState& st);

[[nodiscard]] Status associateAgent(AgentState& st, const std::string& token,
                                    const std::string& email);

void doReregister(AgentState& st);
