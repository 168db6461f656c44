// Registration bodies as the central service decodes them, then writes their
// profile back as text (which must not recurse without bound).
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto r = parseRegisterRequest(body);
  if (r) (void)registerRequestJson(*r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
