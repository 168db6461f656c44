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

// Path of the identity file pg_vardell.id beside the state file.
std::string getIDPath();

// The current region's API base: its first ingest URL without "/tvx/v3x/ingest".
std::string regionApiBase(const AgentState& st);

// The current region's dashboard base (may be empty).
std::string regionPanelURL(const AgentState& st);

// (server id, region code) from the identity file; both empty when absent.
std::pair<std::string, std::string> readIDFile(const std::string& path);

// Region chosen from the -region value before anything else runs.
std::string resolveRegionEarly(const AgentState& st, const std::string& wanted);

// A valid region code for `wanted`.
std::string selectRegion(const AgentState& st, const std::string& wanted);


void sanitizeTOML(const AgentState& st);
void printRegion(const AgentState& st);

// The remembered ingest channel (1 when absent) and its writer.
int readChannelFromTOML();
void updateChannelInTOML(int channel);


// The region's ingest URLs and panel URL (empty until regions are configured).
struct RegionEndpoints {
  std::vector<std::string> ingest_urls;
  std::string panel_url;
};
RegionEndpoints regionEndpoints(const AgentState& st, const std::string& region);

// The fixed internal ingest endpoint used with -internal.
std::string internalIngestURL(const AgentState& st);

// Stand-ins for the state files and regions (replaced by the real modules).
std::vector<std::string> regionIngestURLs(const AgentState& st);
std::string healthAddress(const std::string& ingest_url);
std::string serverPage(const AgentState& st, const std::string& server_id);
struct StateFileValues {
  std::string hostname, server_id_ext, machine_id, region, token_main, token_back;
};
[[nodiscard]] Status writeStateFile(const AgentState& st, const std::string& path,
                                    const StateFileValues& v);
void writeIDFile(const std::string& path, const std::string& id, const std::string& region,
                 int64_t unix_seconds);
void applyTokenLines(AgentState& st, const std::string& text);
void clearTokensInTOML();
