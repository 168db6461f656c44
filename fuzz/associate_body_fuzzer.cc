// Association and profile bodies as the central service decodes them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)parseAssociateRequest(body);
  auto p = parseProfileRequest(body);
  if (p) (void)profileRequestJson(*p);
  return 0;
}
