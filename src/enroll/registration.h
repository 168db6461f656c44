#pragma once
// The registration request: the one exchange by which a host becomes known to
// the central service and receives its two access tokens and server id.

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "agent/state.h"
#include "collect/collector.h"
#include "base/http.h"
#include "protocol/messages.h"

// Operating-system name and PostgreSQL client version; each may be empty.
struct SystemInfo {
  std::string os;
  std::string pg_version;
};

// What the registration request carries besides the profile.
struct RegisterIdentity {
  std::string hostname;
  std::string ip_address;
  std::string os;
  std::string pg_version;
  std::string fingerprint;
  std::string machine_id;
  std::string server_id_ext;
};

// How a registration exchange that got no reply failed.
enum class NoReplyKind { kRefused, kTimeout, kOther };

// Registers the host under the current region's API base, sending back the
// server id of the identity file at `id_path`. Prints its progress and the
// hardware summary; the error text is meant for the operator.
[[nodiscard]] Result<RegisterResult> registerAgent(AgentState& st, const std::string& hostname,
                                                   const std::string& address,
                                                   const std::string& id_path);

// How an exchange that got no reply failed, for the operator's text.
NoReplyKind noReplyKindOf(const HttpExchange& ex);

// XXH64 (seed 0) of "<machine id>:<host name>" as 16 lower-case hex digits. A
// host without a machine id hashes 32 random hex digits instead, so its
// fingerprint changes at every registration.
std::string getHostFingerprint(const CollectContext& st);

// "<machine id>:<host name>" hashed as above (the pure half).
std::string fingerprintOf(const std::string& machine_id, const std::string& hostname);

SystemInfo getSystemInfo(const CollectContext& st);

// The request object; its members serialise in ascending key order.
nlohmann::json buildRegisterRequest(const RegisterIdentity& id, const nlohmann::json& profile);

// The INFO-tagged "Hardware: ..." lines drawn from a profile.
std::string hardwareSummary(const nlohmann::json& profile, const std::string& pg_version);

// Decodes a 200 reply ("❌ Error decoding response: <cause>" when it does not).
// Both tokens and the server id must pass isServerValue (empty ones do).
[[nodiscard]] Result<RegisterResult> parseRegisterResult(const std::string& body);

// The operator's text for a registration that got no reply.
std::string noReplyText(NoReplyKind kind, const std::string& api_base,
                        const std::string& error_text);

// The trimmed content of the host's /etc/machine-id, "" when unreadable.
std::string readMachineId(const CollectContext& st);
