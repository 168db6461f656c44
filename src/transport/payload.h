#pragma once
// The payload a run sends: header, value blocks, footer and digest.

#include <string>
#include <string_view>

#include "agent/state.h"
#include "base/env.h"

// What the run builds and the upload sends: the text, the collector
// identifier its header line names, and the digest of the finished text.
struct Payload {
  std::string text;
  std::string collector_id;  // the header line without its "#"
  std::string sha256;        // lower-case hex, set when the payload is finished
};

// The collector identifier: the payload's first line without its "#", or ""
// when the payload does not begin with "#".
std::string collectorIdentifier(std::string_view payload);

// Local date and time as ddmmyyHHMMSS.
std::string payloadDateStamp(Env& env);

// First 12 hex characters of the MD5 of `hostname -f` (or the host name, or "unknown").
std::string fqdnHash(Env& env);

// A payload holding its header line. The host hash is read here, once per run.
Payload startPayload(AgentState& st);

// The footer line of the run's counters.
std::string footerLine(const AgentState& st, const std::string& freq);

// Appends the footer and takes the digest.
void finishPayload(const AgentState& st, Payload& payload, const std::string& freq);

// Lowercase hex SHA-256 of the payload bytes.
std::string calculateHash(const std::string& payload);
