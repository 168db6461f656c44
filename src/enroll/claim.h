#pragma once
// Claiming a freshly registered (orphan) server for a tenant: directly with an
// owner's e-mail address, or through the dashboard link the agent prints,
// also drawn as a QR code for a phone.

#include <string>

#include "base/error.h"
#include "agent/state.h"

// Associates the server with `email` using the primary token `token`.
// Failures: the transport error, "Email not registered" (404) or "HTTP error N".
[[nodiscard]] Status associateAgent(AgentState& st, const std::string& token,
                                    const std::string& email);

// A QR code of `text` (level L, quiet zone of 4) drawn two module rows per
// line; light modules are drawn and dark ones left blank, so it reads on a
// dark terminal. Every line starts with four blanks.
std::string generateQRCodeSimple(const std::string& text);

// Prints the claim notice with the QR code of `claim_url`.
void printOrphanClaimInfo(AgentState& st);
