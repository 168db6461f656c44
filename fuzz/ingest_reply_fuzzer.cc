// Ingest reply bodies from the central service.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)parseAPIResponse(body);
  return 0;
}
