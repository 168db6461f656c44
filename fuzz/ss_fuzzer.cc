// `ss -ant` socket listings, as tcp_states reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/os_network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseTCPStates(text);
  return 0;
}
