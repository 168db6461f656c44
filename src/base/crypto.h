#pragma once
// Digests as lowercase hex.

#include <string>
#include <string_view>

#include "base/error.h"

// SHA-256 of `data`; fails only when the crypto library refuses the digest.
[[nodiscard]] Result<std::string> sha256Hex(std::string_view data);

// MD5 of `data`, used as a host label, never for security: when the default
// provider refuses MD5 (FIPS mode), a non-FIPS implementation is asked for.
[[nodiscard]] Result<std::string> md5Hex(std::string_view data);
