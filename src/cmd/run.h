#pragma once
// One collection run from start to exit status.

#include <string>
#include <vector>

// Runs the agent with `args` (without the program name); returns the exit
// status: 0 done, 1 failed set-up, 2 bad command line.
int runAgent(const std::vector<std::string>& args);
