/*
 * Runs prepareProcess first, then passes its result and runAgent's status to finishOutput.
 */
#include "agent/startup.h"
#include "cmd/run.h"

int main(int argc, char** argv) {
  bool stdout_was_closed = prepareProcess();
  return finishOutput(runAgent(std::vector<std::string>(argv + 1, argv + argc)), stdout_was_closed);
}
