/*
 * Computes digests and random tokens through OpenSSL and returns them as lowercase hex. Data in
 * memory goes through digestWith in one call, while files are streamed through sha256FdHex, which
 * sha256FileHex wraps with opening and closing. The digest functions report failure as an error,
 * but randomHex signals it with an empty string that callers must check.
 */
#include "base/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"

namespace {

std::string toHex(const unsigned char* bytes, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so 0x0A becomes "0a" and each byte takes two characters.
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
  // A finished digest is never empty, not even for empty data, so an empty string can stand for
  // failure.
  std::string hex = digestWith("SHA256", nullptr, data);
  if (hex.empty()) return refused("SHA256");
  return hex;
}

Result<std::string> sha256FileHex(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path, errno));
  Result<std::string> digest = sha256FdHex(fd, path);
  close(fd);
  return digest;
}

// Reading starts at the descriptor's current offset and leaves it at the end of the file, so a
// caller that wants to read the content again must seek back first.
Result<std::string> sha256FdHex(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("sha256: cannot initialise digest");
  }
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return refused("SHA256");
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // An interrupted read (EINTR) goes round the loop again; other errors end the digest, so a
      // partial one is never returned.
      return fail(systemError("read", path, errno));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return refused("SHA256");
  return toHex(digest, len);
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // The hex result is twice as long as the request: 8 bytes give 16 characters.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return "";
  }
  return toHex(reinterpret_cast<const unsigned char*>(raw.data()),
               static_cast<unsigned int>(bytes));
}

Result<std::string> md5Hex(std::string_view data) {
  std::string hex = digestWith("MD5", nullptr, data);
  // The "-fips" query lifts a FIPS-only default for this one fetch, leaving the library's
  // configuration as it is.
  if (hex.empty()) hex = digestWith("MD5", "-fips", data);
  if (hex.empty()) return refused("MD5");
  return hex;
}
