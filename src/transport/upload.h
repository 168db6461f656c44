#pragma once
// The ingest upload: the sealed payload POSTed with the run's X- headers, the
// fallbacks from HTTPS to plain HTTP (only when allowed by a setting) and from
// the primary to the backup token, the acknowledgement, and the run summary.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/state.h"
#include "base/error.h"
#include "protocol/messages.h"

// Settings key: "yes" lets an HTTPS upload that got no reply be retried over
// plain HTTP, which sends the token in clear text (default no).
inline constexpr const char* kAllowHttpFallbackKey = "allow_http_fallback";

// What the upload needs from enrollment; the run sequence provides it.
struct UploadContext {
  std::string panel_url;   // dashboard site of the current region
  std::string token_path;  // state file, deleted when the service commands re-registration
  // Enrolls the host again (the activation); empty: re-registration fails.
  std::function<Status(AgentState&)> reenroll;
  // Prints the claim notice after the summary of a run that enrolled.
  std::function<void(const AgentState&)> claim_notice;
};

// The collector identifier: the payload's first line without its "#", or ""
// when the payload does not begin with "#".
std::string collectorIdentifier(const std::string& payload);

// Seals and delivers the payload; prints the Envio section and, when the
// upload is accepted, the summary. Fails with the reason the run prints.
[[nodiscard]] Status sendToAPIFromMemory(AgentState& st, const std::string& payload,
                                         const std::string& freq, const UploadContext& ctx);

// The run summary (and the claim notice when one is pending).
void printFinalSummary(const AgentState& st, const std::string& freq, const UploadContext& ctx);
