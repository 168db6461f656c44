// The deployment settings file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input has no terminating NUL, so its length must come from size.
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)parseSettings(text);
  return 0;
}
