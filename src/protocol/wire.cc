/*
 * Derives the text that stands for a token in a request; the same token gives the same text each
 * time, so the receiver can compare it.
 */
#include "protocol/wire.h"

#include <openssl/evp.h>

#include <string_view>

#include "base/base64.h"

std::string compressTokenForTransmission(const std::string& token) {
  if (token.size() < 64) return token;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16) {
    return "";
  }
  return base64UrlEncodeNoPad(std::string_view(reinterpret_cast<char*>(digest), len));
}
