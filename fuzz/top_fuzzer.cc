// `top -bn1` output, as cpu_usage reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/os_cpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseCPUUsage(text);
  return 0;
}
