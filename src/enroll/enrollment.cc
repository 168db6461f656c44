#include "enroll/enrollment.h"

#include "base/files.h"
#include "agent/console.h"

std::string getTokenPath() { return executableDir() + "/pg_vardell.toml"; }

std::pair<std::string, std::string> readIDFile(const std::string&) { return {}; }

std::string resolveRegionEarly(const AgentState& st, const std::string& wanted) {
  return wanted.empty() ? st.region : wanted;
}

std::string selectRegion(const AgentState& st, const std::string& wanted) {
  return wanted.empty() ? st.region : wanted;
}

Status checkOrActivate(AgentState&) { return {}; }

void sanitizeTOML(const AgentState&) {}

void printRegion(const AgentState&) {}

Status associateAgent(AgentState&, const std::string&, const std::string&) {
  return fail("association is not available in this build");
}

int readChannelFromTOML() { return 1; }

void updateChannelInTOML(int) {}

void doReregister(AgentState&) {
  printText("[REREG] Re-registration is not available in this build\n");
}

RegionEndpoints regionEndpoints(const AgentState&, const std::string&) { return {}; }

std::string internalIngestURL(const AgentState& st) {
  return st.settings.get("internal_ingest_url", "");
}
