#pragma once
// The fixed label of the payload envelope (zstd, then AES-256-GCM, then
// Base64), sent with every upload and reported in the collector telemetry.

inline constexpr const char* kEnvelopeLabel = "aes-256-gcm-zstd22";
