#pragma once
// The ingest upload: the sealed payload POSTed with the run's X- headers, the
// fallbacks from HTTPS to plain HTTP (only when allowed by a setting) and from
// the primary to the backup token, the acknowledgement, and the run summary.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/state.h"
#include "base/error.h"
#include "base/http.h"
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

// A sealed payload with what its upload request says about it: all a later
// run needs to send the same request again.
struct SealedUpload {
  std::string envelope;      // the Base64 envelope text
  std::string request_id;    // X-Request-ID
  std::string host;          // X-Host-Name
  std::string freq;          // X-Frequency
  std::string collector_id;  // X-Collector-Id
  size_t original_size = 0;  // X-Original-Size
  std::string sha256;        // the payload's digest
};

// What an upload leaves for the run: the sealed payload (envelope empty when
// sealing failed) and how it ended.
struct UploadRecord {
  SealedUpload sealed;
  // The URL that accepted the payload ("" unless accepted), and whether it
  // got through only over the plain-HTTP fallback.
  std::string accepted_url;
  bool accepted_over_http = false;
  // Status of the reply that refused the payload (0: no refusal).
  long refused_status = 0;
};

// Seals the payload and notes its request's facts, printing nothing.
[[nodiscard]] Result<SealedUpload> sealUpload(AgentState& st, const Payload& payload,
                                              const std::string& freq);

// Seals and delivers the payload; prints the Envio section and, when the
// upload is accepted, the summary (`panel_url`: the dashboard site of the
// current region). A refusal or a failure to reach the service comes back
// as an error marked reported, its lines printed in the Envio section; the
// run prints the others. `record`, when given, receives the sealed payload
// and how the upload ended.
[[nodiscard]] Result<UploadOutcome> sendToAPIFromMemory(AgentState& st, const Payload& payload,
                                                        const std::string& freq,
                                                        const std::string& panel_url,
                                                        UploadRecord* record = nullptr);

// Sends a payload sealed by an earlier run once more, the way this run's own
// upload got through (`via`: its URL, token and protocol), with the headers
// of a first attempt made from the facts it was sealed with. No health
// headers: they describe this run's exchange, not the earlier one's. Prints
// nothing.
HttpExchange resendSealedUpload(const AgentState& st, const UploadRecord& via,
                                const SealedUpload& sealed, std::chrono::milliseconds time_limit);

// The run summary.
void printFinalSummary(const AgentState& st, const std::string& freq, const std::string& panel_url);

// True when an accepted upload is followed by the claim notice: the run
// enrolled the host and has its claim address.
bool claimNoticeDue(const AgentState& st);
