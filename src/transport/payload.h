#pragma once
// Payload framing lines and digest.

#include <string>

#include "agent/state.h"

// Local date and time as ddmmyyHHMMSS.
std::string payloadDateStamp();

// First 12 hex characters of the MD5 of `hostname -f` (or the host name, or "unknown").
std::string getFQDNHash();

void writeHeader(std::string& payload, const std::string& freq);
void writeFooter(const AgentState& st, std::string& payload, const std::string& freq);

// Lowercase hex SHA-256 of the payload bytes.
std::string calculateHash(const std::string& payload);
