#pragma once
// Forced re-registration: drop the stored tokens and enroll again under the
// server id kept in the identity file, so the central service recognises the
// host. Afterwards the server is an orphan until it is claimed. One procedure
// serves the operator's option, the health command and the ingest reply.

#include <functional>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "agent/state.h"
#include "enroll/state_files.h"

// Who asked for the re-registration. The operator's option always enrolls
// again; a request of the central service, given to runs that start
// together, is served by another run's enrollment that finished meanwhile.
enum class ReregisterOrder {
  kOperator,       // -reregister
  kHealthCommand,  // "reregister" on a health reply
  kIngestReply,    // "reregister" on the reply that refused an upload
};

// The steps of a re-registration; tests replace them.
struct ReregisterSteps {
  // Enrolls the host, writing the state files (default: the activation).
  std::function<Status(AgentState&)> enroll;
  // Takes the hold on the state files that spans the deletion and the new
  // enrollment (default: lockStateFiles).
  std::function<Result<FileLock>()> hold_state_files;
  // Under that hold: true when another run has enrolled since this run read
  // its tokens, and this run took them (default: takeTokensEnrolledMeanwhile).
  std::function<bool(AgentState&)> take_renewed_tokens;
};

// Re-registers; prints its progress and, on failure, the reason once (the
// returned error is marked reported). On failure the state file is left
// without tokens.
[[nodiscard]] Status reregister(AgentState& st, const std::string& token_path = getTokenPath(),
                                ReregisterOrder order = ReregisterOrder::kOperator,
                                ReregisterSteps steps = {});
