// ps listings and their pipelines, as the process collectors read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/os_process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseProcessCount(text);
  (void)parseTopProcesses(text, "CPU");
  (void)parseTopProcessLines(text);
  (void)parseProcessStates(text);
  return 0;
}
