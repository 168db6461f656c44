// Kernel files under /proc and /sys, each handed to every parser of such a
// file: the parsers must cope with any file's content.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/os_cpu.h"
#include "metrics/os_disk.h"
#include "metrics/os_memory.h"
#include "metrics/os_network.h"
#include "metrics/os_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseUptime(text);
  (void)parseSystemBootTime(text, std::chrono::system_clock::time_point{});
  (void)parseKernelVersion(text);
  (void)parseCPUStealTime(text);
  (void)parseContextSwitches(text);
  (void)parseInterruptsRate(text);
  (void)parseCPUMHz(text);
  (void)parseSystemLoad(text);
  (void)parseMemoryBuffers(text);
  (void)parseSwapUsage(text);
  (void)parsePageCacheStats(text);
  (void)parseMemoryPressure(text);
  (void)parseNetworkBandwidth(text, text);
  (void)parseNetworkStats(text);
  (void)parseNetworkErrors(text);
  (void)parseNetworkDrops(text);
  (void)parseNetworkRetransmits(text);
  (void)parseDiskIOPerDevice(text);
  (void)formatDiskAwaitFromStat("vda", text);
  return 0;
}
