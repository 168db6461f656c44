// The metric configuration file, read for a few frequencies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collect/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view freq : {"03m", "60m", "man", ""}) (void)parseMetricsSection(text, freq);
  return 0;
}
