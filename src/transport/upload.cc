#include "transport/upload.h"

#include <chrono>
#include <random>
#include <thread>

void applyJitter(const AgentState&, int min_seconds, int max_seconds) {
  std::random_device rd;
  std::uniform_int_distribution<int> pick(min_seconds, max_seconds);
  std::this_thread::sleep_for(std::chrono::seconds(pick(rd)));
}

Status fetchHealthTelemetry(AgentState&) {
  return fail("health check is not available in this build");
}

Status sendToAPIFromMemory(AgentState&, const std::string&, const std::string&) {
  return fail("upload is not available in this build");
}
