#pragma once
// At most once a day, compare the agent's version with the one published at
// the region's download site and install a different one for the next run.

#include <chrono>

#include "agent/state.h"

// A check is due once 24 hours have passed since `last`; a stamp in the
// future is not due.
bool updateCheckDue(std::chrono::sys_seconds last, std::chrono::sys_seconds now);

// The daily check. The state file is stamped only when the download site
// replied, so an unreachable site is asked again by the next run.
void checkVersionAndUpdate(AgentState& st);
