#pragma once
// The ingest upload: the sealed payload POSTed with the run's X- headers, the
// fallbacks from HTTPS to plain HTTP (only when allowed by a setting) and from
// the primary to the backup token, the acknowledgement, and the run summary.

#include <cstdint>
#include <string>

#include "agent/state.h"
#include "base/error.h"
#include "protocol/messages.h"
#include "transport/payload.h"

// Settings key: "yes" lets an HTTPS upload that got no reply be retried over
// plain HTTP, which sends the token in clear text (default no).
inline constexpr const char* kAllowHttpFallbackKey = "allow_http_fallback";

// How an upload that got an answer ended.
enum class UploadOutcome {
  kAccepted,    // stored by the service; the summary has been printed
  kReregister,  // refused, and the service told this host to enroll again
};

// Seals and delivers the payload; prints the Envio section and, when the
// upload is accepted, the summary (`panel_url`: the dashboard site of the
// current region). A refusal or a failure to reach the service comes back
// as an error marked reported, its lines printed in the Envio section; the
// run prints the others.
[[nodiscard]] Result<UploadOutcome> sendToAPIFromMemory(AgentState& st, const Payload& payload,
                                                        const std::string& freq,
                                                        const std::string& panel_url);

// The run summary.
void printFinalSummary(const AgentState& st, const std::string& freq, const std::string& panel_url);

// True when an accepted upload is followed by the claim notice: the run
// enrolled the host and has its claim address.
bool claimNoticeDue(const AgentState& st);
