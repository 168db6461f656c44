#include "base/crypto.h"

#include <openssl/evp.h>

static std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 0xF];
  }
  return hex;
}

std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }
std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }
