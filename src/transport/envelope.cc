/*
 * Turns a payload into the text that is uploaded: one zstd frame, sealed with AES-256-GCM under a
 * key derived from the configured passphrase, then Base64. Everything happens in memory, and a
 * failing step returns an error instead of partial output. A separate check warns when the
 * settings file holding the passphrase is open to other users.
 */
#include "transport/envelope.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <zstd.h>

#include <memory>

#include <fmt/format.h>

#include "base/base64.h"

namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Takes the oldest queued error and drops the rest, so that a later failure does not report a
// leftover from this one.
std::string openSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using ZstdCtx = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;

}  // namespace

Result<std::array<uint8_t, 32>> getAESKey(const Settings& settings) {
  std::string passphrase = settings.get(kPassphraseKey);
  if (passphrase.empty()) {
    return fail(fmt::format("{} is not set in pg_vardell.conf", kPassphraseKey));
  }
  // The digest is exactly the 32 bytes AES-256 needs. The same passphrase gives the same key on
  // both sides, and a change of a single character gives another key.
  std::array<uint8_t, 32> key{};
  unsigned int len = 0;
  if (EVP_Digest(passphrase.data(), passphrase.size(), key.data(), &len, EVP_sha256(), nullptr) !=
          1 ||
      len != key.size()) {
    return fail("SHA-256 of the passphrase failed: " + openSSLError());
  }
  return key;
}

Result<std::string> CompressAndEncrypt(std::string_view payload, const Settings& settings) {
  ZstdCtx zstd(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!zstd) return fail("erro ao criar encoder ZSTD: cannot allocate a compression context");
  // The bound is the worst case for this input size, so one call suffices and the frame is cut to
  // its real length afterwards.
  std::string frame(ZSTD_compressBound(payload.size()), '\0');
  size_t n = ZSTD_compressCCtx(zstd.get(), frame.data(), frame.size(), payload.data(),
                               payload.size(), ZSTD_maxCLevel());
  // At the highest level the context holds a lot of memory, which is released before encryption
  // starts.
  zstd.reset();
  // n is either a length or an error code, so it must be tested before it is used as a size.
  if (ZSTD_isError(n)) return fail(fmt::format("erro ao criar encoder ZSTD: {}", ZSTD_getErrorName(n)));
  frame.resize(n);

  auto key = getAESKey(settings);
  if (!key) return wrap("erro ao criar cipher AES", key.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The cipher is chosen without key or nonce, because the nonce length has to be set before those
  // two are loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return fail("erro ao criar cipher AES: " + openSSLError());
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1) {
    return fail("erro ao criar GCM: " + openSSLError());
  }
  // Layout: nonce, ciphertext, tag. A frame of 1000 bytes gives 1028 bytes here and 1372
  // characters of Base64.
  std::string sealed(kNonceBytes + frame.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The key stays the same from run to run, and GCM must not see a nonce twice under one key, so a
  // new one is drawn for each envelope.
  if (RAND_bytes(out, kNonceBytes) != 1) return fail("erro ao gerar nonce: " + openSSLError());
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), out) != 1) {
    return fail("erro ao criar GCM: " + openSSLError());
  }
  int written = 0, final_len = 0;
  // GCM adds no padding, so the ciphertext must be as long as the frame. The tag exists once the
  // final call is done, hence the order of this chain.
  if (EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &written,
                        reinterpret_cast<const unsigned char*>(frame.data()),
                        static_cast<int>(frame.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + written, &final_len) != 1 ||
      static_cast<size_t>(written + final_len) != frame.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          out + kNonceBytes + frame.size()) != 1) {
    return fail("erro ao criar GCM: " + openSSLError());
  }
  return base64Encode(sealed);
}

std::string passphraseExposureWarning(const std::string& path, const Settings& settings) {
  if (settings.get(kPassphraseKey).empty()) return "";
  struct stat sb;
  // Mode 0640 leaves 040 under the mask and warns; 0600 leaves 0 and does not. A file that cannot
  // be examined gives no warning.
  if (stat(path.c_str(), &sb) != 0 || (sb.st_mode & 077) == 0) return "";
  return fmt::format("{} holds {} and is readable by group or others (mode {:04o}); chmod 600 it",
                     path, kPassphraseKey, sb.st_mode & 07777);
}
