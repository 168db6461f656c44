/*
 * Makes random texts, digests and constant-time comparisons with OpenSSL. Failure shows as an
 * empty string, so callers must check for it.
 */
#include "central/store/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/crypto.h"

// `alphabet` must hold 1 to 256 characters.
std::string randomText(size_t n, std::string_view alphabet) {
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  // Rejection sampling keeps every character equally likely.
  size_t limit = 256 - 256 % alphabet.size();
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) return "";
    for (unsigned char b : buf) {
      // With 62 characters the limit is 248: bytes 248 to 255 are dropped, as they would favour
      // the first eight.
      if (b < limit && out.size() < n) out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

std::string digestOf(std::string_view secret) { return sha256Hex(secret).value_or(""); }

// Only the contents are compared in constant time; unequal lengths return at once.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string keyedDigest(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), mac, &len) == nullptr) {
    return "";
  }
  std::string out;
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}
