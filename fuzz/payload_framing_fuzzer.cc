// Opened payloads as the central service checks them: framing lines and
// value blocks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/payload_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)parsePayload(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
