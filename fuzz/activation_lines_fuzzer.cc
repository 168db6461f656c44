// The activation line rule over a state file's text, and region names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "enroll/state_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)parseStateLines(text);
  (void)normalizeRegion(text);
  return 0;
}
