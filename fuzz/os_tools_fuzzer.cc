// Output of uptime, free, vmstat, sysctl and numactl, as their collectors read it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/os_cpu.h"
#include "metrics/os_memory.h"
#include "metrics/os_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseLoadAverage(text);
  (void)parseMemoryUsage(text);
  (void)parseSwapActivity(text);
  (void)parseDirtyPagesConfig(text);
  (void)parseNumaStats(text);
  (void)formatFailedServices(text);
  return 0;
}
