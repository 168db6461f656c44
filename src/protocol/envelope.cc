/*
 * Turns a payload into a one-line text envelope and back. Sealing runs compressFrame, then
 * sealFrame; opening runs openFrame, then decompressFrame, so the decompressor sees a frame only
 * after its authentication tag has matched. Both directions need the same key, which envelopeKey
 * derives from a passphrase. Each step returns a Result, and the first failure ends the chain with
 * no partial output. The only state kept between calls is decompressFrame's per-thread context and
 * buffer.
 */
#include "protocol/envelope.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <zstd.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/base64.h"

namespace {

// Sealing and opening both compute their offsets from these two sizes. GCM ciphertext is as long
// as its input, so a 100-byte frame seals to 12 + 100 + 16 = 128 bytes before Base64.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Reports the oldest queued error of this thread, then empties the queue so that a later failure
// does not pick up a stale entry.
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

Result<EnvelopeKey> getAESKey(const Settings& settings) {
  std::string passphrase = settings.get(kPassphraseKey);
  if (passphrase.empty()) {
    return fail(fmt::format("{} is not set in pg_vardell.conf", kPassphraseKey));
  }
  return envelopeKey(passphrase);
}

Result<EnvelopeKey> envelopeKey(std::string_view passphrase) {
  if (passphrase.empty()) return fail("the passphrase is empty");
  EnvelopeKey key{};
  unsigned int len = 0;
  // EVP_Digest is not told the size of the array, so the digest chosen here must not exceed the
  // key's 32 bytes; the length check then rejects a shorter one.
  if (EVP_Digest(passphrase.data(), passphrase.size(), key.data(), &len, EVP_sha256(), nullptr) !=
          1 ||
      len != key.size()) {
    return fail("SHA-256 of the passphrase failed: " + openSSLError());
  }
  return key;
}

namespace {

// One zstd frame of `payload` at the best compression level.
Result<std::string> compressFrame(std::string_view payload) {
  ZstdCtx zstd(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!zstd) return fail("erro ao criar encoder ZSTD: cannot allocate a compression context");
  // ZSTD_compressBound gives the worst-case size, so incompressible input still fits; the string
  // is cut to the real length afterwards.
  std::string frame(ZSTD_compressBound(payload.size()), '\0');
  size_t n = ZSTD_compressCCtx(zstd.get(), frame.data(), frame.size(), payload.data(),
                               payload.size(), ZSTD_maxCLevel());
  // The context can go now, because n already holds either the frame length or the error code.
  zstd.reset();
  if (ZSTD_isError(n)) return fail(fmt::format("erro ao criar encoder ZSTD: {}", ZSTD_getErrorName(n)));
  frame.resize(n);
  return frame;
}

// Nonce, AES-256-GCM ciphertext of `frame` and tag, as Base64.
Result<std::string> sealFrame(const std::string& frame, const EnvelopeKey& key) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // This first call only selects the cipher. Key and nonce follow in a second call, once the nonce
  // length is set.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return fail("erro ao criar cipher AES: " + openSSLError());
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1) {
    return fail("erro ao criar GCM: " + openSSLError());
  }
  std::string sealed(kNonceBytes + frame.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // Every envelope needs a fresh nonce, since repeating one under the same key breaks GCM. It is
  // written straight to the front of the output, where the opener reads it back.
  if (RAND_bytes(out, kNonceBytes) != 1) return fail("erro ao gerar nonce: " + openSSLError());
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out) != 1) {
    return fail("erro ao criar GCM: " + openSSLError());
  }
  int written = 0, final_len = 0;
  // The order matters: the tag exists only after the final step, and the length check confirms
  // that the ciphertext ends exactly where the tag is placed.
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

// Decompresses one whole zstd frame, refusing output past `cap` bytes.
Result<std::string> decompressFrame(std::string_view frame, size_t cap) {
  unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return fail("not a zstd frame");
  // A declared size over the cap is refused before anything is decompressed. Frames that declare
  // no size pass here and are bounded by the loop below.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > cap) {
    return fail(fmt::format("{}{} bytes", kExpandsPast, cap));
  }
  // One context per thread, kept: a service opens envelopes all day, and
  // making a context costs more than decompressing a small payload.
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return fail("cannot allocate a decompression context");
  // An earlier call on this thread may have returned in mid-frame; the reset drops that leftover
  // state.
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
  std::string out;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  thread_local std::string chunk(ZSTD_DStreamOutSize(), '\0');
  size_t ret = 1;
  while (ret != 0) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    ret = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(ret)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(ret)));
    // Checked before appending, so the output never grows past the cap. With a cap of 1000 and 900
    // bytes held, a chunk of 100 passes and one of 101 fails.
    if (out.size() + o.pos > cap) return fail(fmt::format("{}{} bytes", kExpandsPast, cap));
    out.append(chunk.data(), o.pos);
    // A completely filled chunk may mean more output is pending, so the loop goes round again.
    // Spare room with all input consumed means the frame stops early.
    if (ret != 0 && in.pos == in.size && o.pos < o.size) return fail("truncated zstd frame");
  }
  // Decoding ends with the first frame, so a second frame or stray bytes would otherwise be
  // dropped silently.
  if (in.pos != in.size) return fail("data after the zstd frame");
  return out;
}

}  // namespace

Result<std::string> CompressAndEncrypt(std::string_view payload, const Settings& settings) {
  auto frame = compressFrame(payload);
  if (!frame) return frame;
  auto key = getAESKey(settings);
  if (!key) return wrap("erro ao criar cipher AES", key.error());
  return sealFrame(*frame, *key);
}

Result<std::string> sealEnvelope(std::string_view payload, const EnvelopeKey& key) {
  auto frame = compressFrame(payload);
  if (!frame) return frame;
  return sealFrame(*frame, key);
}

namespace {

// The zstd frame inside the envelope, authenticated.
Result<std::string> openFrame(std::string_view text, const EnvelopeKey& key) {
  std::optional<std::string> sealed = base64Decode(text);
  if (!sealed) return fail("envelope is not standard Base64");
  // Keeps the subtraction below from wrapping around: 27 bytes minus 28 would become a huge
  // size_t. Exactly 28 bytes gives an empty frame, which decompressFrame rejects.
  if (sealed->size() < kNonceBytes + kTagBytes) return fail("envelope is too short");
  size_t frame_len = sealed->size() - kNonceBytes - kTagBytes;
  auto* in = reinterpret_cast<unsigned char*>(sealed->data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string frame(frame_len, '\0');
  int written = 0, final_len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in) != 1) {
    return fail("cannot set up AES-256-GCM: " + openSSLError());
  }
  // The update writes plaintext before anything is verified. Only the final call compares the tag,
  // which must be set before it, so the frame is returned only once that succeeds.
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(frame.data()), &written,
                        in + kNonceBytes, static_cast<int>(frame_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                          in + kNonceBytes + frame_len) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(frame.data()) + written,
                          &final_len) != 1) {
    // A wrong key and an altered envelope end here alike; the queue is emptied so that the next
    // openSSLError on this thread does not report this failure.
    ERR_clear_error();
    return fail("envelope does not authenticate under the shared key");
  }
  return frame;
}

}  // namespace

Result<std::string> openEnvelope(std::string_view text, const EnvelopeKey& key,
                                 size_t max_payload_bytes) {
  auto frame = openFrame(text, key);
  if (!frame) return frame;
  return decompressFrame(*frame, max_payload_bytes);
}

Result<OpenedEnvelope> openEnvelopeWithFrame(std::string_view text, const EnvelopeKey& key,
                                             size_t max_payload_bytes) {
  auto frame = openFrame(text, key);
  if (!frame) return std::unexpected(frame.error());
  auto payload = decompressFrame(*frame, max_payload_bytes);
  if (!payload) return std::unexpected(payload.error());
  return OpenedEnvelope{std::move(*payload), std::move(*frame)};
}

std::string passphraseExposureWarning(const std::string& path, const Settings& settings) {
  if (settings.get(kPassphraseKey).empty()) return "";
  struct stat sb;
  // Any permission bit for group or others counts: 0640 & 077 leaves 040 and warns, while 0600
  // leaves 0. A file that cannot be examined gives no warning.
  if (stat(path.c_str(), &sb) != 0 || (sb.st_mode & 077) == 0) return "";
  return fmt::format("{} holds {} and is readable by group or others (mode {:04o}); chmod 600 it",
                     path, kPassphraseKey, sb.st_mode & 07777);
}
