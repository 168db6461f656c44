#include "base/crypto.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace {

std::string toHex(const unsigned char* bytes, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0xF];
  }
  return hex;
}

// Digest `name` of `data` from the implementation `query` selects; "" when
// the library has none or refuses it.
std::string digestWith(const char* name, const char* query, std::string_view data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, query);
  if (md == nullptr) return "";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  int ok = EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  EVP_MD_free(md);
  return ok == 1 ? toHex(out, len) : "";
}

Result<std::string> refused(const char* name) {
  return fail(fmt::format("{} digest refused by the crypto library", name));
}

}  // namespace

Result<std::string> sha256Hex(std::string_view data) {
  std::string hex = digestWith("SHA256", nullptr, data);
  if (hex.empty()) return refused("SHA256");
  return hex;
}

Result<std::string> md5Hex(std::string_view data) {
  std::string hex = digestWith("MD5", nullptr, data);
  if (hex.empty()) hex = digestWith("MD5", "-fips", data);
  if (hex.empty()) return refused("MD5");
  return hex;
}
