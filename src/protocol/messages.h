#pragma once
// The request and reply records of every JSON exchange between the agent and
// the central service, each with its decoder and encoder. Decoders ignore
// unknown members, take absent or null members as empty, and fail on a member
// of the wrong type. Encoders write members in ascending key order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

// Reply to GET /tvx/v3x/health.
// The commands a health reply can carry. The word is matched exactly: case,
// blanks and line breaks count.
enum class ServerCommand { kNone, kFull, kRotate, kUpdate, kProfile, kSuspend, kReconfig, kReregister, kUnknown };

// The command a word names; "" is kNone, any other word kUnknown.
ServerCommand parseServerCommand(std::string_view word);

struct HealthResponse {
  std::string status;         // "s": exactly "h" when healthy
  std::string nano_id;        // "i": identifier of this health exchange
  std::string version;        // "v": API version
  std::string region;         // "r": region of the answering instance
  std::string cmd;            // "c": command for the agent, omitted when empty
  std::string server_id_ext;  // "sid": the caller's server, omitted when empty
  std::string auth;           // "auth": "ok" when the registration backend answers
  int64_t ts = 0;             // "t": service clock, Unix milliseconds
};

[[nodiscard]] Result<HealthResponse> parseHealthResponse(const std::string& body);
std::string healthResponseJson(const HealthResponse& r);

// The "telemetry" object of an ingest reply.
struct TelemetryResponse {
  std::string nano_id;
  int64_t ts_emitido = 0, ts_recebido = 0;
  int64_t ciclo_total_ms = 0, rtt_ms = 0, latencia_rede_ms = 0;
};

// Reply to an ingest POST (and the error replies of the service).
struct APIResponse {
  std::string status, ack_id, message, request_id, server_id_ext;
  std::string cmd;  // "reregister" on a refused upload makes the agent enroll again
  std::optional<TelemetryResponse> telemetry;
};

// nullopt when the body is not an ingest reply.
std::optional<APIResponse> parseAPIResponse(const std::string& body);
std::string apiResponseJson(const APIResponse& r);

// Body of POST /tvx/v3x/auth/register.
struct RegisterRequest {
  std::string hostname, ip_address, os, pg_version, fingerprint, machine_id;
  std::string server_id_ext;  // the identity file's server id; "" on a first registration
  nlohmann::json system_profile = nlohmann::json::object();
};

[[nodiscard]] Result<RegisterRequest> parseRegisterRequest(const std::string& body);
nlohmann::json registerRequestJson(const RegisterRequest& r);

// Reply to a registration.
struct RegisterResult {
  std::string token_main;
  std::string token_back;
  std::string short_code;
  std::string claim_url;  // accepted by the agent, not used
  std::string server_id_ext;
  std::string status;  // accepted by the agent, not used
};

[[nodiscard]] Result<RegisterResult> decodeRegisterResult(const std::string& body);
std::string registerResultJson(const RegisterResult& r);

// Body of POST /tvx/v3x/auth/associate.
struct AssociateRequest {
  std::string email;
};

[[nodiscard]] Result<AssociateRequest> parseAssociateRequest(const std::string& body);
std::string associateRequestJson(const AssociateRequest& r);

// Body of POST /tvx/v3x/auth/profile: {"pg_profile": {...}}.
[[nodiscard]] Result<nlohmann::json> parseProfileRequest(const std::string& body);
// Invalid UTF-8 in the profile's texts is replaced, never refused.
std::string profileRequestJson(const nlohmann::json& pg_profile);

// The short JSON error body of a refused request: {"error": message}, plus
// "cmd" when the service asks the agent to act.
std::string errorJson(const std::string& message, const std::string& cmd = "");
