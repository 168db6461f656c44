// Reply bodies of the local Patroni REST API (/cluster and /patroni).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/patroni_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parsePatroniClusterReply(text);
  (void)parsePatroniInstanceReply(text);
  return 0;
}
