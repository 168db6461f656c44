#include "enroll/enrollment.h"

#include "base/files.h"
#include "agent/console.h"

std::string getTokenPath() { return executableDir() + "/pg_vardell.toml"; }

std::string getIDPath() { return executableDir() + "/pg_vardell.id"; }

std::string regionApiBase(const AgentState& st) {
  auto urls = regionEndpoints(st, st.region).ingest_urls;
  if (urls.empty()) return "";
  std::string first = urls.front();
  const std::string suffix = "/tvx/v3x/ingest";
  if (first.size() > 14 && first.ends_with(suffix)) first.resize(first.size() - suffix.size());
  return first;
}

std::string regionPanelURL(const AgentState& st) {
  return regionEndpoints(st, st.region).panel_url;
}

std::pair<std::string, std::string> readIDFile(const std::string&) { return {}; }

std::string resolveRegionEarly(const AgentState& st, const std::string& wanted) {
  return wanted.empty() ? st.region : wanted;
}

std::string selectRegion(const AgentState& st, const std::string& wanted) {
  return wanted.empty() ? st.region : wanted;
}


void sanitizeTOML(const AgentState&) {}

void printRegion(const AgentState&) {}


int readChannelFromTOML() { return 1; }

void updateChannelInTOML(int) {}


RegionEndpoints regionEndpoints(const AgentState&, const std::string&) { return {}; }

std::string internalIngestURL(const AgentState& st) {
  return st.settings.get("internal_ingest_url", "");
}

std::vector<std::string> regionIngestURLs(const AgentState& st) {
  return regionEndpoints(st, st.region).ingest_urls;
}
std::string healthAddress(const std::string& u) {
  std::string s = u;
  auto p = s.find("/tvx/v3x/ingest");
  if (p != std::string::npos) s.replace(p, 15, "/tvx/v3x/health");
  return s;
}
std::string serverPage(const AgentState& st, const std::string& id) {
  return regionPanelURL(st) + "/tvx/server/" + id;
}
Status writeStateFile(const AgentState&, const std::string&, const StateFileValues&) { return {}; }
void writeIDFile(const std::string&, const std::string&, const std::string&, int64_t) {}
void applyTokenLines(AgentState&, const std::string&) {}
void clearTokensInTOML() {}
