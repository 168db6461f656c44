#pragma once
// What the agent and the central service must agree on byte for byte: the
// paths of every exchange, the header fields of the health and ingest
// requests, the envelope label and the transmitted form of a long token.

#include <string>

// Paths under an endpoint's host.
inline constexpr const char* kHealthPath = "/tvx/v3x/health";
inline constexpr const char* kIngestPath = "/tvx/v3x/ingest";
inline constexpr const char* kRegisterPath = "/tvx/v3x/auth/register";
inline constexpr const char* kAssociatePath = "/tvx/v3x/auth/associate";
inline constexpr const char* kProfilePath = "/tvx/v3x/auth/profile";
// A server's dashboard page is this prefix followed by its identifier.
inline constexpr const char* kServerPagePath = "/tvx/server/";
// Published agent build under the download site, with its version and
// checksum files beside it.
inline constexpr const char* kDownloadPath = "/pg_vardell";
inline constexpr const char* kVersionSuffix = ".version";
inline constexpr const char* kChecksumSuffix = ".sha256";

// Header fields of the health and ingest requests.
inline constexpr const char* kHeaderAuthorization = "Authorization";
inline constexpr const char* kHeaderTokenMain = "X-Token-Main";
inline constexpr const char* kHeaderTokenBack = "X-Token-Back";
inline constexpr const char* kHeaderHostName = "X-Host-Name";
inline constexpr const char* kHeaderVersion = "X-Vardell-Version";
inline constexpr const char* kHeaderRequestId = "X-Request-ID";
inline constexpr const char* kHeaderFrequency = "X-Frequency";
inline constexpr const char* kHeaderEncrypted = "X-Encrypted";
inline constexpr const char* kHeaderOriginalSize = "X-Original-Size";
inline constexpr const char* kHeaderServerId = "X-Server-Id";
inline constexpr const char* kHeaderCollectorId = "X-Collector-Id";
inline constexpr const char* kHeaderHealthNanoId = "X-Health-NanoId";
inline constexpr const char* kHeaderRttMs = "X-RTT-Ms";
inline constexpr const char* kHeaderProtocolFallback = "X-Protocol-Fallback";
inline constexpr const char* kHeaderTokenFallback = "X-Token-Fallback";
inline constexpr const char* kBearerPrefix = "Bearer ";

// Label of the payload envelope (zstd, then AES-256-GCM, then Base64): sent
// with every upload as X-Encrypted and reported in the collector telemetry.
inline constexpr const char* kEnvelopeLabel = "aes-256-gcm-zstd22";

// A token of 64 bytes or more travels as its MD5 digest in unpadded URL-safe
// Base64 (22 characters); a shorter one goes as it is. "" when the digest is
// refused, so a long token is never sent in the clear by accident.
std::string compressTokenForTransmission(const std::string& token);
