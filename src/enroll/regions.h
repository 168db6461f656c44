#pragma once
// Regional instances of the central service: the region table built from the
// deployment settings, the addresses derived from an entry, the choice of the
// region at start-up (flag, state file, identity file, server-id prefix,
// prompt), the region line, and the rotated order of ingest endpoints.

#include <cstddef>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "agent/region_table.h"
#include "agent/state.h"
#include "base/settings.h"
#include "transport/health.h"  // healthURLFor

// The entry for `code`, or the "br" entry when the table has no such code.
RegionConfig regionConfig(const AgentState& st, const std::string& code);

// The entry for the current region.
inline RegionConfig currentRegion(const AgentState& st) { return regionConfig(st, st.region); }

// The first ingest address without its trailing "/tvx/v3x/ingest"; "" when
// there is none.
std::string apiBase(const RegionConfig& region);

// "<panel>/tvx/server/<id>".
std::string serverPageURL(const RegionConfig& region, const std::string& server_id);

// "<download site>/pg_vardell", or "" when the region has no download site.
std::string downloadURL(const RegionConfig& region);

// The plain-HTTP ingest endpoint of -internal (a setting).
std::string internalIngestURL(const AgentState& st);

// A valid region code. A code naming a region (after trimming and
// lower-casing) is returned at once; an unknown or empty code leads to the
// prompt, which reads lines from `in` (end of input chooses "br").
std::string selectRegion(const std::string& code, std::istream& in = std::cin);

// Region code from the server id's first four characters ("" when none).
std::string regionFromServerId(const std::string& server_id);

// The region used before activation: the flag, else the state file's region
// as written, else the identity file's region, else "br".
std::string resolveRegionEarly(const std::string& flag, const std::string& token_path,
                               std::istream& in = std::cin);

// Settles the region of a run that is not local-only, before activation:
// the flag, or, for a host without a state file, the identity file or the
// prompt; otherwise `current` stays.
std::string regionBeforeActivation(const std::string& flag, const std::string& token_path,
                                   const std::string& current, std::istream& in = std::cin);

// Prints the region line for the current region.
void printRegion(const AgentState& st);

// Ingest endpoints in the order a run tries them.
struct EndpointOrder {
  std::vector<std::string> urls;  // rotated so the remembered channel comes first
  size_t start = 0;               // index, in the region's list, of urls[0]
  size_t count = 0;               // endpoints in the region's list
};

// `urls` rotated left by channel - 1 (by 0 when that is negative or beyond
// the list).
EndpointOrder rotateEndpoints(const std::vector<std::string>& urls, long channel);

// The channel to store when attempt `i` (0-based) of `order` answered: the
// endpoint's 1-based position in the region's list, or 0 (store nothing) for
// the first attempt.
int channelToStore(const EndpointOrder& order, size_t i);
