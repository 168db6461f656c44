#pragma once
// How the payloads table holds a payload's text (its `codec` column): as the
// text itself, or as one zstd frame of it. Every reader of the column goes
// through payloadText, which gives the exact bytes the agent sent.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

inline constexpr std::string_view kCodecRaw = "raw";
inline constexpr std::string_view kCodecZstd = "zstd";

// What the ingest stores for `text`: the frame it arrived in when that is
// smaller than the text (codec "zstd"), else the text ("raw").
struct StoredForm {
  std::string_view codec;
  const std::string* bytes = nullptr;
};
StoredForm storedForm(const std::string& text, const std::string* frame);

// The text of a stored payload: `bytes` as the column holds them, `codec`
// and `original_size` from its row. A frame must expand to exactly
// `original_size` bytes.
[[nodiscard]] Result<std::string> payloadText(std::string_view codec, std::string bytes, size_t original_size);
