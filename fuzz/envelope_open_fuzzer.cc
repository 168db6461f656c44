// Ingest bodies as the central service opens them: Base64, AES-256-GCM, zstd.
// The first input byte picks the cap (small caps are exercised too) and, when
// odd, makes the rest a payload that is sealed and must open to itself, so
// the decompression of real frames is covered as well as hostile text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const EnvelopeKey key = *envelopeKey("fuzz-passphrase-of-thirty-five-char");
  if (size == 0) return 0;
  size_t cap = size_t{1} << (data[0] % 24);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    auto sealed = sealEnvelope(rest, key);
    if (!sealed) abort();
    auto opened = openEnvelope(*sealed, key, cap);
    if (rest.size() <= cap && (!opened || *opened != rest)) abort();
    if (rest.size() > cap && opened) abort();
    return 0;
  }
  (void)openEnvelope(rest, key, cap);
  return 0;
}
