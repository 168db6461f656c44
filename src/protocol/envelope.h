#pragma once
// The envelope that carries a payload to the central service: one zstd frame
// at the best compression level, sealed with AES-256-GCM under the SHA-256 of
// the shared passphrase (12-byte nonce first, 16-byte tag last), as standard
// Base64 on one line. Its label travels as X-Encrypted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/settings.h"

// How an opening that would pass its cap fails: "payload expands past N bytes".
inline constexpr std::string_view kExpandsPast = "payload expands past ";

// Settings key of the passphrase shared with the central service. It has no
// built-in value and is never printed.
inline constexpr const char* kPassphraseKey = "envelope_passphrase";

using EnvelopeKey = std::array<uint8_t, 32>;

// The 32-byte key: SHA-256 of the passphrase setting; fails when it is unset.
[[nodiscard]] Result<EnvelopeKey> getAESKey(const Settings& settings);

// SHA-256 of `passphrase`; fails when it is empty.
[[nodiscard]] Result<EnvelopeKey> envelopeKey(std::string_view passphrase);

// Compresses and seals `payload`; the Base64 envelope text, or an error and
// no envelope.
[[nodiscard]] Result<std::string> CompressAndEncrypt(std::string_view payload,
                                                     const Settings& settings);

// Compresses and seals `payload` under `key`.
[[nodiscard]] Result<std::string> sealEnvelope(std::string_view payload, const EnvelopeKey& key);

// Reverses the envelope: strict Base64, AES-256-GCM open (any changed byte
// fails), one zstd frame that expands to at most `max_payload_bytes`.
[[nodiscard]] Result<std::string> openEnvelope(std::string_view text, const EnvelopeKey& key,
                                               size_t max_payload_bytes);

// The payload and the zstd frame it came in (which expands to exactly it).
struct OpenedEnvelope {
  std::string payload, frame;
};
[[nodiscard]] Result<OpenedEnvelope> openEnvelopeWithFrame(std::string_view text, const EnvelopeKey& key,
                                                           size_t max_payload_bytes);

// A warning when the settings file at `path` holds the passphrase and group
// or others may read it ("" otherwise).
std::string passphraseExposureWarning(const std::string& path, const Settings& settings);
