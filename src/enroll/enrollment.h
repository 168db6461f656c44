#pragma once
// Enrollment and identity: state files, regions, activation, association.
// The central-service side of these is not built yet: each operation below is
// a placeholder that leaves the run in a consistent, unenrolled state.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "agent/state.h"

// Path of the state file pg_vardell.toml beside the executable.
std::string getTokenPath();

// (server id, region code) from the identity file; both empty when absent.
std::pair<std::string, std::string> readIDFile(const std::string& path);

// Region chosen from the -region value before anything else runs.
std::string resolveRegionEarly(const AgentState& st, const std::string& wanted);

// A valid region code for `wanted`.
std::string selectRegion(const AgentState& st, const std::string& wanted);

// Loads the tokens or enrolls the host.
[[nodiscard]] Status checkOrActivate(AgentState& st);

void sanitizeTOML(const AgentState& st);
void printRegion(const AgentState& st);
[[nodiscard]] Status associateAgent(AgentState& st, const std::string& token,
                                    const std::string& email);

// The remembered ingest channel (1 when absent) and its writer.
int readChannelFromTOML();
void updateChannelInTOML(int channel);

void doReregister(AgentState& st);

// The region's ingest URLs and panel URL (empty until regions are configured).
struct RegionEndpoints {
  std::vector<std::string> ingest_urls;
  std::string panel_url;
};
RegionEndpoints regionEndpoints(const AgentState& st, const std::string& region);

// The fixed internal ingest endpoint used with -internal.
std::string internalIngestURL(const AgentState& st);
