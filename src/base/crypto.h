#pragma once
// Digests and random tokens as lowercase hex.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

// SHA-256 of `data`; fails only when the crypto library refuses the digest.
[[nodiscard]] Result<std::string> sha256Hex(std::string_view data);

// SHA-256 of the file at `path`, read in pieces (an executable of hundreds
// of megabytes is never held whole).
[[nodiscard]] Result<std::string> sha256FileHex(const std::string& path);

// SHA-256 of what is left to read from `fd` (named `path` in errors), read in
// pieces; the descriptor stays open.
[[nodiscard]] Result<std::string> sha256FdHex(int fd, const std::string& path);

// `bytes` bytes from the crypto library's random generator; "" when it fails.
std::string randomHex(size_t bytes);

// MD5 of `data`, used as a host label, never for security: when the default
// provider refuses MD5 (FIPS mode), a non-FIPS implementation is asked for.
[[nodiscard]] Result<std::string> md5Hex(std::string_view data);
