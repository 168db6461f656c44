// Ingest bodies as the central service opens them: Base64, AES-256-GCM, zstd.
// The first input byte picks the cap, so small caps are exercised too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const EnvelopeKey key = *envelopeKey("fuzz-passphrase-of-thirty-five-char");
  if (size == 0) return 0;
  size_t cap = size_t{1} << (data[0] % 24);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)openEnvelope(text, key, cap);
  return 0;
}
