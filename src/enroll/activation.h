#pragma once
// The activation check: load the tokens of an enrolled host, or enroll a new
// one (sweep the region's endpoints, register, write both state files).

#include <string>
#include <vector>

#include "base/error.h"
#include "agent/state.h"
#include "enroll/state_files.h"

// One endpoint of the sweep: the health address of an ingest endpoint and its
// role ("api" and its 1-based position in the region's list).
struct EpEntry {
  std::string url;
  std::string role;
};

// Loads tokens, server id and region from the state file at `token_path`, or
// enrolls the host when there is none. A file without tokens is read again
// once another run's enrollment has released the state files (waiting at most
// kStateLockWait). On failure it has printed the reason.
[[nodiscard]] Status checkOrActivate(AgentState& st,
                                     const std::string& token_path = getTokenPath());

// When the state file at `token_path` holds tokens other than the run's own,
// another run has enrolled since this one read them: takes that run's tokens,
// server id and region into `st` (primary token active) and returns true. A
// run the central service told to re-register then uses them instead of
// registering the host a second time.
bool takeTokensEnrolledMeanwhile(AgentState& st, const std::string& token_path = getTokenPath());

// Enrolls the host, writing the state file at `token_path` and the identity
// file beside it; the caller holds lockStateFiles. Errors: "no auth-render reachable through any API",
// "registration error: <cause>", "error saving config: <cause>".
[[nodiscard]] Status activateEnterprise(AgentState& st,
                                        const std::string& token_path = getTokenPath());

// The sweep list of the current region, in table order.
std::vector<EpEntry> sweepList(const AgentState& st);

// The first address the system resolver gives for the URL's host; "?" when
// the URL does not parse or the name does not resolve.
std::string displayAddress(const std::string& url);

// "scheme://host[:port]" of the URL (the text before its path when it does
// not parse).
std::string displayBase(const std::string& url);
