// psql's tuples-only unaligned output, split into lines and fields as the
// query runner and the PostgreSQL collectors split it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : nonEmptyLines(text)) {
    (void)splitString(line, "|");
    (void)splitFields(line);
  }
  return 0;
}
