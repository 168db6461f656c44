/*
 * Inert control entry points: self-update prints one line and reports failure, while the other
 * three do nothing.
 */
#include "control/control.h"

#include "agent/console.h"

bool doSelfUpdate(AgentState&, const std::string& log_prefix) {
  printText(log_prefix + " Self-update is not available in this build\n");
  return false;
}

void checkVersionAndUpdate(AgentState&) {}

void processCommand(AgentState&, const std::string&) {}

void sendPgProfile(AgentState&) {}
