#include "central/store/payload_codec.h"

#include <zstd.h>

#include <memory>

#include <fmt/format.h>

StoredForm storedForm(const std::string& text, const std::string* frame) {
  if (frame && !frame->empty() && frame->size() < text.size()) return {kCodecZstd, frame};
  return {kCodecRaw, &text};
}

Result<std::string> payloadText(std::string_view codec, std::string bytes, size_t original_size) {
  if (codec == kCodecRaw) return bytes;
  if (codec != kCodecZstd) return fail(fmt::format("stored payload: unknown codec '{}'", codec));
  // One context per thread, kept: the upkeep reads thousands of payloads an
  // hour, and making a context costs more than one small frame.
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return fail("stored payload: cannot allocate a zstd decompression context");
  std::string out(original_size, '\0');
  size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(n)) return fail(fmt::format("stored payload: zstd: {}", ZSTD_getErrorName(n)));
  if (n != original_size) {
    return fail(fmt::format("stored payload: frame expands to {} bytes, not {}", n, original_size));
  }
  return out;
}
