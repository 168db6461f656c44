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
#include "base/files.h"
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
  // Takes the hold on the state files that spans the deletion and the new
  // enrollment; empty: none is taken.
  std::function<Result<FileLock>()> hold_state_files = nullptr;
  // Under that hold: true when another run has enrolled since this run read
  // its tokens, and this run took that run's tokens instead; empty: never.
  std::function<bool(AgentState&)> take_renewed_tokens = nullptr;
};

// The collector identifier: the payload's first line without its "#", or ""
// when the payload does not begin with "#".
std::string collectorIdentifier(const std::string& payload);

// Seals and delivers the payload; prints the Envio section and, when the
// upload is accepted, the summary. A failure it has printed itself comes back
// marked reported; the run prints the others.
[[nodiscard]] Status sendToAPIFromMemory(AgentState& st, const std::string& payload,
                                         const std::string& freq, const UploadContext& ctx);

// The run summary (and the claim notice when one is pending).
void printFinalSummary(const AgentState& st, const std::string& freq, const UploadContext& ctx);
