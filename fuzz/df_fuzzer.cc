// df listings, as the disk space and inode collectors read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/os_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseDfLines(text, {"udev"});
  (void)parseDfLines(text, {"tmpfs", "udev"});
  return 0;
}
