// Extended iostat reports, as disk_queue_size, disk_await and iostat read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/os_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseIOStat(text);
  (void)parseDiskQueueSize(text);
  (void)parseDiskAwait(text);
  return 0;
}
